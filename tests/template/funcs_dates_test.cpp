#include "tests/template/funcs_fixture.h"

namespace {

using funcs_test::Case;

TEST(FuncsDates, MatchReference) {
  const Case cases[] = {
    {"date_kinds", "{{date \"2006-01-02 15:04:05\" (div .Time 1000)}}|{{date \"Mon Jan _2 3:04PM MST\" 0}}|{{date \"2006\" .Fields.temp | len}}|{{date \"2006\" \"x\" | len}}|{{htmlDate 86400}}", "2024-06-10 06:13:20|Thu Jan  1 12:00AM UTC|4|4|1970-01-02"},
    {"layout_elements", "{{dateInZone \"Jan January Mon Monday MST 2006 06 01 1 02 2 _2 __2 002 15 03 3 04 4 05 5 PM pm -0700 -07:00 -07 Z07:00 .000 .999 ,000 Janx Monx\" (toDate \"2006-01-02 15:04:05.000\" \"2024-03-05 07:08:09.120\") \"UTC\"}}", "Mar March Tue Tuesday UTC 2024 24 03 3 05 5  5  65 065 07 07 7 08 8 09 9 AM am &#43;0000 &#43;00:00 &#43;00 Z .120 .12 ,120 Janx Monx"},
    {"zones", "{{dateInZone \"2006-01-02 15:04 MST -07:00\" 1718000000 \"America/New_York\"}}|{{date_in_zone \"15:04 MST\" 1718000000 \"Asia/Shanghai\"}}|{{dateInZone \"MST -0700\" 1234567890 \"Asia/Kathmandu\"}}|{{htmlDateInZone 1718000000 \"Asia/Tokyo\"}}|{{dateInZone \"Z07:00:00 -07:00:00\" 1234567890 \"Asia/Kolkata\"}}", "2024-06-10 02:13 EDT -04:00|14:13 CST|&#43;0545 &#43;0545|2024-06-10|&#43;05:30:00 &#43;05:30:00"},
    {"zone_rules_after_2037", "{{dateInZone \"2006-01-02T15:04:05Z07:00 MST\" 4102444800 \"America/New_York\"}}|{{dateInZone \"2006-01-02T15:04:05Z07:00 MST\" 4118000000 \"America/New_York\"}}", "2099-12-31T19:00:00-05:00 EST|2100-06-29T20:53:20-04:00 EDT"},
    {"unknown_zone_is_utc", "{{dateInZone \"15:04 MST\" 0 \"Bad/Zone\"}}|{{dateInZone \"MST\" 0 \"../etc/passwd\"}}|{{dateInZone \"MST\" 0 \"\"}}", "00:00 UTC|UTC|UTC"},
    {"to_date", "{{toDate \"2006-01-02\" \"2024-02-29\"}}|{{toDate \"2006-01-02\" \"2023-02-29\"}}|{{toDate \"January 2, 2006 3:04pm\" \"march 5, 2021 11:30pm\"}}|{{toDate \"2006-01-02 15:04 -0700\" \"2017-12-31 10:00 +0530\"}}|{{toDate \"2006-01-02 15:04 MST\" \"2017-12-31 10:00 PST\"}}|{{toDate \"2006-01-02T15:04:05Z07:00\" \"2017-12-31T10:00:00Z\"}}", "2024-02-29 00:00:00 &#43;0000 UTC|0001-01-01 00:00:00 &#43;0000 UTC|2021-03-05 23:30:00 &#43;0000 UTC|2017-12-31 10:00:00 &#43;0530 &#43;0530|2017-12-31 10:00:00 &#43;0000 PST|2017-12-31 10:00:00 &#43;0000 UTC"},
    {"to_date_fractions", "{{toDate \"2006-01-02 15:04:05\" \"2024-01-01 00:00:00.123456\"}}|{{date \".000000 .9 ,999\" (toDate \"2006-01-02 15:04:05.000\" \"2024-01-01 00:00:00.120\")}}|{{toDate \"2006-002\" \"2024-060\"}}|{{toDate \"06-01-02\" \"68-01-02\"}}|{{toDate \"06-01-02\" \"69-01-02\"}}", "2024-01-01 00:00:00.123456 &#43;0000 UTC|.120000 .1 ,12|2024-02-29 00:00:00 &#43;0000 UTC|2068-01-02 00:00:00 &#43;0000 UTC|1969-01-02 00:00:00 &#43;0000 UTC"},
    {"epoch_modify", "{{unixEpoch (toDate \"2006-01-02\" \"2024-06-10\")}}|{{dateModify \"-1.5h\" (toDate \"2006-01-02\" \"2024-06-10\")}}|{{date_modify \"1h2m3.5s\" (toDate \"2006-01-02\" \"2024-06-10\")}}|{{dateModify \"bad\" (toDate \"2006-01-02\" \"2024-06-10\")}}|{{dateModify \"1\xc2\xb5s\" (toDate \"2006\" \"2024\")}}", "1717977600|2024-06-09 22:30:00 &#43;0000 UTC|2024-06-10 01:02:03.5 &#43;0000 UTC|2024-06-10 00:00:00 &#43;0000 UTC|2024-01-01 00:00:00.000001 &#43;0000 UTC"},
    {"modify_needs_time", "{{dateModify \"1h\" \"2024\"}}", std::nullopt},
    {"epoch_needs_time", "{{unixEpoch 5}}", std::nullopt},
    {"now_and_ago", "{{typeOf now}}|{{ago now}}|{{now | date \"2006\" | len}}|{{ago \"x\"}}", "time.Time|0s|4|0s"},
    {"time_methods", "{{(toDate \"2006-01-02\" \"2024-06-10\").Unix}}|{{(toDate \"2006-01-02\" \"2024-06-10\").Format \"Jan 2\"}}|{{(toDate \"2006-01-02 15:04:05\" \"2024-06-10 06:13:20\").Hour}}", "1717977600|Jun 10|6"},
    {"durations", "{{duration \"3661\"}}|{{duration 60}}|{{durationRound \"25h\"}}|{{durationRound \"-49h\"}}|{{durationRound \"800000h\"}}", "1h1m1s|0s|1d|2d|91y"},
  };
  funcs_test::RunTable(cases);
}

}  // namespace
