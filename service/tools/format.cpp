#include "service/tools/format.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "service/tools/printf.h"
#include "service/tools/unicode.h"
#include "service/tools/utf8.h"

namespace svc {

// --- floats ------------------------------------------------------------------

namespace {

// Decimal digits of |f| (no leading zeros, no trailing zeros past the first)
// and the position of the decimal point relative to them:
// value = 0.DIGITS * 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

// Splits printf's or to_chars' scientific text "d.ddde±x" into Digits.
Digits FromScientific(std::string_view s) {
  Digits out;
  size_t e = s.find_first_of("eE");
  for (char c : s.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  return out;
}

// The shortest digits that read back to f exactly.
Digits ShortestDigits(double f) {
  f = std::fabs(f);
  if (f == 0) return Digits{"0", 1};
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return FromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Digits of |f| rounded to n significant digits (n >= 1).
Digits RoundedDigits(double f, int n) {
  f = std::fabs(f);
  if (f == 0) return Digits{"0", 1};
  n = std::min(n, 800);
  std::vector<char> buf(static_cast<size_t>(n) + 32);
  std::snprintf(buf.data(), buf.size(), "%.*e", n - 1, f);
  return FromScientific(buf.data());
}

// d.ddde±xx with prec digits after the point (-1: all digits).
std::string FormatE(bool neg, const Digits& dg, int prec, char e) {
  std::string out = neg ? "-" : "";
  out.push_back(dg.d[0]);
  size_t frac = prec < 0 ? dg.d.size() - 1 : static_cast<size_t>(prec);
  if (frac > 0) {
    out.push_back('.');
    for (size_t i = 1; i <= frac; ++i) out.push_back(i < dg.d.size() ? dg.d[i] : '0');
  }
  int exp = dg.d == "0" ? 0 : dg.dp - 1;
  out.push_back(e);
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out.append(std::to_string(exp));
  return out;
}

// ddd.ddd with prec digits after the point (-1: all digits), padded with
// zeros where the digits end before the point.
std::string FormatF(bool neg, const Digits& dg, int prec) {
  std::string out = neg ? "-" : "";
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; ++i) {
      out.push_back(static_cast<size_t>(i) < dg.d.size() ? dg.d[static_cast<size_t>(i)] : '0');
    }
  } else {
    out.push_back('0');
  }
  int frac = prec < 0 ? std::max(static_cast<int>(dg.d.size()) - dg.dp, 0) : prec;
  if (frac > 0) {
    out.push_back('.');
    for (int i = 0; i < frac; ++i) {
      int j = dg.dp + i;
      out.push_back(j < 0 || static_cast<size_t>(j) >= dg.d.size() ? '0' : dg.d[static_cast<size_t>(j)]);
    }
  }
  return out;
}

// The shortest digits of a > 0 when it is an integer or has at most three
// decimals (most readings: 20.5, 68.25, 3), without the general shortest
// search. a == m / 10^k for an integer m < 2^52 read back exactly (the
// division is rounded correctly, as reading the decimal text is) means the
// text m·10^-k reads back to a; below 2^52 no other integer on that grid
// does, and a coarser grid (smaller k) had no match, so its digits are the
// shortest ones. False: use the general search.
bool ShortDecimal(double a, char* d, int& nd, int& exp) {
  static constexpr double kPow10[] = {1, 10, 100, 1000};
  for (int k = 0; k < 4; ++k) {
    double s = a * kPow10[k];
    if (!(s < 4503599627370496.0)) return false;  // 2^52
    if (s != std::floor(s) || s / kPow10[k] != a) continue;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(s));
    int len = static_cast<int>(r.ptr - buf);
    nd = len;
    while (nd > 1 && buf[nd - 1] == '0') --nd;
    std::copy(buf, buf + nd, d);
    exp = len - 1 - k;
    return true;
  }
  return false;
}

// Appends the shortest digits of v, in exponent form when the decimal
// exponent is below exp_below or at least exp_from, else as plain digits.
// The digits stay in a buffer on the stack: %v of a float is common in
// templates and log lines.
void AppendShortest(std::string& out, double v, int exp_below, int exp_from, char e) {
  char d[32];  // the digits, without the point
  int nd = 1;
  int exp = 0;  // decimal exponent of the first digit
  d[0] = '0';
  if (double a = std::fabs(v); a != 0 && !ShortDecimal(a, d, nd, exp)) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    const char* p = buf;
    nd = 0;
    for (; p < r.ptr && *p != 'e'; ++p) {
      if (*p != '.') d[nd++] = *p;
    }
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
    while (nd > 1 && d[nd - 1] == '0') --nd;
  }
  if (std::signbit(v)) out.push_back('-');
  if (exp < exp_below || exp >= exp_from) {
    out.push_back(d[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(d + 1, static_cast<size_t>(nd - 1));
    }
    out.push_back(e);
    out.push_back(exp < 0 ? '-' : '+');
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out.push_back('0');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, ae);
    out.append(eb, er.ptr);
    return;
  }
  int dp = exp + 1;  // digits before the point
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out.push_back(i < nd ? d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (nd > dp) {
    out.push_back('.');
    for (int j = dp; j < nd; ++j) out.push_back(j < 0 ? '0' : d[j]);
  }
}

std::string ShortestIn(double v, int exp_below, int exp_from, char e) {
  std::string out;
  AppendShortest(out, v, exp_below, exp_from, e);
  return out;
}

// printf's %.*e / %.*f (exactly rounded, as Go's are) through to_chars,
// which gives the same text without the cost of the printf machinery.
void AppendFixedPrec(std::string& out, double f, char fmt, int prec) {
  bool fixed = fmt == 'f';
  char buf[800];  // 309 digits before the point and 400 after fit
  auto r = std::to_chars(buf, buf + sizeof buf, f, fixed ? std::chars_format::fixed : std::chars_format::scientific,
                         prec);
  if (r.ec != std::errc()) {
    std::string s(static_cast<size_t>(prec) + 400, '\0');
    int n = std::snprintf(s.data(), s.size(), fixed ? "%.*f" : "%.*e", prec, f);
    out.append(s.data(), static_cast<size_t>(n));
    return;
  }
  size_t start = out.size();
  out.append(buf, r.ptr);
  if (fmt == 'E') {
    for (size_t i = start; i < out.size(); ++i) {
      if (out[i] == 'e') out[i] = 'E';
    }
  }
}

}  // namespace

