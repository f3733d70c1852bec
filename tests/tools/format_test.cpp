// The service's printf, float formatting and quoting. Expected texts are
// what the reference formatter prints for the same format and operands; the
// template language's printf runs on the same engine (its own cases are in
// the template case tables).
#include "service/tools/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

struct Row {
  std::string got;
  const char* want;
};

TEST(Format, Verbs) {
  const Row rows[] = {
      {svc::Sprintf("%s 向服务器发送数据错误, %s", "gw1", svc::Error("timeout")), "gw1 向服务器发送数据错误, timeout"},
      {svc::Sprintf("%d|%v|%q|%%", 42, 1.5, "a\"b"), "42|1.5|\"a\\\"b\"|%"},
      {svc::Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {svc::Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {svc::Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {svc::Sprint("a", 1, 2, "b"), "a1 2b"},
      {svc::Sprintln("关闭服务,", "interrupt"), "关闭服务, interrupt"},
      // Flags, widths and precisions, as the template printf takes them.
      {svc::Sprintf("[%5d|%-5d|%05d|%+d|%x|%X|%#x|%o|%#o|%O|%b|%c|%q|%U|%#U]", 42, 42, -42, 42, 255, 255, 255, 8, 8,
                    8, 5, 65, 65, 9731, 9731),
       "[   42|42   |-0042|+42|ff|FF|0xff|10|010|0o10|101|A|'A'|U+2603|U+2603 '☃']"},
      {svc::Sprintf("[%.2f|%8.3f|%-8.2f|%08.2f|%e|%E|%g|%G|%.3g|%+.1f|% .1f|%v|%f]", 3.14159, 3.14159, 3.14159,
                    -3.14159, 1234.5678, 1234.5678, 1e-7, 1e21, 1234.5678, 2.25, 2.25, 1e6, 1e6),
       "[3.14|   3.142|3.14    |-0003.14|1.234568e+03|1.234568E+03|1e-07|1E+21|1.23e+03|+2.2| 2.2|1e+06|1000000.000000]"},
      {svc::Sprintf("[%s|%10s|%-10s|%.2s|%q|%+q|%x|% x|%#x|%X]", "héllo", "ab", "ab", "héllo", "a\tb\xff", "é", "hi",
                    "hi", "hi", "hi"),
       "[héllo|        ab|ab        |hé|\"a\\tb\\xff\"|\"\\u00e9\"|6869|68 69|0x6869|6869]"},
      {svc::Sprintf("[%*d|%-*d|%.*f|%[2]d %[1]d|%[3]d|%d]", 5, 1, 5, 2, 2, 3.14159, 1, 2), "[    1|2    |3.14|1 5|5|2]"},
      // A verb the operand's type does not take, and the other error forms.
      {svc::Sprintf("%d %s %t %v %z", "x", 5, 1, true, 3), "%!d(string=x) %!s(int=5) %!t(int=1) true %!z(int=3)"},
      {svc::Sprintf("%!") + svc::Sprintf("%") + svc::Sprintf("%d %d", 1, 2, 3), "%!!(MISSING)%!(NOVERB)1 2%!(EXTRA int=3)"},
      {svc::Sprintf("%*d|%.*d", "x", 1, -1, 1), "%!(BADWIDTH)1|%!(BADPREC)1"},
      // Types without a printf form of their own print %v for any verb, and
      // a quoted %v for %q; left over they show only their value.
      {svc::Sprintf("%d|%8v|%q", std::vector<int>{1, 2}, std::vector<int>{3}, svc::Error("x\"y")),
       "[1 2]|     [3]|\"x\\\"y\""},
      {svc::Sprintf("", std::vector<int>{1}), "%!(EXTRA [1])"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(Format, FloatsLikeDefaultValueForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1000000.0, "1e+06"}, {123456.0, "123456"}, {1234567.0, "1.234567e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"},   {3.3, "3.3"},         {100.0, "100"},              {-2.5, "-2.5"},
      {1e21, "1e+21"},      {0.0, "0"},           {1.5e300, "1.5e+300"},       {2500000, "2.5e+06"},
      {-0.0, "-0"},         {1e-7, "1e-07"},      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9.007199254740992e+15"}, {999999900000000000000.0, "9.999999e+20"},
      // Integers and values of up to three decimals take a short cut; four
      // decimals and integers from 2^52 on take the general search.
      {68.25, "68.25"},     {0.1, "0.1"},         {-0.05, "-0.05"},            {0.0003, "0.0003"},
      {20.0005, "20.0005"}, {1e15, "1e+15"},      {4503599627370495.0, "4.503599627370495e+15"},
      {450359962737049.5, "4.503599627370495e+14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(svc::FormatFloat(c.v), c.want) << c.want;
    EXPECT_EQ(svc::FormatFloat(c.v, 'g', -1), c.want) << c.want;
  }
  EXPECT_EQ(svc::FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(svc::FormatFloat(-std::numeric_limits<double>::infinity(), 'f', 2), "-Inf");
  EXPECT_EQ(svc::FormatFloat(std::nan("")), "NaN");
}

TEST(Format, FloatFormsAndPrecisions) {
  struct Case {
    double v;
    char fmt;
    int prec;
    const char* want;
  } cases[] = {
      {1234.5678, 'e', -1, "1.2345678e+03"}, {1234.5678, 'E', 2, "1.23E+03"},  {1e-300, 'e', -1, "1e-300"},
      {1234.5678, 'f', -1, "1234.5678"},     {1234.5678, 'f', 0, "1235"},      {1e21, 'f', -1, "1000000000000000000000"},
      {0.000001234, 'f', -1, "0.000001234"}, {2.5, 'f', 3, "2.500"},           {100, 'g', 2, "1e+02"},
      {100, 'g', 3, "100"},                  {0.0001234, 'g', 2, "0.00012"},   {123456, 'g', 0, "1e+05"},
      {1e21, 'G', -1, "1E+21"},              {1, 'x', -1, "0x1p+00"},          {1, 'X', 2, "0X1.00P+00"},
      {-0.0, 'f', 1, "-0.0"},                {0.125, 'f', 2, "0.12"},          {0.375, 'f', 2, "0.38"},
      {2.675, 'f', 2, "2.67"},               {2500000, 'e', 3, "2.500e+06"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(svc::FormatFloat(c.v, c.fmt, c.prec), c.want) << c.v << ' ' << c.fmt << c.prec;
  }
}

// Shortest digits with chosen exponent bounds: plain digits inside, padded
// with zeros rather than showing every binary digit.
TEST(Format, ShortestWithBounds) {
  EXPECT_EQ(svc::FormatFloatShortest(999999900000000000000.0, -6, 21), "999999900000000000000");
  EXPECT_EQ(svc::FormatFloatShortest(1e21, -6, 21), "1e+21");
  EXPECT_EQ(svc::FormatFloatShortest(0.000001, -6, 21), "0.000001");
  EXPECT_EQ(svc::FormatFloatShortest(1e-7, -6, 21), "1e-07");
  EXPECT_EQ(svc::FormatFloatShortest(0, -6, 21), "0");
}

// Quoting keeps printable runes and escapes the rest, invalid UTF-8 byte by
// byte: log values and %q stay one readable line whatever a peer sent.
TEST(Format, QuoteTable) {
  struct Case {
    std::string in;
    bool ascii;
    const char* want;
  } cases[] = {
      {"a\"b\\", false, R"("a\"b\\")"},
      {"\a\b\f\n\r\t\v", false, R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), false, R"("\x00\x1f\x7f")"},
      {"温度 é", false, "\"温度 é\""},
      {"é☃\xf0\x9f\x98\x80", true, R"("\u00e9\u2603\U0001f600")"},
      {"a\xff" "b", false, R"("a\xffb")"},
      {"\xed\xa0\x80", false, R"("\xed\xa0\x80")"},  // a surrogate half
      {"\xe6\xb8", false, R"("\xe6\xb8")"},          // a cut-off sequence
      {"\xe2\x80\x8b\xc2\xa0", false, R"("\u200b\u00a0")"},  // not printable
      {"", false, R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(svc::Quote(c.in, c.ascii), c.want) << c.want;
  EXPECT_EQ(svc::QuoteRune('\''), R"('\'')");
  EXPECT_EQ(svc::QuoteRune(0x2603), "'☃'");
  EXPECT_EQ(svc::QuoteRune(0x2603, true), R"('\u2603')");
  EXPECT_EQ(svc::QuoteRune(0x110000), "'�'");
}

}  // namespace
