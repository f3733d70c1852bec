// The API description document: its content, the filling of its template
// and the fallback to the unfilled text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarnwick/docs/docs.h"
#include "tarnwick/docs/internal/fill.h"

using nlohmann::json;
using tarnwick::docs::ReadDoc;
using tarnwick::docs::swaggerInfo;

// Parses the text ReadDoc returns and compares it with the expected API description, then gives
// ReadDoc and ReadDocFrom altered values to pin how the template is filled. Searches in the raw
// text fix the exact encoding, while comparisons on the parsed JSON fix the meaning. Tests that
// need other values change a copy of SwaggerInfo or build their own, so the shared object stays as
// it is and the order of the tests does not matter.
TEST(Doc, ServiceDocumentIsValidAndComplete) {
  std::string text = ReadDoc();
  // With exceptions off, invalid JSON gives a discarded value instead of a throw, so the assertion
  // can stop the test and print the text.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(doc.is_discarded()) << text;

  // doc is not const, so looking up a missing key inserts null, which then fails the comparison.
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["basePath"], "/gateway/mqttclient");
  EXPECT_EQ(doc["schemes"], json::array());
  EXPECT_EQ(doc["host"], "");
  EXPECT_EQ(doc["info"]["version"], "");
  EXPECT_EQ(doc["info"]["title"], "MQTT客户端服务");
  EXPECT_EQ(doc["info"]["description"], "MQTT客户端服务接口文档");
  EXPECT_EQ(doc["info"]["contact"], json::object());
  EXPECT_EQ(doc["info"]["license"], json::object());

  // Exactly the two operations, relative to the base path.
  ASSERT_EQ(doc["paths"].size(), 2u);
  // The number of paths has to be asserted before this lookup, because indexing a missing path
  // would add it. Through the const reference nothing is inserted, and each key read from it must
  // exist.
  const json& debug = doc["paths"]["/debug"]["post"];
  EXPECT_EQ(debug["summary"], "根据id测试接口");
  EXPECT_EQ(debug["operationId"], "get-string");
  EXPECT_EQ(debug["tags"], json::array({"MqttClient"}));
  EXPECT_EQ(debug["consumes"], json::array({"application/json"}));
  EXPECT_EQ(debug["produces"], json::array({"application/json"}));
  EXPECT_EQ(debug["security"], json::parse(R"([{"ApiKeyAuth":[]}])"));
  ASSERT_EQ(debug["parameters"].size(), 1u);
  // Comparing parsed values ignores key order and white space, so the raw string may be laid out
  // freely.
  EXPECT_EQ(debug["parameters"][0],
            json::parse(R"({"description":"网关配置","name":"gw","in":"body","required":true,
                            "schema":{"$ref":"#/definitions/model.Gateway"}})"));
  EXPECT_EQ(debug["responses"]["200"]["schema"]["$ref"], "#/definitions/model.Global");
  const json& reload = doc["paths"]["/reload"]["put"];
  EXPECT_EQ(reload["summary"], "重载配置");
  EXPECT_EQ(reload["security"], json::parse(R"([{"ApiKeyAuth":[]}])"));
  EXPECT_EQ(reload["responses"]["200"]["description"], "OK");
  EXPECT_EQ(reload["responses"]["200"]["schema"]["$ref"], "#/definitions/model.Message");

  // Every reference resolves to a definition.
  const json& defs = doc["definitions"];
  // The names are listed by hand: a new reference in the document is checked here only once its
  // name is added.
  for (const char* ref : {"model.Gateway", "model.Global", "model.Message", "model.Settings"}) {
    EXPECT_TRUE(defs.contains(ref)) << ref;
  }
  EXPECT_EQ(defs["model.Gateway"]["properties"]["settings"]["$ref"], "#/definitions/model.Settings");
  EXPECT_EQ(defs["model.Global"]["additionalProperties"], true);
  EXPECT_EQ(defs["model.Message"]["properties"]["message"]["type"], "string");
  const json& settings = defs["model.Settings"]["properties"];
  std::vector<std::string> keys;
  // A json object iterates in sorted key order, so the expected list is alphabetical whatever
  // order the document uses.
  for (auto it = settings.begin(); it != settings.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clientid", "interval", "messageType", "node", "password", "qos",
                                            "template", "timeout", "topic", "url", "username"}));
  EXPECT_EQ(settings["interval"]["type"], "integer");
  EXPECT_EQ(settings["node"]["items"]["type"], "object");
  EXPECT_EQ(doc["securityDefinitions"]["ApiKeyAuth"],
            json::parse(R"({"type":"apiKey","name":"Authorization","in":"header"})"));
}

TEST(Doc, FilledValues) {
  swaggerInfo info = tarnwick::docs::SwaggerInfo;
  info.Description = "line one\nline two\n";
  info.Schemes = {"http", "a<b>&c"};
  info.Version = "1.2";
  info.Host = "127.0.0.1:9000";
  std::string text = ReadDoc(info);

  // The line feed becomes backslash and n, so the document stays valid.
  EXPECT_NE(text.find(R"("description": "line one\nline two\n")"), std::string::npos) << text;
  // marshal writes compact JSON in the service's encoding.
  EXPECT_NE(text.find(R"("schemes": ["http","a\u003cb\u003e\u0026c"],)"), std::string::npos) << text;

  json doc = json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << text;
  EXPECT_EQ(doc["info"]["description"], "line one\nline two\n");
  EXPECT_EQ(doc["schemes"], json::array({"http", "a<b>&c"}));
  EXPECT_EQ(doc["info"]["version"], "1.2");
  EXPECT_EQ(doc["host"], "127.0.0.1:9000");
}

TEST(Doc, TemplateFilling) {
  // Short, distinct values show which field landed where; the empty Schemes makes marshal give []
  // rather than null.
  swaggerInfo info{.Version = "v", .Host = "h", .BasePath = "/b", .Schemes = {}, .Title = "t", .Description = "d"};
  struct Case {
    const char* name;
    const char* tmpl;
    const char* want;  // the template itself when it cannot be filled
  };
  // Spaces inside the braces do not matter, and marshal adds the quotes that a plain text field
  // lacks. One bad action leaves the whole template unfilled: in "{{.Version}} {{.Nope}}" the
  // valid first action stays too, so the result is never half filled.
  const Case cases[] = {
      {"fields", "{{.Version}}|{{ .Host }}|{{.BasePath}}|{{.Title}}|{{.Description}}", "v|h|/b|t|d"},
      {"marshal list", "{{marshal .Schemes}}", "[]"},
      {"marshal text", "{{ marshal .Title }}", "\"t\""},
      {"no actions", "plain {text}", "plain {text}"},
      {"unknown field", "{{.Version}} {{.Nope}}", "{{.Version}} {{.Nope}}"},
      {"list without marshal", "{{.Schemes}}", "{{.Schemes}}"},
      {"unknown function", "{{json .Title}}", "{{json .Title}}"},
      {"unclosed action", "{{.Version}} {{.Host", "{{.Version}} {{.Host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarnwick::docs::internal::ReadDocFrom(c.tmpl, info), c.want) << c.name;
  }
}

TEST(Doc, FilledValuesAreNotReparsed) {
  // A value that looks like an action is inserted as it is.
  swaggerInfo info = tarnwick::docs::SwaggerInfo;
  // A second pass over the output would replace the inserted action with Host; even an empty Host
  // would show, as [].
  info.Title = "{{.Host}}";
  EXPECT_EQ(tarnwick::docs::internal::ReadDocFrom("[{{.Title}}]", info), "[{{.Host}}]");
}
