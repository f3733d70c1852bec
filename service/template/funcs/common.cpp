/*
 * Helpers for template functions: they parse numbers, coerce, compare and copy values, write JSON
 * and change the case of text. The Cast functions do not report failure but fall back to 0, while
 * ParseFloat gives nullopt and DeepCopy, Storable and ToJson return an error. Walks through nested
 * values stop at kMaxNesting or remember what they have visited, so shared or self-containing
 * values cannot keep them running. Float parsing and case mapping use locale objects of their own,
 * created once and kept, so the process locale does not change results.
 */
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <unordered_set>

#include "service/template/funcs/internal/common.h"
#include "service/tools/strconv.h"
#include "service/template/internal/utf8.h"

namespace svc::template_::funcs {

// --- numbers ---------------------------------------------------------------

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s, int base) { return svc::ParseGoInt(s, base); }

// Accepts Go's float syntax and gives nullopt for the rest, including values too large for a
// double. The text is checked by hand first because strtod alone would allow leading space and
// knows no underscores.
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Only a is lowered, so b must be given in lower case.
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (LowerAscii(a[i]) != b[i]) return false;
    }
    return true;
  };
  // Infinity written out is returned here, because further down an infinite result counts as
  // overflow.
  if (ieq(body, "inf") || ieq(body, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (ieq(s, "nan")) return std::nan("");  // no sign before nan
  // Validate the Go syntax, then hand a copy without underscores to strtod.
  std::string clean;
  clean.reserve(s.size());
  if (neg) clean.push_back('-');
  size_t i = 0;
  bool hex = false;
  if (body.size() >= 2 && body[0] == '0' && LowerAscii(body[1]) == 'x') {
    hex = true;
    clean.append("0x");
    i = 2;
  }
  bool underscores = false, digits = false, dot = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    // Underscores are left out of the copy; whether they stood in allowed places is checked later
    // on the original text. "1_000.5" would reach strtod as 1000.5.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (dot) return std::nullopt;
      dot = true;
      clean.push_back(c);
      continue;
    }
    // In a hex mantissa e is a digit, which is why its exponent is marked by p. A decimal mantissa
    // stops at e.
    const bool is_digit = (c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f');
    if (!is_digit) break;
    digits = true;
    clean.push_back(c);
  }
  // Rejects a sign, a dot or "0x" with no digit after it.
  if (!digits) return std::nullopt;
  // After the mantissa only an exponent may follow, so "12abc" fails here. The exponent needs at
  // least one digit, making "1e" invalid, and its digits are decimal even in a hex number.
  if (i < body.size()) {
    const char e = LowerAscii(body[i]);
    if ((hex && e != 'p') || (!hex && e != 'e')) return std::nullopt;
    clean.push_back(e);
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean.push_back(body[i++]);
    bool exp_digits = false;
    for (; i < body.size(); ++i) {
      const char c = body[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') return std::nullopt;
      exp_digits = true;
      clean.push_back(c);
    }
    if (!exp_digits) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // hex mantissa needs a p exponent
  }
  if (underscores && !svc::GoUnderscoreOK(s)) return std::nullopt;
  // The C locale fixes the dot as decimal point; under a process locale that uses a comma, plain
  // strtod would stop at the dot.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double v = strtod_l(clean.c_str(), &end, c_locale);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  // "1e400" is rejected here, while "1e-400" underflows to 0 and is returned as a value.
  if (std::isinf(v)) return std::nullopt;  // overflow is a range error
  return v;
}

// Truncates toward zero, so -1.9 gives -1. NaN and out-of-range values are caught first, because
// casting them is undefined in C++. The upper test is >= since 2^63 is itself too large, and the
// lower one is < since -2^63 still fits.
int64_t FloatToInt64(double f) {
  if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(f);
}

namespace {
// cast's trimZeroDecimal: "12.000" -> "12".
std::string_view TrimZeroDecimal(std::string_view s) {
  // Walks back over trailing zeros and cuts at a dot only if at least one zero followed it.
  // "12.50" stops at the 5 and "1200" at the 2, so both are returned whole, as is "12." with no
  // zero after the dot.
  bool found_zero = false;
  for (size_t i = s.size(); i > 0; --i) {
    switch (s[i - 1]) {
      case '.':
        if (found_zero) return s.substr(0, i - 1);
        break;
      case '0':
        found_zero = true;
        break;
      default:
        return s;
    }
  }
  return s;
}
}  // namespace

int64_t CastInt64(const Value& v) {
  switch (v.kind()) {
    case Kind::Int:
      return v.AsInt();
    case Kind::Float:
      return FloatToInt64(v.AsFloat());
    case Kind::String: {
      // Base 0 lets a prefix such as 0x choose the base. "12.0" is trimmed and gives 12, but
      // "12.5" is no integer and gives 0.
      auto n = ParseInt(TrimZeroDecimal(v.AsString()), 0);
      return n ? *n : 0;
    }
    case Kind::Bool:
      return v.AsBool() ? 1 : 0;
    default:
      return 0;
  }
}

double CastFloat64(const Value& v) {
  switch (v.kind()) {
    case Kind::Int:
      // Unsigned values are read through AsUint, so those from 2^63 up stay positive.
      return v.IsUnsignedInt() ? static_cast<double>(v.AsUint()) : static_cast<double>(v.AsInt());
    case Kind::Float:
      return v.AsFloat();
    case Kind::String: {
      auto f = ParseFloat(v.AsString());
      return f ? *f : 0;
    }
    case Kind::Bool:
      return v.AsBool() ? 1 : 0;
    default:
      return 0;
  }
}

// --- values ----------------------------------------------------------------

std::string StrVal(const Value& v) {
  if (v.kind() == Kind::String) return v.AsString();
  return ToText(v);
}

bool IsList(const Value& v) { return v.kind() == Kind::List; }

// Nil items are skipped, so the result can be shorter than the list and its indexes need not
// match. A single value counts as a list of one, and nil as an empty list.
std::vector<std::string> StrSlice(const Value& v) {
  std::vector<std::string> out;
  if (v.kind() == Kind::List) {
    for (const auto& item : v.AsList().items) {
      if (!item.IsNil() && item.IsValid()) out.push_back(StrVal(item));
    }
    return out;
  }
  if (v.IsNil() || !v.IsValid()) return out;
  out.push_back(StrVal(v));
  return out;
}

// Decides emptiness by kind: zero, false and containers without items are empty, and negative zero
// counts as zero while NaN does not.
bool Empty(const Value& v) {
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil:
      return true;
    case Kind::Bool:
      return !v.AsBool();
    case Kind::Int:
      return v.AsUint() == 0;
    case Kind::Float:
      return v.AsFloat() == 0;
    case Kind::String:
      return v.AsString().empty();
    case Kind::List:
      return v.AsList().items.empty();
    case Kind::Map:
      return v.AsMap().entries.empty();
    // These are never empty, whatever their fields hold, so a zero time is not empty either.
    case Kind::Record:
    case Kind::Time:
    case Kind::Opaque:
      return false;
  }
  return true;
}

