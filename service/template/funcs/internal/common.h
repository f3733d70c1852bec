// Helpers shared by the function groups of the template library: number
// parsing with the reference's syntax, the loose conversions the library
// applies to its "any value" arguments, emptiness and deep equality, JSON
// encoding of values, case mapping, and the per-group registration calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/template/budget.h"
#include "service/template/funcs.h"
#include "service/template/value.h"
#include "service/tools/error.h"

namespace svc::template_::funcs {

using Args = std::span<const Value>;

// The most items a list built by one function may have (until, untilStep):
// beyond it the function fails instead of exhausting memory.
inline constexpr size_t kMaxListItems = 1000000;
// How deep the recursive helpers (deepCopy, deepEqual, merge) descend into
// nested lists and maps; deeper values, or maps that contain themselves,
// stop there instead of exhausting the stack.
inline constexpr int kMaxNesting = 1000;

// --- numbers ---------------------------------------------------------------

// strconv.ParseInt(s, base, 64): base 0 takes 0x/0o/0b/0 prefixes and
// underscores between digits. nullopt on a syntax or range error.
std::optional<int64_t> ParseInt(std::string_view s, int base);
// strconv.ParseFloat(s, 64): decimal and hex forms, inf/nan, underscores.
// nullopt on a syntax error or overflow.
std::optional<double> ParseFloat(std::string_view s);
// Go's int64(f) on amd64: truncation; NaN and out-of-range give INT64_MIN.
int64_t FloatToInt64(double f);

// The loose conversions of the library (int, int64, float64, add, ...):
// integers and floats convert, bools give 1/0, strings are parsed (an
// unparsable string, nil and every other kind give 0).
int64_t CastInt64(const Value& v);
double CastFloat64(const Value& v);

// --- values ----------------------------------------------------------------

// The text of any value: strings as they are, time and versions through
// their String form, everything else in %v form.
std::string StrVal(const Value& v);
// The texts of a list's non-nil items; a non-list gives a one-item list
// (none for nil).
std::vector<std::string> StrSlice(const Value& v);
// Zero-ness: nil, false, 0, "" and empty lists/maps are empty; records,
// times and library values never are.
bool Empty(const Value& v);
// reflect.DeepEqual: same Go type, same contents (a nil and an empty list
// differ; NaN differs from itself).
bool DeepEqual(const Value& a, const Value& b);
// A copy of lists and maps all the way down.
Result<Value> DeepCopy(const Value& v);
// The value to store into the map `target` in place (`set`, `merge`): v
// itself, or a deep copy of v when v holds `target` somewhere inside, so
// that no map ever holds itself (such a cycle would never be freed).
Result<Value> Storable(const MapData& target, const Value& v);

Value StringList(std::vector<std::string> items);
Value StringValue(std::string s);
// "list", "slice", ... when v is a list (or nil list); else nullopt.
bool IsList(const Value& v);

// json.Marshal / json.MarshalIndent(v, "", "  ").
Result<std::string> ToJson(const Value& v, bool pretty);

// Standard padded base64. Decoding skips line feeds and carriage returns;
// its error text names the offending input byte.
std::string B64Encode(std::string_view in);
Result<std::string> B64Decode(std::string_view in);

// --- text ------------------------------------------------------------------

char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);
char32_t ToTitle(char32_t r);
bool IsNumber(char32_t r);
// strings.ToUpper / ToLower (rune by rune; invalid bytes become U+FFFD only
// when something changes, like the reference).
std::string UpperString(std::string_view s);
std::string LowerString(std::string_view s);

// An error whose text is the given message.
inline Error Fail(std::string msg) { return Error(std::move(msg)); }

// This thread's random engine of type Engine, seeded from random_device on
// first use. The engine lives on the heap: a thread_local engine object
// would put its state (2.5 KB for mt19937, 5 KB for mt19937_64) into the
// static TLS block that every thread of the process carries and dirties at
// creation, whether it renders templates or not.
template <typename Engine>
Engine& ThreadEngine() {
  thread_local std::unique_ptr<Engine> engine;
  if (!engine) engine = std::make_unique<Engine>(std::random_device{}());
  return *engine;
}

// --- groups ----------------------------------------------------------------

void RegisterStrings(FuncMap& m);
void RegisterConversions(FuncMap& m);
void RegisterLists(FuncMap& m);
void RegisterDates(FuncMap& m);
void RegisterEncodings(FuncMap& m);
void RegisterVersions(FuncMap& m);
void RegisterCrypto(FuncMap& m);

}  // namespace svc::template_::funcs
