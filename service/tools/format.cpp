#include "service/tools/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace svc {

std::string FormatFloat(double v) { return FormatFloatShortest(v, -4, 6); }

std::string FormatFloatShortest(double v, int exp_below, int exp_from) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest digits that read back exactly, in scientific form d.ddde±x.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  size_t epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(s.substr(epos + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp < exp_below || exp >= exp_from) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out.append(ebuf);
    return out;
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
    return out;
  }
  size_t intlen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intlen) {
    out.append(digits);
    out.append(intlen - digits.size(), '0');
  } else {
    out.append(digits, 0, intlen);
    out.push_back('.');
    out.append(digits, intlen);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out.append(b);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace fmt_detail {

std::string Format(std::string_view fmt, const Arg* args, size_t n) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    bool plus = false;
    char verb = fmt[++i];
    if (verb == '+' && i + 1 < fmt.size()) {
      plus = true;
      verb = fmt[++i];
    }
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= n) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const Arg& a = args[next++];
    if (verb == 'q') {
      std::string tmp;
      a.print(tmp, a.ptr, false);
      out.append(Quote(tmp));
    } else {
      a.print(out, a.ptr, plus);
    }
  }
  if (next < n) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < n; ++k) {
      if (k > next) out.append(", ");
      args[k].print(out, args[k].ptr, false);
    }
    out.push_back(')');
  }
  return out;
}

std::string Print(const Arg* args, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && !args[i].is_text && !args[i - 1].is_text) out.push_back(' ');
    args[i].print(out, args[i].ptr, false);
  }
  return out;
}

std::string Println(const Arg* args, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    args[i].print(out, args[i].ptr, false);
  }
  return out;
}

}  // namespace fmt_detail
}  // namespace svc