namespace {
bool DeepEqualAt(const Value& a, const Value& b, int depth);
}  // namespace

bool DeepEqual(const Value& a, const Value& b) { return DeepEqualAt(a, b, 0); }

namespace {
bool DeepEqualAt(const Value& a, const Value& b, int depth) {
  // Past the limit the answer is false even for equal values; this also ends the walk through
  // values that contain themselves.
  if (depth > kMaxNesting) return false;
  // A missing value and nil equal each other and nothing else. Once this is past, both sides hold
  // real values.
  if (!a.IsValid() || a.IsNil() || !b.IsValid() || b.IsNil()) {
    return (!a.IsValid() || a.IsNil()) && (!b.IsValid() || b.IsNil());
  }
  // The type must match as well as the kind, so an int 1 and an int64 1 are different. It also
  // lets the cases below read b with the accessor chosen for a.
  if (a.kind() != b.kind() || a.TypeName() != b.TypeName()) return false;
  switch (a.kind()) {
    case Kind::Bool:
      return a.AsBool() == b.AsBool();
    case Kind::Int:
      return a.AsUint() == b.AsUint();
    case Kind::Float:
      return a.AsFloat() == b.AsFloat();
    case Kind::String:
      return a.AsString() == b.AsString();
    case Kind::List: {
      // A nil list and an empty one are different, although both have no items.
      if (a.IsNilContainer() != b.IsNilContainer()) return false;
      // The same storage is equal without a walk. This settles a list compared with itself even if
      // it holds a NaN, which would fail item by item.
      if (a.MutableList() == b.MutableList()) return true;
      const auto& x = a.AsList().items;
      const auto& y = b.AsList().items;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqualAt(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case Kind::Map: {
      if (a.IsNilContainer() != b.IsNilContainer()) return false;
      if (a.MutableMap() == b.MutableMap()) return true;
      const auto& x = a.AsMap().entries;
      const auto& y = b.AsMap().entries;
      if (x.size() != y.size()) return false;
      // Entries are sorted by key, so equal maps give the same keys in step. The size check above
      // keeps iy from running past its end.
      for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy) {
        if (ix->first != iy->first || !DeepEqualAt(ix->second, iy->second, depth + 1)) return false;
      }
      return true;
    }
    case Kind::Record: {
      const auto& x = a.AsRecord().values;
      const auto& y = b.AsRecord().values;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqualAt(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case Kind::Time: {
      const auto& x = a.AsTime();
      const auto& y = b.AsTime();
      // Compares the stored parts and not just the instant: the same moment in two zones is
      // unequal.
      return x.unix_sec == y.unix_sec && x.nsec == y.nsec && x.offset_sec == y.offset_sec && x.zone == y.zone &&
             x.has_monotonic == y.has_monotonic && x.monotonic_ns == y.monotonic_ns;
    }
    case Kind::Opaque:
      return a.AsOpaque().Equal(b.AsOpaque());
    default:
      return false;
  }
}
}  // namespace

namespace {
// Rebuilds lists and maps at every level and returns other kinds as they are. The first error from
// a nested value ends the copy, and the part built so far is dropped.
Result<Value> DeepCopyAt(const Value& v, int depth) {
  if (depth > kMaxNesting) return Error("deepCopy: values nested too deeply");
  // A value that shares one list or map many times over copies into many:
  // stop at the render's memory budget.
  if (Budget* b = CurrentBudget(); b != nullptr && b->OverMemory()) return Error(b->MemoryText());
  if (v.kind() == Kind::List) {
    // A nil list stays nil; rebuilding it would give an empty one, which DeepEqual tells apart.
    if (v.IsNilContainer()) return v;
    const auto& l = v.AsList();
    std::vector<Value> items;
    items.reserve(l.items.size());
    for (const auto& i : l.items) {
      auto c = DeepCopyAt(i, depth + 1);
      if (!c) return c;
      items.push_back(std::move(*c));
    }
    // The element type is carried over so that the copy keeps the type of the original list.
    return Value::List(std::move(items), l.elem_type);
  }
  if (v.kind() == Kind::Map) {
    if (v.IsNilContainer()) return v;
    const auto& m = v.AsMap();
    std::map<std::string, Value, std::less<>> entries;
    for (const auto& [k, x] : m.entries) {
      auto c = DeepCopyAt(x, depth + 1);
      if (!c) return c;
      entries.emplace(k, std::move(*c));
    }
    return Value::Map(std::move(entries), m.elem_type);
  }
  return v;
}
}  // namespace

Result<Value> DeepCopy(const Value& v) { return DeepCopyAt(v, 0); }

// Gives what may be stored in target without making it contain itself. If v is target or leads to
// it, a deep copy is returned, a snapshot of the contents before the store; otherwise v is
// returned and stays shared.
Result<Value> Storable(const MapData& target, const Value& v) {
  if (v.kind() != Kind::List && v.kind() != Kind::Map) return v;
  // Depth-first over the lists and maps inside v, each visited once.
  std::unordered_set<const void*> seen;
  // An explicit stack replaces recursion, so deep nesting does not use up the call stack. It holds
  // pointers into v, which stay valid because nothing is changed during the walk.
  std::vector<const Value*> todo{&v};
  bool reaches = false;
  while (!todo.empty() && !reaches) {
    const Value* x = todo.back();
    todo.pop_back();
    if (x->IsNilContainer()) continue;
    const void* id = x->kind() == Kind::List ? static_cast<const void*>(&x->AsList())
                                             : static_cast<const void*>(&x->AsMap());
    // A list or map reached by a second path is skipped, which also ends the walk if v already
    // contains a cycle.
    if (!seen.insert(id).second) continue;
    if (id == &target) {
      reaches = true;
    } else if (x->kind() == Kind::List) {
      for (const auto& i : x->AsList().items) {
        if (i.kind() == Kind::List || i.kind() == Kind::Map) todo.push_back(&i);
      }
    } else {
      for (const auto& [k, i] : x->AsMap().entries) {
        if (i.kind() == Kind::List || i.kind() == Kind::Map) todo.push_back(&i);
      }
    }
  }
  // The cost is the number of distinct lists and maps visited: for a list that holds only target
  // it is 2. If the charge fails, its error is returned instead of a value.
  if (auto e = ChargeSteps(seen.size())) return e;
  return reaches ? DeepCopy(v) : v;
}

Value StringList(std::vector<std::string> items) {
  std::vector<Value> vals;
  vals.reserve(items.size());
  for (auto& s : items) vals.push_back(Value::String(std::move(s)));
  // The element type is given explicitly, making this a list of strings and not one of arbitrary
  // values.
  return Value::List(std::move(vals), kStringType);
}

Value StringValue(std::string s) { return Value::String(std::move(s)); }

// --- JSON ------------------------------------------------------------------

namespace {
// json.Indent(dst, src, "", "  ") over compact JSON.
std::string IndentJson(std::string_view src) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  // need_indent puts off the line break after an opening bracket until the next character shows
  // whether the container is empty. So "[]" stays as it is, while "[1]" puts the 1 on its own
  // line, indented by two spaces.
  bool in_string = false, need_indent = false;
  auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out.append("  ");
  };
  for (size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < src.size()) {
        out.push_back(src[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        // depth was not raised for an empty container, so it must not be lowered here either.
        if (need_indent) {
          need_indent = false;  // empty container stays on one line
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}
}  // namespace

Result<std::string> ToJson(const Value& v, bool pretty) {
  std::string out;
  if (auto e = AppendJson(out, v)) return e;
  if (pretty) return IndentJson(out);
  return out;
}

// --- text ------------------------------------------------------------------

namespace {
// The locale is known by two spellings, tried in turn. If neither exists the result is null, and
// ToUpper and ToLower leave characters above ASCII unchanged.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}
}  // namespace

// ASCII is handled without the locale. Mapping is one character to one, so an upper case form made
// of several characters cannot be produced.
char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (locale_t l = Utf8Locale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l));
  return r;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (locale_t l = Utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l));
  return r;
}

char32_t ToTitle(char32_t r) {
  // The four digraphs have a title case distinct from their upper case.
  switch (r) {
    // For instance 0x1C6 gives 0x1C5, where its upper case form is 0x1C4.
    case 0x1C4: case 0x1C5: case 0x1C6: return 0x1C5;
    case 0x1C7: case 0x1C8: case 0x1C9: return 0x1C8;
    case 0x1CA: case 0x1CB: case 0x1CC: return 0x1CB;
    case 0x1F1: case 0x1F2: case 0x1F3: return 0x1F2;
    default: return ToUpper(r);
  }
}

// Adds to the decimal digits other numeric characters, such as superscript two (0xB2), the
// fraction one half (0xBD) and Roman numerals (from 0x2160). Both ends of a range are included.
bool IsNumber(char32_t r) {
  if (text::IsDigit(r)) return true;
  static const std::pair<char32_t, char32_t> ranges[] = {
      {0xB2, 0xB3},     {0xB9, 0xB9},     {0xBC, 0xBE},     {0x9F4, 0x9F9},   {0x16EE, 0x16F0},
      {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2150, 0x2182}, {0x2185, 0x2189},
      {0x2460, 0x249B}, {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x3007, 0x3007}, {0x3021, 0x3029},
      {0x3038, 0x303A}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F}, {0x3251, 0x325F},
      {0x3280, 0x3289}, {0x32B1, 0x32BF}};
  for (const auto& [lo, hi] : ranges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

namespace {
template <typename F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The result is narrowed to one byte, so f must map ASCII to ASCII, as ToUpper and ToLower
      // do. Other runes are encoded again and may change in length, so the reserved size is only
      // an estimate.
      out.push_back(static_cast<char>(f(c)));
      ++i;
      continue;
    }
    const auto d = text::DecodeRune(s.substr(i));
    text::AppendRune(out, f(d.rune));
    i += d.width;
  }
  return out;
}
}  // namespace

std::string UpperString(std::string_view s) { return MapRunes(s, [](char32_t r) { return ToUpper(r); }); }
std::string LowerString(std::string_view s) { return MapRunes(s, [](char32_t r) { return ToLower(r); }); }

}  // namespace svc::template_::funcs
