// Message templates: parse a template text once, execute it many times.
//
// The language is the double-brace action language (text, actions,
// pipelines, variables, if/else, range, with, define/template/block,
// break/continue, the builtin functions and the function library of
// funcs.h), and its output is escaped by context like an HTML-aware engine:
// every printed value is escaped for the place it lands in (plain text,
// tag, attribute, URL, script, style), HTML comments are dropped from the
// literal text and a stray "<" is written as "&lt;".
//
// Limits (an error instead of unbounded work): templates may call templates
// at most kMaxTemplateDepth deep; one execution writes at most
// kMaxOutputBytes and runs against a Budget (budget.h) of steps, wall-clock
// time and memory taken from the process-wide Limits when it starts.
//
// Thread safety: a Prepared template is immutable; any number of threads may
// execute it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/template/budget.h"
#include "service/template/funcs.h"
#include "service/template/value.h"
#include "service/tools/error.h"

namespace svc::template_ {

// Nesting of {{template}} calls during one execution.
inline constexpr int kMaxTemplateDepth = 1000;
// Bytes one execution may write.
inline constexpr size_t kMaxOutputBytes = size_t{16} << 20;

class Prepared {
 public:
  // Parses `text` as the template `name` with the given functions
  // (BuiltinsOnly(), or LibraryFuncs() of funcs/library.h) and prepares it
  // for execution (context escaping). `funcs` must outlive the result. A parse error is returned
  // here; an escaping error is kept and returned by every Execute, which is
  // when the reference reports it.
  static Result<std::shared_ptr<const Prepared>> Parse(std::string_view name, std::string_view text,
                                                       const FuncMap& funcs);

  // Executes the template with `data` as the dot; the output, or the error
  // (never partial output).
  Result<std::string> Execute(const Value& data) const;

  const std::string& name() const;

  // Whether the template (or a template it defines) calls a function that
  // changes a map or list in place (`set`, `unset`, `merge`, ...): such a
  // template may change the data it is executed with, so that data must
  // be its own, not a value other executions read at the same time.
  bool MutatesData() const;

  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  struct Impl;

 private:
  explicit Prepared(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace svc::template_
