#include "tests/template/funcs_fixture.h"

namespace {

using funcs_test::Case;
using funcs_test::Render;

TEST(FuncsConversions, MatchReference) {
  const Case cases[] = {
    {"int_conversions", "{{int .Fields.temp}}|{{int \"12\"}}|{{int \"0x1F\"}}|{{int \"010\"}}|{{int \"1.000\"}}|{{int \"1.5\"}}|{{int true}}|{{int nil}}|{{int \"abc\"}}|{{int64 .Time}}|{{int \"-0b11\"}}|{{int \"9223372036854775808\"}}", "68|12|31|8|1|0|1|0|0|1718000000456|-3|0"},
    {"number_text_edges", "{{atoi \"9223372036854775808\"}}|{{atoi \"-9223372036854775809\"}}|{{float64 \"+nan\"}}|{{float64 \"-Inf\"}}|{{int \"1__0\"}}|{{int \"0_7\"}}|{{add1 9223372036854775807}}|{{div -9223372036854775808 -1}}", "9223372036854775807|-9223372036854775808|0|-Inf|0|7|-9223372036854775808|-9223372036854775808"},
    {"float_conversions", "{{float64 \"1.5e3\"}}|{{float64 \"abc\"}}|{{float64 3}}|{{float64 \"1_000.5\"}}|{{float64 \"0x1p4\"}}|{{float64 \"1e400\"}}|{{float64 true}}|{{int 1e300}}", "1500|0|3|1000.5|16|0|1|-9223372036854775808"},
    {"conversion_types", "{{typeOf (int 1)}}|{{typeOf (int64 1)}}|{{typeOf (float64 1)}}|{{typeOf (atoi \"1\")}}|{{typeOf (toDecimal 1)}}", "int|int64|float64|int|int64"},
    {"atoi_decimal", "{{atoi \"12\"}}|{{atoi \"1.5\"}}|{{atoi \"+7\"}}|{{atoi \"0x10\"}}|{{toDecimal \"0777\"}}|{{toDecimal 777.0}}|{{toDecimal \"9\"}}", "12|0|7|0|511|511|0"},
    {"to_string", "{{toString .Fields.temp}}|{{toString .Fields.big}}|{{toString .Fields.list}}|{{toString nil}}|{{toStrings .Fields.list}}|{{toStrings \"x\"}}|{{toStrings nil}}|{{typeOf (toStrings nil)}}", "68.25|2.5e&#43;06|[1 two 3.5 &lt;nil&gt;]|&lt;nil&gt;|[1 two 3.5]|[x]|[]|[]string"},
    {"to_json", "{{toJson .Fields}}|{{toJson .}}|{{toJson nil}}|{{toJson (rest (list))}}|{{toJson 1e21}}|{{toJson 0.0000001}}", "{&#34;alarm&#34;:false,&#34;big&#34;:2500000,&#34;el&#34;:[],&#34;em&#34;:{},&#34;empty&#34;:&#34;&#34;,&#34;gone&#34;:null,&#34;list&#34;:[1,&#34;two&#34;,3.5,null],&#34;meta&#34;:{&#34;k&#34;:2,&#34;site&#34;:&#34;north&#34;},&#34;n&#34;:3,&#34;q&#34;:&#34;a\\&#34;b\\u003cc\\u003e\\u0026d&#34;,&#34;s&#34;:&#34;Hello World&#34;,&#34;strs&#34;:[&#34;b&#34;,&#34;a&#34;,&#34;c&#34;],&#34;temp&#34;:68.25,&#34;uni&#34;:&#34;h\xc3\xa9llo w\xc3\xb6rld&#34;,&#34;zero&#34;:0}|{&#34;modelId&#34;:&#34;boiler&#34;,&#34;nodeId&#34;:&#34;b-7&#34;,&#34;fields&#34;:{&#34;alarm&#34;:false,&#34;big&#34;:2500000,&#34;el&#34;:[],&#34;em&#34;:{},&#34;empty&#34;:&#34;&#34;,&#34;gone&#34;:null,&#34;list&#34;:[1,&#34;two&#34;,3.5,null],&#34;meta&#34;:{&#34;k&#34;:2,&#34;site&#34;:&#34;north&#34;},&#34;n&#34;:3,&#34;q&#34;:&#34;a\\&#34;b\\u003cc\\u003e\\u0026d&#34;,&#34;s&#34;:&#34;Hello World&#34;,&#34;strs&#34;:[&#34;b&#34;,&#34;a&#34;,&#34;c&#34;],&#34;temp&#34;:68.25,&#34;uni&#34;:&#34;h\xc3\xa9llo w\xc3\xb6rld&#34;,&#34;zero&#34;:0},&#34;uid&#34;:&#34;plc-7&#34;,&#34;time&#34;:1718000000456,&#34;inputMap&#34;:{&#34;line&#34;:3,&#34;shift&#34;:&#34;B&#34;}}|null|null|1e&#43;21|1e-7"},
    {"to_pretty_json", "{{toPrettyJson .Fields.meta}}|{{toPrettyJson (list 1 (list) (dict))}}|{{toPrettyJson \"x\"}}", "{\n  &#34;k&#34;: 2,\n  &#34;site&#34;: &#34;north&#34;\n}|[\n  1,\n  [],\n  {}\n]|&#34;x&#34;"},
    {"split_join", "{{split \",\" \"a,b\"}}|{{splitList \",\" \"a,,b\"}}|{{splitn \",\" 2 \"a,b,c\"}}|{{(split \",\" \"a,b\")._1}}|{{splitList \"\" \"h\xc3\xa9y\"}}|{{typeOf (split \",\" \"\")}}", "map[_0:a _1:b]|[a  b]|map[_0:a _1:b,c]|b|[h \xc3\xa9 y]|map[string]string"},
    {"join_sort", "{{join \",\" .Fields.strs}}|{{join \"-\" (list 1 nil 2.5)}}|{{join \",\" \"abc\"}}|{{sortAlpha (list \"b\" 10 \"a\" 9)}}|{{sortAlpha \"x\"}}|{{sortAlpha nil}}", "b,a,c|1-2.5|abc|[10 9 a b]|[x]|[&lt;nil&gt;]"},
    {"integer_arithmetic", "{{add 1 2.9 \"3\" true nil}}|{{add1 .Fields.temp}}|{{sub 10 3.9}}|{{mul 2 3 4}}|{{div -7 2}}|{{mod -7 3}}|{{max 1 \"9\" 3}}|{{biggest 2 5}}|{{min .Fields.temp 100}}|{{typeOf (add 1 2)}}", "7|69|7|24|-3|-1|9|5|68|int64"},
    {"float_arithmetic", "{{ceil 1.1}}|{{floor -1.5}}|{{round 2.345 2}}|{{round -2.5 0}}|{{round \"3.14159\" 3 0.3}}|{{typeOf (ceil 1)}}|{{ceil \"x\"}}", "2|-2|2.35|-3|3.142|float64|0"},
    {"divide_by_zero", "{{div .Fields.big 0}}", std::nullopt},
    {"modulo_by_zero", "{{mod 1 \"0\"}}", std::nullopt},
    {"sequences", "{{until 5}}|{{until -3}}|{{until 0}}|{{untilStep 1 10 3}}|{{untilStep 10 1 -4}}|{{untilStep 1 10 -1}}|{{typeOf (until 1)}}", "[0 1 2 3 4]|[0 -1 -2]|[]|[1 4 7]|[10 6 2]|[]|[]int"},
    {"defaults", "{{default \"d\" .Fields.empty}}|{{default \"d\" .Fields.nope}}|{{default 1 .Fields.zero}}|{{default \"d\" .Fields.el}}|{{default \"d\" .}}|{{default \"d\" .Fields.s}}|{{default \"d\"}}|{{default \"d\" false}}", "d|d|1|d|{boiler b-7 map[alarm:false big:2.5e&#43;06 el:[] em:map[] empty: gone:&lt;nil&gt; list:[1 two 3.5 &lt;nil&gt;] meta:map[k:2 site:north] n:3 q:a&#34;b&lt;c&gt;&amp;d s:Hello World strs:[b a c] temp:68.25 uni:h\xc3\xa9llo w\xc3\xb6rld zero:0] plc-7 1718000000456 map[line:3 shift:B]}|Hello World|d|d"},
    {"empty_coalesce", "{{empty .Fields.em}}|{{empty 0.0}}|{{empty \"0\"}}|{{empty .}}|{{empty .Fields.gone}}|{{coalesce .Fields.empty .Fields.zero \"z\"}}|{{coalesce nil}}|{{compact .Fields.list}}|{{ternary \"y\" \"n\" .Fields.alarm}}", "true|true|false|false|true|z||[1 two 3.5]|n"},
    {"ternary_needs_bool", "{{ternary 1 2 \"true\"}}", std::nullopt},
    {"fail", "{{fail \"boom\"}}", std::nullopt},
    {"types", "{{typeOf .Fields.temp}}|{{typeOf .Fields.list}}|{{typeOf .Fields.meta}}|{{typeOf .Fields.gone}}|{{typeOf .Time}}|{{typeOf .}}|{{typeOf 1}}", "float64|[]interface {}|map[string]interface {}|&lt;nil&gt;|int64|main.DataMessage|int"},
    {"type_tests", "{{typeIs \"float64\" .Fields.temp}}|{{typeIsLike \"float64\" .Fields.temp}}|{{typeIs \"int\" .Fields.temp}}|{{kindOf .Fields.list}}|{{kindOf .}}|{{kindIs \"map\" .Fields.meta}}|{{kindOf nil}}|{{kindOf 1}}", "true|true|false|slice|struct|true|invalid|int"},
    {"deep_equal_copy", "{{deepEqual .Fields.strs (list \"b\" \"a\" \"c\")}}|{{deepEqual 1 1.0}}|{{deepEqual (list) (rest (list))}}|{{$c := deepCopy .Fields.meta}}{{$_ := set $c \"x\" 1}}{{.Fields.meta}}|{{$c}}", "true|false|false|map[k:2 site:north]|map[k:2 site:north x:1]"},
    {"deep_copy_nil", "{{deepCopy nil}}", std::nullopt},
  };
  funcs_test::RunTable(cases);
}

// The reference would build lists of any length; here they stop at one
// million items (one such list fits the default render memory; two do not).
TEST(FuncsConversions, SequencesAreCapped) {
  for (const char* tpl : {"{{len (until 1000000)}}", "{{len (untilStep 0 -2000000 -2)}}"}) {
    auto full = Render(tpl);
    ASSERT_TRUE(full.ok()) << full.error().text();
    EXPECT_EQ(*full, "1000000");
  }
  for (const char* tpl : {"{{until 1000001}}", "{{untilStep 0 9223372036854775807 1}}",
                          "{{untilStep -10 9223372036854775807 9223372036854775807}}"}) {
    EXPECT_FALSE(Render(tpl).ok()) << tpl;
  }
}

}  // namespace
