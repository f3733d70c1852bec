// A small, type-safe printf in the style the log lines and error texts use:
// %s prints a text as it is, %d a decimal integer, %v a value in its default
// form, %+v a record with each field's name before its value, %q a quoted
// text, %% a percent sign. Other verbs fall back to %v. A missing operand
// prints "%!v(MISSING)"; operands left over are appended as
// "%!(EXTRA type=value)" like the usual Go-style formatters do.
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
// Go's %q of a text.
std::string Quote(std::string_view s);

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

struct Arg {
  const void* ptr;
  void (*print)(std::string&, const void*, bool plus);
  bool is_text;
};

template <typename T>
Arg MakeArg(const T& v) {
  return Arg{&v,
             [](std::string& out, const void* p, bool plus) {
               GoFormat(out, *static_cast<const T*>(p), plus);
             },
             std::is_convertible_v<const T&, std::string_view>};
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
