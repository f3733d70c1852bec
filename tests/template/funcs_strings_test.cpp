/*
 * Renders small templates through the string functions and compares the results with text written
 * in the rows. Functions with a fixed result go through one table, where std::nullopt takes the
 * place of the expected text for calls such as a negative repeat count. Random functions are
 * checked by pattern and shuffle by the characters it keeps, since their exact output cannot be
 * known. The last test asks for results of many megabytes and expects an error.
 */
#include <regex>
#include <set>

#include "tests/template/funcs_fixture.h"

namespace {

using funcs_test::Case;
using funcs_test::Render;

TEST(FuncsStrings, MatchReference) {
  // Expected texts are the output after HTML escaping, so the apostrophe of O'Neil appears as
  // &#39;. Some literals are split, as in "\x80" "B", because a hex escape would otherwise take
  // the following B as another digit. The byte_wise rows pin results that cut through a character:
  // trunc 2 of "héllo" keeps h and only the first byte of é.
  const Case cases[] = {
    {"title_case", "{{title .Fields.s}}|{{upper .Fields.uni}}|{{lower \"\xc3\x80" "B\"}}|{{title \"o'neil mc-donald x.y\"}}|{{swapcase \"Hello wORLD\"}}|{{untitle \"Ab Cd\"}}", "Hello World|H\xc3\x89LLO W\xc3\x96RLD|\xc3\xa0" "b|O&#39;Neil Mc-Donald X.Y|hELLO World|ab cd"},
    {"word_case", "{{snakecase \"HTTPServerID2x\"}}|{{kebabcase \"Bld4Floor3rd\"}}|{{camelcase \"__foo_bar baz\"}}|{{snakecase \"fooBar.Baz\"}}|{{kebabcase \"NoHTTPS\"}}", "http_server_id_2x|bld4-floor-3rd|__FooBarBaz|foo_bar.baz|no-https"},
    {"trunc_abbrev", "{{trunc 3 .Fields.s}}|{{trunc -3 .Fields.s}}|{{trunc 50 \"ab\"}}|{{abbrev 5 .Fields.s}}|{{abbrev 3 .Fields.s}}|{{abbrevboth 5 10 \"1234 5678 9123\"}}", "Hel|rld|ab|He...|Hello World|...5678..."},
    {"byte_wise", "{{trunc 2 \"h\xc3\xa9llo\"}}|{{nospace \"h\xc3\xa9 llo\"}}|{{nospace \"h\xc3\xa9llo\"}}|{{initials \"\xc3\xa9lan vital\"}}|{{initials \"hello big world\"}}", "h\xc3|h\xc3\x83\xc2\xa9llo|h\xc3\xa9llo|\xc3\x83v|hbw"},
    {"trim", "{{trim \"\\u00a0 x \\n\"}}|{{trimAll \"$\" \"$$5$\"}}|{{trimall \"\xc3\xa9\" \"\xc3\xa9x\xc3\xa9\"}}|{{trimPrefix \"He\" .Fields.s}}|{{trimSuffix \"ld\" .Fields.s}}|{{trimPrefix \"x\" .Fields.s}}", "x|5|x|llo World|Hello Wor|Hello World"},
    {"substr", "{{substr 0 5 .Fields.s}}|{{substr -1 3 \"abc\"}}|{{substr 1 -1 \"abc\"}}|{{substr 1 99 \"abc\"}}", "Hello|abc|bc|bc"},
    {"substr_reversed", "{{substr 5 1 \"abc\"}}", std::nullopt},
    {"repeat", "{{repeat 3 \"ab\"}}|{{repeat 0 \"x\"}}|{{\"x\" | repeat 2}}", "ababab||xx"},
    {"repeat_negative", "{{repeat -1 \"x\"}}", std::nullopt},
    {"repeat_float_count", "{{repeat .Fields.n \"x\"}}", std::nullopt},
    {"upper_of_number", "{{upper 1}}", std::nullopt},
    {"wrap", "{{wrap 5 \"hello world foo bar\"}}|{{wrapWith 5 \"<br>\" \"helloworld foo\"}}|{{wrap 0 \"a b\"}}", "hello\nworld\nfoo\nbar|hello&lt;br&gt;world&lt;br&gt;foo|a\nb"},
    {"search", "{{contains \"ell\" .Fields.s}}|{{hasPrefix \"He\" .Fields.s}}|{{hasSuffix \"x\" .Fields.s}}|{{.Fields.s | contains \"World\"}}", "true|true|false|true"},
    {"quote_cat", "{{quote .Fields.q 1 nil .Fields.temp}}|{{squote .Fields.list}}|{{cat \"a\" 1 nil .Fields.meta .Fields.gone}}|{{quote}}", "&#34;a\\&#34;b&lt;c&gt;&amp;d&#34; &#34;1&#34; &#34;68.25&#34;|&#39;[1 two 3.5 &lt;nil&gt;]&#39;|a 1 map[k:2 site:north]|"},
    {"indent", "{{indent 2 \"a\\nb\"}}|{{nindent 2 \"x\"}}", "  a\n  b|\n  x"},
    {"replace_plural", "{{replace \"o\" \"0\" .Fields.s}}|{{replace \"\" \"-\" \"h\xc3\xa9y\"}}|{{plural \"one\" \"many\" 1}}|{{plural \"one\" \"many\" 2}}|{{hello}}", "Hell0 W0rld|-h-\xc3\xa9-y-|one|many|Hello!"},
  };
  funcs_test::RunTable(cases);
}

TEST(FuncsStrings, RandomValuesHaveTheirLengthAndAlphabet) {
  // Patterns must match the whole output, so {40} also fixes the length. The randAscii row
  // measures the length inside the template, because escaping would lengthen characters such as <
  // in the output. Counts of zero and below give empty text, which leaves just the bar between the
  // two tags.
  const std::pair<const char*, const char*> cases[] = {
      {"{{randAlphaNum 40}}", "[A-Za-z0-9]{40}"},
      {"{{randAlpha 40}}", "[A-Za-z]{40}"},
      {"{{randNumeric 40}}", "[0-9]{40}"},
      {"{{len (randAscii 40)}}", "40"},
      {"{{randAlphaNum 0}}|{{randAlpha -3}}", "\\|"},
      {"{{uuidv4}}", "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"},
  };
  for (const auto& [tpl, pattern] : cases) {
    auto r = Render(tpl);
    ASSERT_TRUE(r.ok()) << tpl << ": " << r.error().text();
    EXPECT_TRUE(std::regex_match(*r, std::regex(pattern))) << tpl << " gave " << *r;
  }
  // Escaping may turn one character into an entity, but entities are printable ASCII too, so the
  // range check holds on the escaped text.
  auto ascii = Render("{{randAscii 200}}");
  ASSERT_TRUE(ascii.ok());
  for (char c : *ascii) EXPECT_TRUE(c >= 32 && c < 127) << static_cast<int>(c);
  // Two equal draws of 32 characters from 62 are too unlikely to matter, so equality here means a
  // repeated sequence.
  EXPECT_NE(*Render("{{randAlphaNum 32}}"), *Render("{{randAlphaNum 32}}"));
}

TEST(FuncsStrings, ShuffleKeepsTheRunes) {
  auto r = Render("{{shuffle \"héllo wörld\"}}");
  ASSERT_TRUE(r.ok());
  // A multiset counts repeats, so losing one of the three l's is noticed where a plain set would
  // miss it.
  std::multiset<std::string> want, got;
  for (auto s : {"h", "é", "l", "l", "o", " ", "w", "ö", "r", "l", "d"}) want.insert(s);
  for (size_t i = 0; i < r->size();) {
    // A lead byte of 0xC0 or more starts a two-byte character here, which is enough for é and ö;
    // the rest is ASCII. If shuffle moved bytes instead of characters, the pieces would not match
    // the wanted ones.
    const size_t n = (static_cast<unsigned char>((*r)[i]) >= 0xC0) ? 2 : 1;
    got.insert(r->substr(i, n));
    i += n;
  }
  EXPECT_EQ(got, want);
}

// The reference would build these strings; here they are refused before
// they exhaust memory.
TEST(FuncsStrings, HugeResultsFailInsteadOfGrowing) {
  // The first two results would take 300 MB and over 100 MB. In the third both arguments are
  // small, but an empty search text matches around every character: 4001 places times 5000 bytes
  // is about 20 MB, so the size of the result has to be limited, not just that of the inputs.
  for (const char* tpl : {"{{repeat 100000000 \"abc\"}}", "{{indent 100000000 \"x\"}}",
                          "{{replace \"\" (repeat 4000 \"x\") (repeat 5000 \"y\")}}"}) {
    auto r = Render(tpl);
    EXPECT_FALSE(r.ok()) << tpl;
  }
}

}  // namespace
