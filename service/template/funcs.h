// Registration of template functions.
//
// A template function is declared with its Go parameter types, so that the
// executor checks and converts arguments exactly as the reference does
// before the function runs:
//  - a number, string or bool constant written in the template converts to
//    the parameter's type ("int", "int64", "uint32", "float64", "string",
//    "bool"); `1` for a "string" parameter or `1.5` for an "int" one is an
//    error;
//  - a computed value must have exactly the parameter's type, unless the
//    parameter is "interface {}", which takes anything;
//  - a missing value or nil becomes nil for "interface {}", slice, map and
//    pointer parameters, and is an error for the others.
// So a function never sees an invalid Value, and an argument declared
// "string" is always a Kind::String Value, "int" always a Kind::Int of
// IntType::Int, "[]interface {}" always a List, "map[string]interface {}"
// always a Map (possibly nil), "time.Time" always a Time.
//
// A function returns its result, or an Error whose text is what Go's
// function returns (or panics with); the executor reports it as
// "error calling NAME: TEXT" and stops the render.
//
// Functions must be safe to call from many threads at once (one parsed
// template is executed concurrently).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/template/value.h"
#include "service/tools/error.h"

namespace svc::template_ {

// The largest string, list or map (in bytes or items) one function may build;
// beyond it a function returns an error instead (e.g. `repeat 100000000 "x"`,
// `until 1000000000`). It equals the per-render output limit.
inline constexpr size_t kMaxValueBytes = size_t{16} << 20;

using FuncImpl = std::function<Result<Value>(std::span<const Value> args)>;

struct FuncSpec {
  // Go parameter type names, in order ("string", "int", "interface {}",
  // "[]interface {}", "map[string]interface {}", "time.Time", ...). For a
  // variadic function the last entry is the element type of the "..." part.
  std::vector<std::string_view> params;
  bool variadic = false;
  FuncImpl fn;
  // The function changes a map or list it is given in place (`set`,
  // `merge`): a template that calls it must not be given data that other
  // renders share.
  bool mutates_args = false;
};

// Methods of time.Time reached from a template (`now.Unix`,
// `(toDate "2006-01-02" "2024-06-10").Format "Jan 2"`): given the receiver,
// the method name and its arguments, the result; nullopt when time.Time has
// no such method.
using TimeMethodHook =
    std::function<std::optional<Result<Value>>(const TimeData& t, std::string_view name, std::span<const Value> args)>;

// The functions a template can call beside the language's own builtins. A
// name registered here hides a builtin of the same name (the library's
// `slice` replaces the builtin `slice`, as in the reference).
struct FuncMap {
  std::unordered_map<std::string, FuncSpec> funcs;
  TimeMethodHook time_methods;

  void Add(std::string name, std::vector<std::string_view> params, bool variadic, FuncImpl fn,
           bool mutates_args = false) {
    funcs[std::move(name)] = FuncSpec{std::move(params), variadic, std::move(fn), mutates_args};
  }
  const FuncSpec* Find(std::string_view name) const {
    auto it = funcs.find(std::string(name));
    return it == funcs.end() ? nullptr : &it->second;
  }
};

// No functions beside the builtins: what a template parsed against the
// engine alone can call. The function library (funcs/library.h) is a
// separate build target that programs link when they want it.
const FuncMap& BuiltinsOnly();

}  // namespace svc::template_