std::string FormatFloat(double v) { return FormatFloat(v, 'g', -1); }

std::string FormatFloatShortest(double v, int exp_below, int exp_from) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return ShortestIn(v, exp_below, exp_from, 'e');
}

std::string FormatFloat(double f, char fmt, int prec) {
  std::string out;
  AppendFormatFloat(out, f, fmt, prec);
  return out;
}

void AppendFormatFloat(std::string& out, double f, char fmt, int prec) {
  if (std::isnan(f)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out.append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  bool neg = std::signbit(f);
  char buf[512];
  switch (fmt) {
    case 'e':
    case 'E': {
      if (prec < 0) {
        out.append(FormatE(neg, ShortestDigits(f), -1, fmt));
        return;
      }
      AppendFixedPrec(out, f, fmt, std::min(prec, 400));
      return;
    }
    case 'f':
    case 'F': {
      if (prec < 0) {
        out.append(FormatF(neg, ShortestDigits(f), -1));
        return;
      }
      AppendFixedPrec(out, f, 'f', std::min(prec, 400));
      return;
    }
    case 'g':
    case 'G': {
      char e = fmt == 'g' ? 'e' : 'E';
      // The shortest form switches to the exponent below 1e-4 and from 1e21
      // on; a given precision switches from 10^prec on (or from the number
      // of digits, when fewer are needed and all sit before the point).
      if (prec < 0) {
        AppendShortest(out, f, -4, 6, e);
        return;
      }
      Digits dg = RoundedDigits(f, std::max(prec, 1));
      int eprec = std::max(prec, 1);
      if (eprec > static_cast<int>(dg.d.size()) && static_cast<int>(dg.d.size()) >= dg.dp) {
        eprec = static_cast<int>(dg.d.size());
      }
      int exp = dg.d == "0" ? 0 : dg.dp - 1;
      out.append(exp < -4 || exp >= eprec ? FormatE(neg, dg, -1, e) : FormatF(neg, dg, -1));
      return;
    }
    default: {
      // Hexadecimal mantissa and a binary exponent of at least two digits.
      if (prec >= 0) {
        std::snprintf(buf, sizeof buf, "%.*a", std::min(prec, 60), f);
      } else {
        std::snprintf(buf, sizeof buf, "%a", f);
      }
      std::string s = buf;
      size_t p = s.find('p');
      // "p+1" -> "p+01": the exponent's sign and one digit end the text.
      if (p != std::string::npos && s.size() == p + 3) s = s.substr(0, p + 2) + "0" + s.substr(p + 2);
      if (fmt == 'X') {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      out.append(s);
      return;
    }
  }
}

// --- quoting -----------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends the rune r, whose bytes in the text are raw[0, width), as Quote
// writes it between the quote characters.
void AppendQuotedRune(std::string& out, char32_t r, size_t width, std::string_view raw, char quote,
                      bool ascii_only) {
  if (width == 1 && r == utf8::kRuneError) {
    // A byte that is no valid UTF-8.
    auto b = static_cast<unsigned char>(raw[0]);
    out.append("\\x");
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
    return;
  }
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? r < 0x80 && unicode::IsPrint(r) : unicode::IsPrint(r)) {
    out.append(raw.substr(0, width));
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  char buf[16];
  if (r < ' ' || r == 0x7f) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out.append(buf);
}

}  // namespace

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::DecodeRune(s.substr(i));
    AppendQuotedRune(out, d.rune, d.width, s.substr(i), '"', ascii_only);
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  if (r > utf8::kMaxRune || (r >= 0xD800 && r < 0xE000)) r = utf8::kRuneError;
  std::string raw;
  utf8::AppendRune(raw, r);
  std::string out = "'";
  AppendQuotedRune(out, r, raw.size(), raw, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// --- printf --------------------------------------------------------------------

namespace fmt_detail {

namespace {

// The operands of svc::Sprintf for the printf engine.
class ArgOperands final : public printf::Operands {
 public:
  ArgOperands(const Arg* args, size_t n) : args_(args), n_(n) {}

  size_t size() const override { return n_; }

  std::optional<int64_t> IntAt(size_t i) const override {
    const Arg& a = args_[i];
    if (a.kind == ArgKind::Int) return a.i;
    if (a.kind == ArgKind::Uint && a.u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(a.u);
    return std::nullopt;
  }

  void Print(std::string& out, size_t i, char32_t verb, const printf::Flags& f) const override {
    const Arg& a = args_[i];
    bool ok = true;
    switch (a.kind) {
      case ArgKind::Int: {
        bool neg = a.i < 0;
        uint64_t mag = neg ? static_cast<uint64_t>(-(a.i + 1)) + 1 : static_cast<uint64_t>(a.i);
        ok = printf::AppendInteger(out, mag, neg, verb, f);
        break;
      }
      case ArgKind::Uint: ok = printf::AppendInteger(out, a.u, false, verb, f); break;
      case ArgKind::Float: ok = printf::AppendFloat(out, a.f, verb, f); break;
      case ArgKind::Text: ok = printf::AppendText(out, a.text, verb, f); break;
      case ArgKind::Bool:
        ok = verb == 'v' || verb == 't';
        if (ok) printf::Pad(out, a.i ? "true" : "false", f);
        break;
      case ArgKind::Other: {
        std::string text;
        a.print(text, a.ptr, f.plus_v);
        printf::Pad(out, verb == 'q' ? Quote(text) : text, f);
        break;
      }
    }
    if (!ok) {
      out.append("%!");
      utf8::AppendRune(out, verb);
      out.push_back('(');
      PrintExtra(out, i);
      out.push_back(')');
    }
  }

  void PrintExtra(std::string& out, size_t i) const override {
    const Arg& a = args_[i];
    if (a.type_name) {
      out.append(a.type_name);
      out.push_back('=');
    }
    a.print(out, a.ptr, false);
  }

 private:
  const Arg* args_;
  size_t n_;
};

}  // namespace

std::string Format(std::string_view fmt, const Arg* args, size_t n) {
  return printf::Format(fmt, ArgOperands(args, n));
}

std::string Print(const Arg* args, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && !args[i].is_text() && !args[i - 1].is_text()) out.push_back(' ');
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
