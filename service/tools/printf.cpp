/*
 * Turns a format text and its operands into one string. Format copies plain text up to each '%'
 * and hands the directive to a Scanner, which collects flags, width and precision and asks the
 * Operands object to print the value. The Append functions format a single number or text under a
 * verb and leave padding with blanks to Pad. The scanner's position and operand index run on from
 * one directive to the next, so directives must be read in order.
 */
#include "service/tools/printf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "service/tools/format.h"
#include "service/tools/unicode.h"
#include "service/tools/utf8.h"

namespace svc::printf {

void Pad(std::string& out, std::string_view s, const Flags& f) {
  if (!f.wid_present || f.wid == 0) {
    out.append(s);
    return;
  }
  int pad = f.wid - static_cast<int>(utf8::RuneCount(s));
  if (pad <= 0) {
    out.append(s);
    return;
  }
  if (f.minus) {
    out.append(s);
    out.append(static_cast<size_t>(pad), ' ');
  } else {
    out.append(static_cast<size_t>(pad), f.zero ? '0' : ' ');
    out.append(s);
  }
}

namespace {

// Digits come out lowest first, so each is put in front of the earlier ones; zero never enters
// that loop and is set by hand.
void FmtInteger(std::string& out, uint64_t u, bool neg, int base, char32_t verb, const Flags& f, bool upper) {
  std::string digits;
  if (u == 0) digits = "0";
  const char* dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  while (u) {
    digits.insert(digits.begin(), dig[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  }
  // Precision is a minimum count of digits: 7 with %.3d gives 007, and 0 with %.0d gives no digit
  // at all.
  if (f.prec_present) {
    if (f.prec == 0 && digits == "0") digits.clear();
    if (static_cast<int>(digits.size()) < f.prec) {
      digits.insert(digits.begin(), static_cast<size_t>(f.prec) - digits.size(), '0');
    }
  }
  std::string prefix;
  if (f.sharp) {
    // The octal prefix is itself a digit, so it is left out when a 0 already leads: 8 with %#o
    // gives 010, and 0 stays 0.
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 2) prefix = "0b";
  }
  if (verb == 'O') prefix = "0o";
  std::string sign;
  if (neg) {
    sign = "-";
  } else if (f.plus) {
    sign = "+";
  } else if (f.space) {
    sign = " ";
  }
  // For -42 with %06d the sign and digits take 3 places, so 3 zeros follow the sign: -00042. Pad
  // would put them before it.
  if (f.zero && f.wid_present && !f.minus && !f.prec_present) {
    // Zeros go between the sign and prefix and the digits.
    int need = f.wid - static_cast<int>(sign.size() + prefix.size() + digits.size());
    out.append(sign);
    out.append(prefix);
    out.append(static_cast<size_t>(std::max(need, 0)), '0');
    out.append(digits);
    return;
  }
  // A zero flag that gets here came with a precision, a minus or no width, so padding is blank: 7
  // with %08.3d gives five blanks and 007.
  Flags g = f;
  g.zero = false;
  Pad(out, sign + prefix + digits, g);
}

}  // namespace

bool AppendInteger(std::string& out, uint64_t u, bool neg, char32_t verb, const Flags& f) {
  switch (verb) {
    case 'v':
    case 'd': FmtInteger(out, u, neg, 10, verb, f, false); return true;
    case 'b': FmtInteger(out, u, neg, 2, verb, f, false); return true;
    case 'o':
    case 'O': FmtInteger(out, u, neg, 8, verb, f, false); return true;
    case 'x': FmtInteger(out, u, neg, 16, verb, f, false); return true;
    case 'X': FmtInteger(out, u, neg, 16, verb, f, true); return true;
    case 'c':
    case 'q': {
      // A value that is no rune prints as U+FFFD.
      char32_t r = neg || u > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(u);
      std::string s;
      if (verb == 'c') {
        utf8::AppendRune(s, r);
      } else {
        s = QuoteRune(r, f.plus);
      }
      Pad(out, s, f);
      return true;
    }
    case 'U': {
      // A negative value shows its two's complement bits, as a 64-bit word.
      if (neg) u = ~u + 1;
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(u));
      std::string s = buf;
      // The range test comes first because the cast to a 32-bit rune would drop high bits; 65 with
      // %#U gives U+0041 'A'.
      if (f.sharp && u <= utf8::kMaxRune && unicode::IsPrint(static_cast<char32_t>(u))) {
        s += " '";
        utf8::AppendRune(s, static_cast<char32_t>(u));
        s += "'";
      }
      Pad(out, s, f);
      return true;
    }
    default: return false;
  }
}

bool AppendFloat(std::string& out, double x, char32_t verb, const Flags& f) {
  char fmt;
  int prec;
  switch (verb) {
    case 'v': fmt = 'g'; prec = -1; break;
    case 'g':
    case 'G': fmt = static_cast<char>(verb); prec = -1; break;
    case 'e':
    case 'E':
    case 'f':
    case 'F': fmt = static_cast<char>(verb == 'F' ? 'f' : verb); prec = 6; break;
    case 'x':
    case 'X': fmt = static_cast<char>(verb); prec = -1; break;
    case 'b': fmt = 'x'; prec = -1; break;
    default: return false;
  }
  if (f.prec_present) prec = f.prec;
  std::string s = FormatFloat(x, fmt, prec);
  const bool special = std::isinf(x) || std::isnan(x);
  if (f.sharp && (fmt == 'g' || fmt == 'G') && s.find('.') == std::string::npos && !special) {
    size_t e = s.find_first_of("eE");
    if (e == std::string::npos) {
      s.push_back('.');
    } else {
      s.insert(e, ".");
    }
  }
  if (s[0] != '-' && s[0] != '+') {
    if (f.plus) {
      s.insert(s.begin(), '+');
    } else if (f.space) {
      s.insert(s.begin(), ' ');
    }
  } else if (s[0] == '+' && !f.plus) {
    // "+Inf" keeps its sign only with the plus flag.
    if (f.space) {
      s[0] = ' ';
    } else {
      s.erase(0, 1);
    }
  }
  // Zeros go in after the sign, so 2.5 with %+06.1f gives +002.5. Infinities and NaN are padded
  // with blanks instead.
  if (f.zero && f.wid_present && !f.minus && !special) {
    size_t signlen = (s[0] == '-' || s[0] == '+' || s[0] == ' ') ? 1 : 0;
    int need = f.wid - static_cast<int>(utf8::RuneCount(s));
    if (need > 0) s.insert(signlen, static_cast<size_t>(need), '0');
    out.append(s);
    return true;
  }
  Flags g = f;
  g.zero = false;
  Pad(out, s, g);
  return true;
}

bool AppendText(std::string& out, std::string_view s, char32_t verb, const Flags& f) {
  switch (verb) {
    case 'v':
    case 's': {
      if (f.prec_present) {
        // The precision counts runes.
        size_t i = 0;
        for (int n = 0; i < s.size() && n < f.prec; ++n) i += utf8::DecodeRune(s.substr(i)).width;
        s = s.substr(0, i);
      }
      Pad(out, s, f);
      return true;
    }
    case 'q': Pad(out, Quote(s, f.plus), f); return true;
    case 'x':
    case 'X': {
      const char* dig = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string h;
      size_t n = s.size();
      // Here the precision counts source bytes, not runes or hex digits: "hi" with %.1x gives 68.
      if (f.prec_present && static_cast<size_t>(f.prec) < n) n = static_cast<size_t>(f.prec);
      for (size_t i = 0; i < n; ++i) {
        // "hi" gives 6869 with %x, 68 69 with the space flag, 0x6869 with the sharp flag and 0x68
        // 0x69 with both.
        if (f.space && i > 0) h.push_back(' ');
        if (f.sharp && (f.space || i == 0)) h.append(verb == 'x' ? "0x" : "0X");
        auto b = static_cast<unsigned char>(s[i]);
        h.push_back(dig[b >> 4]);
        h.push_back(dig[b & 15]);
      }
      Pad(out, h, f);
      return true;
    }
    default: return false;
  }
}

namespace {

constexpr int kMaxNum = 1000000;  // larger widths and precisions are refused

bool ParseNum(std::string_view fmt, size_t& i, int& n) {
  size_t start = i;
  n = 0;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    // Tested before the multiplication, so n reaches at most 10000009 and cannot overflow an int.
    if (n > kMaxNum) return false;
    n = n * 10 + (fmt[i] - '0');
    ++i;
  }
  return i > start;
}

// Scans one directive after its '%' and prints its operand.
class Scanner {
 public:
  Scanner(std::string_view fmt, const Operands& ops, std::string& out) : fmt_(fmt), ops_(ops), out_(out) {}

