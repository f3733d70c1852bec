/*
 * Renders templates that parse, increment and compare semantic versions, and hands all rows to the
 * shared table runner. Rows with std::nullopt in place of the expected text hold malformed
 * versions, malformed constraints or a method call that does not resolve.
 */
#include "tests/template/funcs_fixture.h"

namespace {

using funcs_test::Case;

TEST(FuncsVersions, MatchReference) {
  // Missing parts count as zero when a version is printed, so v1.2 gives 1.2.0, while Original
  // keeps the text as given. In constraints a missing part widens the range: >1.2 refuses 1.2.9
  // and accepts 1.3.0. A caret holds the first nonzero part, so ^0.2.3 accepts 0.2.9 but ^0.0.3
  // refuses 0.0.4. Prereleases match only if the constraint names one: >=1.0 refuses 1.1.0-rc1,
  // >=1.0.0-0 accepts it. IncPatch on 1.2.3-x only drops the prerelease and gives 1.2.3.
  const Case cases[] = {
    {"parse", "{{semver \"v1.2-rc.1+b\"}}|{{(semver \"1.2.3\").Major}}|{{(semver \"v2.0.0-rc.1\").Prerelease}}|{{(semver \"1.2.3-a+b\").Metadata}}|{{(semver \"v1.2\").Original}}|{{typeOf (semver \"1.0.0\")}}|{{kindOf (semver \"1.0.0\")}}|{{typeOf (semver \"1.0.0\").Major}}", "1.2.0-rc.1&#43;b|1|rc.1|b|v1.2|*semver.Version|ptr|uint64"},
    {"methods", "{{(semver \"1.2.3\").IncMinor}}|{{(semver \"v1.2.3-x\").IncPatch}}|{{(semver \"1.2.3\").LessThan (semver \"1.3.0\")}}|{{(semver \"1.2.3\").Compare (semver \"1.0.0\")}}|{{(semver \"1.0.0-alpha.10\").GreaterThan (semver \"1.0.0-alpha.9\")}}|{{toJson (semver \"1.2\")}}", "1.3.0|1.2.3|true|1|true|&#34;1.2.0&#34;"},
    {"compare_basic", "{{semverCompare \">=1.2.0\" \"1.3.0\"}}|{{semverCompare \"<1.0\" \"1.0.0\"}}|{{semverCompare \"=1.2.3\" \"1.2.3+meta\"}}|{{semverCompare \"!=1.2.3\" \"1.2.3\"}}|{{semverCompare \"1.2.3 - 1.4.5\" \"1.4.0\"}}|{{semverCompare \">= 1.2, < 3.0.0 || >= 4.2.3\" \"4.5.0\"}}", "true|false|true|false|true|true"},
    {"compare_wildcards", "{{semverCompare \"2.x\" \"2.9.1\"}}|{{semverCompare \"1.2.x\" \"1.2.77\"}}|{{semverCompare \"*\" \"0.0.1\"}}|{{semverCompare \"!=1.x\" \"1.5.0\"}}|{{semverCompare \">1.2\" \"1.3.0\"}}|{{semverCompare \">1.2\" \"1.2.9\"}}|{{semverCompare \"<=1.2\" \"1.2.9\"}}", "true|true|true|false|true|false|true"},
    {"compare_tilde_caret", "{{semverCompare \"^0.2.3\" \"0.2.9\"}}|{{semverCompare \"^0.0.3\" \"0.0.4\"}}|{{semverCompare \"^1.2\" \"1.9.0\"}}|{{semverCompare \"~1.2\" \"1.2.9\"}}|{{semverCompare \"~1.2.3\" \"1.3.0\"}}|{{semverCompare \"~0\" \"0.9.1\"}}|{{semverCompare \"~>2.1\" \"2.1.7\"}}", "true|false|true|true|false|true|true"},
    {"compare_prerelease", "{{semverCompare \"^1.2.3-beta\" \"1.2.3-beta.2\"}}|{{semverCompare \">=1.0\" \"1.1.0-rc1\"}}|{{semverCompare \">=1.0.0-0\" \"1.1.0-rc1\"}}", "true|false|true"},
    {"bad_version", "{{semver \"bad\"}}", std::nullopt},
    {"leading_zero", "{{semver \"1.2.3-01\"}}", std::nullopt},
    {"bad_constraint", "{{semverCompare \"bad\" \"1.0.0\"}}", std::nullopt},
    {"bad_version_in_compare", "{{semverCompare \"1.0\" \"x\"}}", std::nullopt},
    {"empty_constraint", "{{semverCompare \"\" \"1.0.0\"}}", std::nullopt},
    {"value_has_no_pointer_methods", "{{(semver \"v1.2.3-x\").IncPatch.Original}}", std::nullopt},
  };
  funcs_test::RunTable(cases);
}

}  // namespace
