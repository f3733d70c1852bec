// The JSON texts of strings and floats shared by the JSON binding and the
// template language. Expected texts are the reference encoder's output.
#include "service/tools/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "service/tools/format.h"

namespace {

TEST(JsonText, FloatsTable) {
  struct Case {
    double v;
    const char* out;
  };
  const Case cases[] = {
      {0, "0"},           {-0.0, "-0"},       {5, "5"},
      {0.1, "0.1"},       {-2.5, "-2.5"},     {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {1.5e300, "1.5e+300"}, {1e-6, "0.000001"},
      {1e-7, "1e-7"},     {1.25e-10, "1.25e-10"}, {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"}, {9007199254740993.0, "9007199254740992"},
      {1e6, "1000000"},   {1234567, "1234567"}, {0.0001, "0.0001"}, {0.00001, "0.00001"},
      {68.25, "68.25"},   {-0.5, "-0.5"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_FALSE(svc::AppendJsonFloat(out, c.v));
    EXPECT_EQ(out, c.out);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    svc::Error e = svc::AppendJsonFloat(out, bad);
    EXPECT_TRUE(e);
    EXPECT_EQ(e.text(), "json: unsupported value: " + svc::FormatFloat(bad));
    EXPECT_EQ(out, "");
  }
}

// Around the edges of the plain-digit range (1e-6 up to below 1e21). Above
// 2^53 a double prints its shortest round-trip digits padded with zeros, not
// all its binary digits. Expected texts are the reference encoder's output
// for the same number text.
TEST(JsonText, FloatsAtRangeEdgesMatchReference) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"9007199254740992", "9007199254740992"},
      {"9007199254740993", "9007199254740992"},
      {"9007199254740995", "9007199254740996"},
      {"9007199254740997", "9007199254740996"},
      {"-9007199254740993", "-9007199254740992"},
      {"123456789012345678", "123456789012345680"},
      {"12345678901234567890", "12345678901234567000"},
      {"4.35e18", "4350000000000000000"},
      {"999999900000000000000", "999999900000000000000"},
      {"-999999900000000000000", "-999999900000000000000"},
      {"999999999999999999999", "1e+21"},
      {"1e15", "1000000000000000"},
      {"1e16", "10000000000000000"},
      {"1.5e17", "150000000000000000"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"-1e21", "-1e+21"},
      {"1.5e21", "1.5e+21"},
      {"1e22", "1e+22"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"100.0", "100"},
      {"0.000001", "0.000001"},
      {"-0.00000123", "-0.00000123"},
      {"0.0000001", "1e-7"},
      {"5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_FALSE(svc::AppendJsonFloat(out, std::strtod(c.in, nullptr)));
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonText, StringsTable) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"x<y>&z", R"("x\u003cy\u003e\u0026z")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\u0008\u000c\u0001\u001f")"},
      {"温度\x7f", "\"温度\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xe6\xb8", R"("\ufffd\ufffd")"},            // truncated sequence
  };
  for (const auto& c : cases) {
    std::string out;
    svc::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // Without the HTML escapes (the template functions that ask for that).
  std::string out;
  svc::AppendJsonString(out, "x<y>&z\n", false);
  EXPECT_EQ(out, R"("x<y>&z\n")");
}

}  // namespace