  std::string_view fmt_;
  const Operands& ops_;
  std::string& out_;
  size_t i = 0;
  // The next operand to use; ops_.size() + 1 stands for an index out of range.
  size_t argi = 0;
  // Once an operand was picked by [n], Format no longer lists leftovers, since argi does not tell
  // which were used.
  bool reordered = false;

  // [n] before a width, a precision or a verb picks the operand to use next.
  void ArgNumber() {
    if (i >= fmt_.size() || fmt_[i] != '[') return;
    // Works on a copy of the position, so a malformed [n] consumes nothing and its bracket is then
    // read as the verb.
    size_t j = i + 1;
    int n = 0;
    if (ParseNum(fmt_, j, n) && j < fmt_.size() && fmt_[j] == ']') {
      reordered = true;
      i = j + 1;
      argi = n >= 1 && static_cast<size_t>(n) <= ops_.size() ? static_cast<size_t>(n - 1) : ops_.size() + 1;
    }
  }

  // A '*' width or precision: the next operand, which must be an int.
  std::optional<int64_t> Star() {
    std::optional<int64_t> v = argi < ops_.size() ? ops_.IntAt(argi) : std::nullopt;
    ++argi;
    return v;
  }

  void Flags_(Flags& f) {
    for (; i < fmt_.size(); ++i) {
      char c = fmt_[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        // Minus wins over 0 in either order: it clears an earlier zero and blocks a later one.
        f.zero = !f.minus;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
  }

  void Width(Flags& f) {
    if (i < fmt_.size() && fmt_[i] == '*') {
      ++i;
      auto w = Star();
      // Checked as a 64-bit value before narrowing to int. A refused width leaves its message and
      // the directive goes on without one.
      if (!w || *w > kMaxNum || *w < -kMaxNum) {
        out_.append("%!(BADWIDTH)");
        return;
      }
      f.wid = static_cast<int>(*w);
      f.wid_present = true;
      // A negative width from an operand means left alignment: -5 and 42 with %*d give 42 and
      // three blanks.
      if (f.wid < 0) {
        f.minus = true;
        f.zero = false;
        f.wid = -f.wid;
      }
      return;
    }
    f.wid_present = ParseNum(fmt_, i, f.wid);
  }

  void Precision(Flags& f) {
    if (i >= fmt_.size() || fmt_[i] != '.') return;
    ++i;
    ArgNumber();
    if (i < fmt_.size() && fmt_[i] == '*') {
      ++i;
      auto p = Star();
      if (!p || *p < 0 || *p > kMaxNum) {
        out_.append("%!(BADPREC)");
        return;
      }
      f.prec = static_cast<int>(*p);
      f.prec_present = true;
      return;
    }
    // A point with no digits leaves prec at 0, so %.f prints no decimals.
    ParseNum(fmt_, i, f.prec);
    f.prec_present = true;
  }

  // False when the text ended before the verb.
  bool Directive() {
    Flags f;
    Flags_(f);
    // An index here serves a '*' width, or the verb when no '*' follows; in %[2]*[1]d operand 2 is
    // the width and operand 1 the value.
    ArgNumber();
    Width(f);
    Precision(f);
    ArgNumber();
    if (i >= fmt_.size()) {
      out_.append("%!(NOVERB)");
      return false;
    }
    auto d = utf8::DecodeRune(fmt_.substr(i));
    char32_t verb = d.rune;
    i += d.width;
    if (verb == '%') {
      out_.push_back('%');
      return true;
    }
    if (argi >= ops_.size()) {
      out_.append("%!");
      utf8::AppendRune(out_, verb);
      out_.append(argi > ops_.size() ? "(BADINDEX)" : "(MISSING)");
      return true;
    }
    if (verb == 'v') {
      f.sharp_v = f.sharp;
      f.plus_v = f.plus;
      f.sharp = f.plus = false;
    }
    // Counting goes on from the operand just used, so in %[2]d %d the second directive takes
    // operand 3.
    ops_.Print(out_, argi++, verb, f);
    return true;
  }
};

}  // namespace

std::string Format(std::string_view fmt, const Operands& ops, size_t max_size) {
  std::string out;
  out.reserve(fmt.size() + 16 * ops.size());
  Scanner sc(fmt, ops, out);
  const size_t end = fmt.size();
  while (sc.i < end) {
    size_t lasti = sc.i;
    while (sc.i < end && fmt[sc.i] != '%') ++sc.i;
    out.append(fmt.substr(lasti, sc.i - lasti));
    if (sc.i >= end) break;
    ++sc.i;  // the '%'
    if (!sc.Directive()) break;
    // Tested only after a whole directive, so no operand is cut short and the result can be longer
    // than max_size.
    if (out.size() > max_size) break;
  }
  if (!sc.reordered && sc.argi < ops.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = sc.argi; k < ops.size(); ++k) {
      if (k > sc.argi) out.append(", ");
      ops.PrintExtra(out, k);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace svc::printf
