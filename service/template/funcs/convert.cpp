// Conversions, splitting and joining, arithmetic and sequences, defaults,
// type inspection and JSON encoding.
#include <algorithm>
#include <cmath>

#include "service/template/funcs/internal/common.h"
#include "service/template/internal/utf8.h"

namespace svc::template_::funcs {
namespace {

// Go's wrapping integer arithmetic, without signed overflow in C++.
int64_t WrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
// Multiplying as unsigned keeps the low 64 bits, so WrapMul(INT64_MIN, -1) is INT64_MIN again. sub
// and div negate through this function to get that result.
int64_t WrapMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

// div and mod return this before they divide, because an integer division by zero is undefined in
// C++.
Error DivideByZero() { return Fail("runtime error: integer divide by zero"); }

// strings.Split / SplitN: n < 0 means all parts; an empty separator splits
// after each UTF-8 sequence.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int64_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      // With a positive n the last allowed part takes the whole remainder: "abc" with n = 2 gives
      // "a" and "bc".
      if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      // The loop moves on by the decoded width, so it relies on DecodeRune reporting at least one
      // byte for non-empty input.
      const auto d = text::DecodeRune(s.substr(i));
      out.emplace_back(s.substr(i, d.width));
      i += d.width;
    }
    return out;
  }
  size_t pos = 0;
  // At most n - 1 cuts are made, which leaves room for the remainder as the last part. "a,b,c"
  // with n = 2 becomes "a" and "b,c"; n = 1 makes no cut at all, and a negative n cuts at every
  // separator.
  while (n < 0 || static_cast<int64_t>(out.size()) < n - 1) {
    const size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
  // The tail is added even when it is empty, so "a," gives "a" and "", and an empty s gives one
  // empty part.
  out.emplace_back(s.substr(pos));
  return out;
}

// Keys are "_0", "_1" and so on, by position. The map orders them as text, so "_10" comes before
// "_2" and iterating the map does not follow the original order beyond ten parts.
Value SplitMap(const std::vector<std::string>& parts) {
  std::map<std::string, Value, std::less<>> entries;
  for (size_t i = 0; i < parts.size(); ++i) entries.emplace("_" + std::to_string(i), Value::String(parts[i]));
  return Value::Map(std::move(entries), kStringType);
}

// Builds the half-open range from start up to but not including stop. The sign of step must match
// the direction, otherwise the list is empty. (0, 10, 3) gives 0, 3, 6, 9 and (5, 0, -2) gives 5,
// 3, 1.
Result<Value> UntilStep(int64_t start, int64_t stop, int64_t step) {
  std::vector<Value> v;
  Error over_budget;
  // A false result means either that the list is full or that memory ran out. Only the second case
  // sets over_budget, and too_long reads it to choose the error to return.
  auto push = [&](int64_t i) -> bool {
    if (v.size() >= kMaxListItems) return false;
    // Check the render's memory at every 4096th item, before the list grows.
    if (v.size() % 4096 == 0 && (over_budget = CheckBytes((v.size() + 4096) * sizeof(Value)))) return false;
    v.push_back(Value::Int(i));
    return true;
  };
  auto too_long = [&] {
    return over_budget ? over_budget : Fail("untilStep: more than " + std::to_string(kMaxListItems) + " elements");
  };
  if (stop < start) {
    if (step >= 0) return Value::List(std::move(v), kIntType);
    // The counter wraps instead of overflowing. With a large step it can pass the int64 limit
    // without ever meeting stop, and then the item cap in push is what ends the loop.
    for (int64_t i = start; i > stop; i = WrapAdd(i, step)) {
      if (!push(i)) return too_long();
    }
    return Value::List(std::move(v), kIntType);
  }
  // A zero step would never reach stop, so it gives an empty list here, just as a negative one
  // does.
  if (step <= 0) return Value::List(std::move(v), kIntType);
  for (int64_t i = start; i < stop; i = WrapAdd(i, step)) {
    if (!push(i)) return too_long();
  }
  return Value::List(std::move(v), kIntType);
}

// Backs toJson and toPrettyJson: a value that cannot be encoded becomes empty text. The two "must"
// functions call ToJson themselves and return its error.
Value JsonText(const Value& v, bool pretty) {
  auto r = ToJson(v, pretty);
  return Value::String(r ? std::move(*r) : std::string());
}

}  // namespace

