// A small, type-safe printf in the style the log lines and error texts use,
// on the same engine as the template language's printf (service/tools/
// printf.h): integers, floats, texts and flags take every verb, flag, width
// and precision that engine knows (%d, %5.2f, %x, %q, ...) and a verb their
// type does not take prints as %!verb(type=value). Other types (records,
// lists, maps, errors) print their %v form for %v and %s (%+v: a record with
// each field's name before its value), quoted for %q, and fall back to %v
// for any other verb. A missing operand prints "%!v(MISSING)"; operands left
// over are appended as "%!(EXTRA type=value)".
//
// Types plug in through an overload of
//   void GoFormat(std::string& out, const T& value, bool plus);
// found by argument-dependent lookup (or in namespace svc).
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/tools/error.h"

namespace svc {

// Shortest text that reads back to the same double, in the %v form: the
// exponent form is used when the decimal exponent is below -4 or at least 6
// ("1e+06", "1.5e-05", "123456", "0.0001").
std::string FormatFloat(double v);
// Shortest text that reads back to the same double: the exponent form
// ("1e+21", "1.5e-07") when the decimal exponent is below exp_below or at
// least exp_from, else plain digits, padded with zeros past the shortest
// ones ("999999900000000000000", "0.000001"). FormatFloat is (-4, 6).
std::string FormatFloatShortest(double v, int exp_below, int exp_from);
// Go's FormatFloat(f, fmt, prec, 64) for fmt 'e', 'E', 'f', 'g', 'G', and
// 'x'/'X' (hexadecimal mantissa); prec -1 is the shortest form that reads
// back exactly.
std::string FormatFloat(double f, char fmt, int prec);
// Appends FormatFloat(f, fmt, prec) to out.
void AppendFormatFloat(std::string& out, double f, char fmt, int prec);
// Go's strconv.Quote (the %q of a text): printable runes as they are, \a \b
// \f \n \r \t \v, \xNN for other control bytes and for every byte that is
// not valid UTF-8, \uNNNN and \UNNNNNNNN for other runes that do not print.
// With ascii_only (%+q) every rune outside ASCII is escaped too.
std::string Quote(std::string_view s, bool ascii_only = false);
// Go's strconv.QuoteRune: the rune in single quotes, escaped as Quote does.
std::string QuoteRune(char32_t r, bool ascii_only = false);

inline void GoFormat(std::string& out, std::string_view v, bool) { out.append(v); }
inline void GoFormat(std::string& out, const std::string& v, bool) { out.append(v); }
inline void GoFormat(std::string& out, const char* v, bool) { out.append(v ? v : ""); }
inline void GoFormat(std::string& out, char v, bool) { out.append(std::to_string(static_cast<int>(v))); }
inline void GoFormat(std::string& out, bool v, bool) { out.append(v ? "true" : "false"); }
inline void GoFormat(std::string& out, const Error& e, bool) {
  out.append(e ? e.text() : std::string("<nil>"));
}
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void GoFormat(std::string& out, T v, bool) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
template <typename T>
  requires std::is_floating_point_v<T>
void GoFormat(std::string& out, T v, bool) {
  out.append(FormatFloat(static_cast<double>(v)));
}
template <typename T>
void GoFormat(std::string& out, const std::vector<T>& v, bool plus) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    GoFormat(out, v[i], plus);
  }
  out.push_back(']');
}
template <typename K, typename V>
void GoFormat(std::string& out, const std::map<K, V>& m, bool plus) {
  out.append("map[");
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    GoFormat(out, k, plus);
    out.push_back(':');
    GoFormat(out, v, plus);
  }
  out.push_back(']');
}
template <typename T>
void GoFormat(std::string& out, const std::optional<T>& v, bool plus) {
  if (v) {
    GoFormat(out, *v, plus);
  } else {
    out.append("<nil>");
  }
}

namespace fmt_detail {

// What the printf engine knows of an operand's type.
enum class ArgKind : uint8_t { Text, Int, Uint, Float, Bool, Other };

struct Arg {
  const void* ptr = nullptr;
  void (*print)(std::string&, const void*, bool plus) = nullptr;
  ArgKind kind = ArgKind::Other;
  const char* type_name = nullptr;  // Go's name of the type ("int", "string"); nullptr for Other
  // The value of an Int, Uint, Float, Bool or Text operand.
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view text;
  bool is_text() const { return kind == ArgKind::Text; }
};

template <typename T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, unsigned>) return "uint";
  else if constexpr (std::is_signed_v<T>) return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  else return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
}

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  a.ptr = &v;
  a.print = [](std::string& out, const void* p, bool plus) { GoFormat(out, *static_cast<const T*>(p), plus); };
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = ArgKind::Bool;
    a.type_name = "bool";
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = ArgKind::Int;
    a.type_name = IntTypeName<T>();
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = ArgKind::Uint;
    a.type_name = IntTypeName<T>();
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = ArgKind::Float;
    a.type_name = sizeof(T) == 4 ? "float32" : "float64";
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = ArgKind::Text;
    a.type_name = "string";
    if constexpr (std::is_pointer_v<T>) {
      a.text = v ? std::string_view(v) : std::string_view();
    } else {
      a.text = std::string_view(v);
    }
  }
  return a;
}

std::string Format(std::string_view fmt, const Arg* args, size_t n);
std::string Print(const Arg* args, size_t n);
std::string Println(const Arg* args, size_t n);

}  // namespace fmt_detail

// Sprintf("收到关闭信号{%v} ", "interrupt")
template <typename... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return fmt_detail::Format(fmt, nullptr, 0);
  } else {
    const fmt_detail::Arg args[] = {fmt_detail::MakeArg(a)...};
    return fmt_detail::Format(fmt, args, sizeof...(A));
  }
}

// Operands one after another, a blank only between two operands neither of
// which is text.
template <typename... A>
std::string Sprint(const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const fmt_detail::Arg args[] = {fmt_detail::MakeArg(a)...};
    return fmt_detail::Print(args, sizeof...(A));
  }
}

// Operands joined by one blank (no trailing line feed).
template <typename... A>
std::string Sprintln(const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const fmt_detail::Arg args[] = {fmt_detail::MakeArg(a)...};
    return fmt_detail::Println(args, sizeof...(A));
  }
}

// %v form of one value.
template <typename T>
std::string ToText(const T& v) {
  std::string out;
  GoFormat(out, v, false);
  return out;
}

}  // namespace svc
