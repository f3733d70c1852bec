// Shared fixture of the function-library tests: one data message every
// table renders against, and a runner for tables of {name, template,
// expected output or nullopt for an error}. The expected bytes were
// recorded from the reference renderer with TZ=UTC and
// TW_FUNCS_TEST=set-by-test in the environment.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/model/data_message.h"
#include "service/template/bus/bus.h"

namespace funcs_test {

struct Case {
  const char* name;
  std::string tpl;
  std::optional<std::string> want;  // nullopt: rendering must fail
};

// Dates print in the local zone, so every test process runs in UTC.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("TW_FUNCS_TEST", "set-by-test", 1);
    // The functions' results, not the render budget, are under test here:
    // a loaded machine must not turn a slow key search into a time-out.
    svc::template_::Limits limits;
    limits.env_allow = {"TW_FUNCS_TEST"};
    limits.render_timeout = std::chrono::seconds(60);
    svc::template_::Configure(limits);
  }
};
inline ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// JSON numbers reach templates as float64, as they do from the bus.
inline svc::model::Any Floats(svc::model::Any v) {
  if (v.is_number()) return svc::model::Any(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (auto& x : v) x = Floats(x);
  }
  return v;
}

inline svc::model::AnyMap ObjectOf(const svc::model::Any& j) {
  std::map<std::string, svc::model::Any> m;
  for (const auto& [k, v] : j.items()) m[k] = Floats(v);
  return m;
}

inline const svc::model::DataMessage& Message() {
  static const svc::model::DataMessage m = [] {
    const auto j = svc::model::Any::parse(R"({
      "modelId": "boiler", "nodeId": "b-7", "uid": "plc-7", "time": 1718000000456,
      "fields": {"temp": 68.25, "n": 3, "big": 2500000, "alarm": false, "s": "Hello World",
                 "q": "a\"b<c>&d", "list": [1, "two", 3.5, null], "strs": ["b", "a", "c"],
                 "meta": {"site": "north", "k": 2}, "empty": "", "zero": 0, "gone": null,
                 "el": [], "em": {}, "uni": "héllo wörld"},
      "inputMap": {"line": 3, "shift": "B"}})");
    svc::model::DataMessage d;
    d.ModelID = j["modelId"];
    d.NodeID = j["nodeId"];
    d.Uid = j["uid"];
    d.Time = j["time"];
    d.Fields = ObjectOf(j["fields"]);
    d.InputMap = ObjectOf(j["inputMap"]);
    return d;
  }();
  return m;
}

// Renders tpl against a fresh copy of the message (functions such as `set`
// change the maps they are given).
inline svc::Result<std::string> Render(std::string_view tpl) {
  return svc::template_::TemplateRealData("gw", tpl, Message());
}

inline void RunTable(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Render(c.tpl);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.tpl << "\n" << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.tpl;
    } else {
      EXPECT_FALSE(r.ok()) << c.tpl << "\nrendered: " << *r;
    }
  }
}

}  // namespace funcs_test