void RegisterConversions(FuncMap& m) {
  // These names fill the parameter list of each Add call, and the handlers index into their
  // arguments by it without checking the size. Where the flag after the list is true, the last
  // parameter may be repeated or left out, which is why default and round look at a.size().
  const std::string_view S = kStringType, I = kIntType, A = kAnyType, F = kFloat64Type, B = kBoolType;

  // --- conversions ---
  m.Add("toString", {A}, false, [](Args a) -> Result<Value> { return Value::String(StrVal(a[0])); });
  m.Add("toStrings", {A}, false, [](Args a) -> Result<Value> { return StringList(StrSlice(a[0])); });
  m.Add("atoi", {S}, false, [](Args a) -> Result<Value> {
    // strconv.Atoi: base 10 with an optional sign, no prefixes or underscores
    const std::string& s = a[0].AsString();
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // At least one digit is required after the sign, so "", "+", "12x" and "0x10" all give 0
    // rather than an error.
    const bool plain = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!plain) return Value::Int(0);
    // out of range: the reference keeps the clamped value it is given
    auto n = ParseInt(s, 10);
    // The text is known to be a sign and digits by now, so a failed parse is taken as out of
    // range: "-9223372036854775809" gives INT64_MIN. Reading s[0] is valid because digits was not
    // empty.
    return Value::Int(n ? *n : (s[0] == '-' ? INT64_MIN : INT64_MAX));
  });
  m.Add("int", {A}, false, [](Args a) -> Result<Value> { return Value::Int(CastInt64(a[0])); });
  m.Add("int64", {A}, false, [](Args a) -> Result<Value> { return Value::Int64(CastInt64(a[0])); });
  m.Add("float64", {A}, false, [](Args a) -> Result<Value> { return Value::Float(CastFloat64(a[0])); });
  // Reads the argument's text as an octal number, so 777 becomes 511. Text that does not parse
  // gives 0.
  m.Add("toDecimal", {A}, false, [](Args a) -> Result<Value> {
    auto n = ParseInt(ToText(a[0]), 8);
    return Value::Int64(n ? *n : 0);
  });
  m.Add("toJson", {A}, false, [](Args a) -> Result<Value> { return JsonText(a[0], false); });
  m.Add("toPrettyJson", {A}, false, [](Args a) -> Result<Value> { return JsonText(a[0], true); });
  m.Add("toRawJson", {A}, false, [](Args a) -> Result<Value> {
    std::string out;
    // An encoding error fails the call and drops whatever out already holds, where toJson would
    // answer with empty text.
    if (auto e = AppendJson(out, a[0], false)) return e;
    return Value::String(std::move(out));
  });
  m.Add("mustToJson", {A}, false, [](Args a) -> Result<Value> {
    auto r = ToJson(a[0], false);
    if (!r) return r.error();
    return Value::String(std::move(*r));
  });
  m.Add("mustToPrettyJson", {A}, false, [](Args a) -> Result<Value> {
    auto r = ToJson(a[0], true);
    if (!r) return r.error();
    return Value::String(std::move(*r));
  });

  // --- splitting and joining ---
  m.Add("split", {S, S}, false,
        [](Args a) -> Result<Value> { return SplitMap(SplitN(a[1].AsString(), a[0].AsString(), -1)); });
  // The separator is the first argument and the text the last, hence a[1] before a[0]. Parts come
  // back as a list here, while split returns them under "_0", "_1" keys.
  m.Add("splitList", {S, S}, false,
        [](Args a) -> Result<Value> { return StringList(SplitN(a[1].AsString(), a[0].AsString(), -1)); });
  // The count limits the number of parts: "a.b.c" split on "." with 2 gives _0 = "a" and _1 =
  // "b.c". A count of 0 gives an empty map.
  m.Add("splitn", {S, I, S}, false, [](Args a) -> Result<Value> {
    return SplitMap(SplitN(a[2].AsString(), a[0].AsString(), a[1].AsInt()));
  });
  m.Add("join", {S, A}, false, [](Args a) -> Result<Value> {
    std::string out;
    const auto parts = StrSlice(a[1]);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out.append(a[0].AsString());
      out.append(parts[i]);
      // The check runs after each part, so out passes the limit by no more than one separator and
      // one part before the join is refused.
      if (out.size() > kMaxValueBytes) return Fail("join: result too large");
    }
    return Value::String(std::move(out));
  });
  m.Add("sortAlpha", {A}, false, [](Args a) -> Result<Value> {
    // Anything but a list becomes a one-element list of its text. An invalid Value is replaced by
    // nil first, so StrVal is not handed one.
    if (a[0].kind() != Kind::List) return StringList({StrVal(a[0].IsValid() ? a[0] : Value::Nil())});
    auto parts = StrSlice(a[0]);
    // The order is by byte, so "B" sorts before "a". parts is a local copy, which leaves the
    // argument's own list unsorted.
    std::sort(parts.begin(), parts.end());
    return StringList(std::move(parts));
  });

  // --- arithmetic ---
  m.Add("add1", {A}, false, [](Args a) -> Result<Value> { return Value::Int64(WrapAdd(CastInt64(a[0]), 1)); });
  m.Add("add", {A}, true, [](Args a) -> Result<Value> {
    // Starting from 0 makes a call without arguments return 0.
    int64_t sum = 0;
    for (const auto& v : a) sum = WrapAdd(sum, CastInt64(v));
    return Value::Int64(sum);
  });
  // Subtraction is written as x + (y * -1), so both steps wrap instead of overflowing.
  m.Add("sub", {A, A}, false,
        [](Args a) -> Result<Value> { return Value::Int64(WrapAdd(CastInt64(a[0]), WrapMul(CastInt64(a[1]), -1))); });
  m.Add("div", {A, A}, false, [](Args a) -> Result<Value> {
    const int64_t x = CastInt64(a[0]), y = CastInt64(a[1]);
    if (y == 0) return DivideByZero();
    // INT64_MIN / -1 does not fit in int64 and is undefined in C++. Negating with WrapMul gives
    // INT64_MIN instead, and the exact quotient for every other x.
    if (y == -1) return Value::Int64(WrapMul(x, -1));
    // Division truncates toward zero, so -7 / 2 is -3. The remainder in mod follows the same rule
    // and takes the sign of x: -7 % 2 is -1.
    return Value::Int64(x / y);
  });
  m.Add("mod", {A, A}, false, [](Args a) -> Result<Value> {
    const int64_t x = CastInt64(a[0]), y = CastInt64(a[1]);
    if (y == 0) return DivideByZero();
    // Every number divides evenly by -1, and answering directly avoids INT64_MIN % -1, which is
    // undefined.
    if (y == -1) return Value::Int64(0);
    return Value::Int64(x % y);
  });
  m.Add("mul", {A, A}, true, [](Args a) -> Result<Value> {
    int64_t v = CastInt64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) v = WrapMul(v, CastInt64(a[i]));
    return Value::Int64(v);
  });
  for (const char* name : {"max", "biggest"}) {
    m.Add(name, {A, A}, true, [](Args a) -> Result<Value> {
      int64_t v = CastInt64(a[0]);
      // Arguments are compared after the cast to int64; maxf is the one that compares them as
      // doubles.
      for (size_t i = 1; i < a.size(); ++i) v = std::max(v, CastInt64(a[i]));
      return Value::Int64(v);
    });
  }
  m.Add("min", {A, A}, true, [](Args a) -> Result<Value> {
    int64_t v = CastInt64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) v = std::min(v, CastInt64(a[i]));
    return Value::Int64(v);
  });
  m.Add("maxf", {A, A}, true, [](Args a) -> Result<Value> {
    double v = CastFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) {
      const double b = CastFloat64(a[i]);
      // std::fmax ignores a NaN operand and returns the other one. The explicit test makes one NaN
      // decide the result, whatever its position; minf does the same around std::fmin.
      v = (std::isnan(v) || std::isnan(b)) ? NAN : std::fmax(v, b);
    }
    return Value::Float(v);
  });
  m.Add("minf", {A, A}, true, [](Args a) -> Result<Value> {
    double v = CastFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) {
      const double b = CastFloat64(a[i]);
      v = (std::isnan(v) || std::isnan(b)) ? NAN : std::fmin(v, b);
    }
    return Value::Float(v);
  });
  m.Add("ceil", {A}, false, [](Args a) -> Result<Value> { return Value::Float(std::ceil(CastFloat64(a[0]))); });
  m.Add("floor", {A}, false, [](Args a) -> Result<Value> { return Value::Float(std::floor(CastFloat64(a[0]))); });
  m.Add("round", {A, I, F}, true, [](Args a) -> Result<Value> {
    // The optional third argument is the fraction from which the last kept digit is rounded up.
    const double round_on = a.size() > 2 ? a[2].AsFloat() : 0.5;
    const double val = CastFloat64(a[0]);
    const double pow = std::pow(10.0, static_cast<double>(a[1].AsInt()));
    const double digit = pow * val;
    double ip;
    const double frac = std::modf(digit, &ip);
    // The value is scaled so that the last kept digit becomes the units digit, then scaled back.
    // For 1.25 with one digit, digit is 12.5 and frac 0.5, which reaches 0.5, so 13 / 10 gives
    // 1.3.
    const double r = frac >= round_on ? std::ceil(digit) : std::floor(digit);
    return Value::Float(r / pow);
  });
  m.Add("until", {I}, false, [](Args a) {
    const int64_t count = a[0].AsInt();
    // A negative count needs a downward step, or UntilStep would return an empty list: until -3
    // gives 0, -1, -2.
    return UntilStep(0, count, count < 0 ? -1 : 1);
  });
  m.Add("untilStep", {I, I, I}, false,
        [](Args a) { return UntilStep(a[0].AsInt(), a[1].AsInt(), a[2].AsInt()); });

  // --- defaults and logic ---
  m.Add("default", {A, A}, true, [](Args a) -> Result<Value> {
    // The fallback comes first and the tested value second; a missing second argument counts as
    // empty.
    if (a.size() < 2 || Empty(a[1])) return a[0];
    return a[1];
  });
  m.Add("empty", {A}, false, [](Args a) -> Result<Value> { return Value::Bool(Empty(a[0])); });
  m.Add("coalesce", {A}, true, [](Args a) -> Result<Value> {
    for (const auto& v : a) {
      if (!Empty(v)) return v;
    }
    return Value::Nil();
  });
  // Without arguments all is true and any is false, because neither finds a value to the contrary.
  m.Add("all", {A}, true, [](Args a) -> Result<Value> {
    return Value::Bool(std::none_of(a.begin(), a.end(), [](const Value& v) { return Empty(v); }));
  });
  m.Add("any", {A}, true, [](Args a) -> Result<Value> {
    return Value::Bool(std::any_of(a.begin(), a.end(), [](const Value& v) { return !Empty(v); }));
  });
  // The condition is the last argument. Both candidates are already evaluated values, so it only
  // picks between them.
  m.Add("ternary", {A, A, B}, false, [](Args a) -> Result<Value> { return a[2].AsBool() ? a[0] : a[1]; });
  m.Add("fail", {S}, false, [](Args a) -> Result<Value> { return Fail(a[0].AsString()); });

  // --- types ---
  m.Add("typeOf", {A}, false, [](Args a) -> Result<Value> { return Value::String(a[0].TypeName()); });
  m.Add("typeIs", {S, A}, false,
        [](Args a) -> Result<Value> { return Value::Bool(a[0].AsString() == a[1].TypeName()); });
  m.Add("typeIsLike", {S, A}, false, [](Args a) -> Result<Value> {
    const std::string t = a[1].TypeName();
    // Matches the type itself and a pointer to it: "T" accepts both "T" and "*T".
    return Value::Bool(a[0].AsString() == t || "*" + a[0].AsString() == t);
  });
  m.Add("kindOf", {A}, false, [](Args a) -> Result<Value> { return Value::String(std::string(a[0].KindName())); });
  m.Add("kindIs", {S, A}, false,
        [](Args a) -> Result<Value> { return Value::Bool(a[0].AsString() == a[1].KindName()); });
  m.Add("deepEqual", {A, A}, false, [](Args a) -> Result<Value> { return Value::Bool(DeepEqual(a[0], a[1])); });
  for (const char* name : {"deepCopy", "mustDeepCopy"}) {
    m.Add(name, {A}, false, [](Args a) -> Result<Value> {
      // A nil or invalid value has no type to copy, so both names report an error here and
      // DeepCopy is never called with one.
      if (a[0].IsNil() || !a[0].IsValid()) return Fail("reflect: call of reflect.Value.Type on zero Value");
      return DeepCopy(a[0]);
    });
  }
}

}  // namespace svc::template_::funcs
