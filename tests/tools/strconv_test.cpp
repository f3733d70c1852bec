// Integer text read as Go's strconv reads it: what settings and template
// functions accept and refuse.
#include <gtest/gtest.h>

#include <climits>

#include "service/tools/strconv.h"

namespace {

// Base 0 lets the prefix choose the radix and permits single underscores between digits or after a
// prefix: 017 is 1*8 + 7 = 15, and 0x_1F is 31. 08 fails because 8 is no octal digit. A refusal is
// nullopt, so it can't be mistaken for a parsed 0.
TEST(Strconv, ParseGoIntTable) {
  struct Case {
    const char* text;
    int base;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"42", 10, 42},
      {"-42", 10, -42},
      {"+7", 0, 7},
      {"0x1F", 0, 31},
      {"0X1f", 0, 31},
      {"0o17", 0, 15},
      {"017", 0, 15},
      {"0b101", 0, 5},
      {"0", 0, 0},
      {"1_000", 0, 1000},
      {"0x_1F", 0, 31},
      {"9223372036854775807", 10, INT64_MAX},
      {"-9223372036854775808", 0, INT64_MIN},
      {"9223372036854775808", 10, std::nullopt},   // out of range
      {"99999999999999999999", 10, std::nullopt},  // beyond 64 bits
      {"1_000", 10, std::nullopt},                 // underscores only with base 0
      {"_1", 0, std::nullopt},
      {"1__0", 0, std::nullopt},
      {"1_", 0, std::nullopt},
      {"0x", 0, std::nullopt},
      {"08", 0, std::nullopt},
      {"", 10, std::nullopt},
      {"-", 10, std::nullopt},
      {"+-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1.0", 10, std::nullopt},
      {"z", 36, 35},
      {"1", 37, std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes in the failure message keep the empty text and the leading space visible.
    EXPECT_EQ(svc::ParseGoInt(c.text, c.base), c.want) << '"' << c.text << "\" base " << c.base;
  }
}

TEST(Strconv, ParseGoUintTellsRangeFromSyntax) {
  bool range = false;
  EXPECT_EQ(svc::ParseGoUint("18446744073709551615", 10, range), UINT64_MAX);
  EXPECT_FALSE(range);
  // One past UINT64_MAX, which is 2^64 - 1: the digits are well formed, so the refusal sets range.
  EXPECT_EQ(svc::ParseGoUint("18446744073709551616", 10, range), std::nullopt);
  EXPECT_TRUE(range);
  // range is still true from the call before, so this also proves that a syntax refusal resets it.
  EXPECT_EQ(svc::ParseGoUint("-1", 10, range), std::nullopt);
  EXPECT_FALSE(range);
}

}  // namespace
