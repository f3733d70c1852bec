/*
 * Reads integers from text, with an optional base prefix and digit-separating underscores when the
 * base is 0. ParseGoInt strips the sign and passes the rest to ParseGoUint, which picks the base,
 * gathers the value and, if it skipped an underscore, has GoUnderscoreOK check the original text.
 * Failures come back as nullopt.
 */
#include "service/tools/strconv.h"

namespace svc {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool GoUnderscoreOK(std::string_view s) {
  // The kind of the last character seen: ^ for none yet, 0 for a digit or base prefix, _ for an
  // underscore, ! for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = LowerAscii(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::optional<uint64_t> ParseGoUint(std::string_view s, int base, bool& range_err) {
  range_err = false;
  if (s.empty()) return std::nullopt;
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A bare 0 also lands here: no digits remain and the value is 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  if (base < 2 || base > 36) return std::nullopt;
  uint64_t n = 0;
  bool underscores = false;
  // The smallest n whose product with base no longer fits: 1844674407370955162 for base 10.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      d = LowerAscii(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (n >= cutoff) {
      range_err = true;
      return std::nullopt;
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // The sum wraps round when the last digit is too much: 18446744073709551615 passes,
    // 18446744073709551616 sets range_err.
    if (n1 < n) {
      range_err = true;
      return std::nullopt;
    }
    n = n1;
  }
  if (underscores && !GoUnderscoreOK(s0)) return std::nullopt;
  return n;
}

std::optional<int64_t> ParseGoInt(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  bool range_err = false;
  auto un = ParseGoUint(s, base, range_err);
  if (!un) return std::nullopt;
  // The magnitude 2^63 is allowed only with a minus; subtracting it from 0 as unsigned gives the
  // bits of INT64_MIN without signed overflow.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return std::nullopt;
  if (neg && *un > cutoff) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

}  // namespace svc
