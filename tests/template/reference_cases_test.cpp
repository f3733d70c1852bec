// Every case row was rendered by the reference renderer when it was written;
// the engine must give the same bytes, or fail where the reference fails.
#include <gtest/gtest.h>

#include "case_data.h"
#include "service/template/bus/bus.h"

namespace {

using svc::template_::Template;
using svc::template_::TemplateRealData;

class ReferenceCases : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceCases, MatchReference) {
  auto cases = tw_test::LoadCases(std::string(TW_TEMPLATE_CASES) + "/" + GetParam() + ".jsonl");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + ": " + c.tmpl);
    svc::Result<std::string> r = svc::Error("input does not decode");
    if (c.mode == "realData") {
      if (auto m = tw_test::DecodeMessage(c.data)) r = TemplateRealData(c.name, c.tmpl, *m);
    } else {
      if (auto l = tw_test::DecodeReadings(c.data)) r = Template(c.name, c.tmpl, *l);
    }
    if (c.error) {
      EXPECT_FALSE(r.ok()) << "rendered: " << (r.ok() ? *r : "");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.expect);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, ReferenceCases,
                         ::testing::Values("language", "builtins", "printing", "escaping", "errors", "library",
                                           "examples"),
                         [](const auto& info) { return info.param; });

}  // namespace
