/*
 * Decodes and encodes UTF-8 strictly, and classifies code points by binary search in range tables.
 * The forward walks in RuneCount and ValidUtf8 advance by the width DecodeRune returns, which is
 * zero only for empty input, so they terminate; a malformed sequence costs one byte.
 * DecodeLastRune only guesses where the last rune starts and leaves the verdict to DecodeRune.
 */
#include "service/template/internal/utf8.h"

#include <algorithm>
#include <iterator>

namespace svc::template_::text {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

#include "service/template/internal/unicode_tables.inc"

// Needs ranges sorted by lo and free of overlaps, with hi inclusive. For {10,20},{30,40} and r =
// 25, the search stops at the second range, the step back gives the first, and 25 > 20 means no
// match.
template <size_t N>
bool InRanges(const RuneRange (&ranges)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                             [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(ranges)) return false;
  --it;
  return r <= it->hi;
}

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  // Does no bounds check, so cont(i) must have succeeded first.
  auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // C0 and C1 are left out because they could only encode values below 0x80. C3 A9 gives (3 << 6)
  // | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    auto b1 = static_cast<unsigned char>(s[1]);
    // A smaller second byte would be an overlong form of a value below 0x800.
    if (b0 == 0xE0 && b1 < 0xA0) return {kRuneError, 1};
    if (b0 == 0xED && b1 > 0x9F) return {kRuneError, 1};  // surrogates
    return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    auto b1 = static_cast<unsigned char>(s[1]);
    // Below 0x90 the value would fit in three bytes; the next check stops values above 0x10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return {kRuneError, 1};
    if (b0 == 0xF4 && b1 > 0x8F) return {kRuneError, 1};
    return {(static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3), 4};
  }
  return {kRuneError, 1};
}

Decoded DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  // A rune has at most four bytes, so the walk back over continuation bytes stops there.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Decoded d = DecodeRune(s.substr(start));
  // For C3 A9 A9 the walk reaches C3, whose rune ends one byte early, so the last byte is an error
  // of its own.
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).width;
  return n;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s.substr(i));
    // The width separates a malformed byte from a correctly encoded kRuneError, which is valid
    // text.
    if (d.rune == kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

bool IsLetter(char32_t r) {
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61).
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return InRanges(kIsLetterRanges, r);
}
bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return InRanges(kIsDigitRanges, r);
}
bool IsPrint(char32_t r) { return InRanges(kIsPrintRanges, r); }
bool IsGraphic(char32_t r) { return InRanges(kIsGraphicRanges, r); }
bool IsSpace(char32_t r) { return InRanges(kIsSpaceRanges, r); }
bool IsUpper(char32_t r) { return InRanges(kIsUpperRanges, r); }
bool IsLower(char32_t r) { return InRanges(kIsLowerRanges, r); }
bool IsTitle(char32_t r) { return InRanges(kIsTitleRanges, r); }
bool IsPunct(char32_t r) { return InRanges(kIsPunctRanges, r); }
bool IsMark(char32_t r) { return InRanges(kIsMarkRanges, r); }

}  // namespace svc::template_::text
