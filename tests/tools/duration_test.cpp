/*
 * Feeds duration texts to ParseDuration and compares either the exact nanosecond count or the
 * complete error text. All cases sit in one table, and an empty err field decides which of the two
 * checks a row gets.
 */
#include "service/tools/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using svc::ParseDuration;

struct Case {
  std::string in;
  int64_t ns;       // expected value when err is empty
  std::string err;  // expected error text
};

// Expected values and texts are those of the reference duration reader (the
// scheduler's "@every" and the template date functions), including the
// refusal of anything beyond a signed 64-bit nanosecond count and the
// quoting of odd bytes in its error texts.
TEST(ParseDuration, ValuesAndErrors) {
  // The bounds are reached by 2562047h47m16.854775807s, and by one nanosecond more on the negative
  // side. So the same digits ending in 808 are valid with a minus sign and refused without one. In
  // whole seconds, 9223372036s still fits and 9223372037s does not.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Parts add up: 1h2m3.5s is 3600 + 120 + 3.5 seconds, or 3723500000000 ns. Digits below a
  // nanosecond are dropped, so 0.0000000001s gives 0. Only zero may stand without a unit. A sign
  // is accepted just at the front, and a unit runs on to the next digit or dot, so 5m-3s is
  // refused for its unit "m-". Both Unicode spellings of the micro sign are accepted.
  const Case cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+0", 0, ""},
      {"1h2m3.5s", 3723500000000, ""},
      {"500ms", 500000000, ""},
      {".5s", 500000000, ""},
      {"5.s", 5000000000, ""},
      {"1.5h", 5400000000000, ""},
      {"1us", 1000, ""},
      {"1\xC2\xB5s", 1000, ""},
      {"1\xCE\xBCs", 1000, ""},
      {"3ns", 3, ""},
      {"0.0000000001s", 0, ""},
      {"1.00000000000000000000001s", 1000000000, ""},
      {"9223372036s", 9223372036000000000, ""},
      {"-9223372036s", -9223372036000000000, ""},
      {"2562047h47m16.854775807s", kMax, ""},
      {"-2562047h47m16.854775808s", kMin, ""},
      {"9223372036854775807ns", kMax, ""},
      {"-9223372036854775808ns", kMin, ""},
      {"", 0, R"(time: invalid duration "")"},
      {"9223372037s", 0, R"(time: invalid duration "9223372037s")"},
      {"-9223372037s", 0, R"(time: invalid duration "-9223372037s")"},
      {"2562047h47m16.854775808s", 0, R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775808ns", 0, R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", 0, R"(time: invalid duration "99999999999999999999s")"},
      {"1", 0, R"(time: missing unit in duration "1")"},
      {"1s2", 0, R"(time: missing unit in duration "1s2")"},
      {"1x", 0, R"(time: unknown unit "x" in duration "1x")"},
      {"1e3s", 0, R"(time: unknown unit "e" in duration "1e3s")"},
      {"5m-3s", 0, R"(time: unknown unit "m-" in duration "5m-3s")"},
      {"3\"s", 0, R"(time: unknown unit "\"s" in duration "3\"s")"},
      {"1\xE6\x97\xA5", 0, R"(time: unknown unit "\xe6\x97\xa5" in duration "1\xe6\x97\xa5")"},
      {"1\xff", 0, R"(time: unknown unit "\xff" in duration "1\xff")"},
      {".5\\", 0, R"(time: unknown unit "\\" in duration ".5\\")"},
      {"1h-1m", 0, R"(time: unknown unit "h-" in duration "1h-1m")"},
      {"0.5m1.5s", 31500000000, ""},
      {".s", 0, R"(time: invalid duration ".s")"},
      {"-.s", 0, R"(time: invalid duration "-.s")"},
      {"s", 0, R"(time: invalid duration "s")"},
      {"+-1s", 0, R"(time: invalid duration "+-1s")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // Error rows carry 0 as their count, which is not compared.
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->count(), c.ns) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      // The whole text is compared, so the quoting of the input and of the unit is fixed too: the
      // byte 0xFF must appear as the four characters \xff.
      EXPECT_EQ(r.error().text(), c.err) << c.in;
    }
  }
}

}  // namespace
