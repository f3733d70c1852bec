/*
 * Classifies code points by binary search over one table of ranges per class, taken from
 * unicode_tables.inc. The letter, digit and print tests settle ASCII by plain comparison and use
 * their table only from 0x80 up; the others search at once.
 */
#include "service/tools/unicode.h"

#include <algorithm>
#include <iterator>

namespace svc::unicode {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

#include "service/tools/internal/unicode_tables.inc"

template <size_t N>
bool InRanges(const RuneRange (&ranges)[N], char32_t r) {
  // Finds the first range that starts after r, so the range before it is the sole candidate. This
  // holds only while each table is sorted by lo without overlaps; hi is inclusive.
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                             [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(ranges)) return false;
  --it;
  return r <= it->hi;
}

}  // namespace


bool IsLetter(char32_t r) {
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range test covers both cases.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return InRanges(kIsLetterRanges, r);
}
bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return InRanges(kIsDigitRanges, r);
}
bool IsPrint(char32_t r) {
  // ASCII, the common case, without the table: the blank up to the tilde.
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  return InRanges(kIsPrintRanges, r);
}
bool IsGraphic(char32_t r) { return InRanges(kIsGraphicRanges, r); }
bool IsSpace(char32_t r) { return InRanges(kIsSpaceRanges, r); }
bool IsUpper(char32_t r) { return InRanges(kIsUpperRanges, r); }
bool IsLower(char32_t r) { return InRanges(kIsLowerRanges, r); }
bool IsTitle(char32_t r) { return InRanges(kIsTitleRanges, r); }
bool IsPunct(char32_t r) { return InRanges(kIsPunctRanges, r); }
bool IsMark(char32_t r) { return InRanges(kIsMarkRanges, r); }

}  // namespace svc::unicode
