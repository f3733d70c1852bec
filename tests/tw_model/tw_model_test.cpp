/*
 * Decodes gateway JSON into records, then checks their fields, their %+v text and the JSON encoded
 * back from them. Decode fills its second argument and returns an error that tests true on
 * failure, while Encode returns a result that is dereferenced for its text. The password survives
 * decoding and encoding but prints blank.
 */
#include "tarnwick/model/gateway.h"

#include <gtest/gtest.h>

#include "service/tools/format.h"

namespace {

using svc::json::Decode;
using svc::json::Encode;
using tarnwick::model::Gateway;

TEST(GatewayJson, DecodeTable) {
  struct Case {
    const char* in;
    bool ok;
    int64_t qos;
    const char* message_type;
  };
  // Keys match without regard to case, but value types are strict: "1" and 1.0 are both refused
  // for the integer qos. A null settings leaves the defaults, while an array there is an error.
  const Case cases[] = {
      {R"({"settings":{"QOS":1}})", true, 1, ""},
      {R"({"settings":{"qos":"1"}})", false, 0, ""},
      {R"({"settings":{"qos":1.0}})", false, 0, ""},
      {R"({"settings":{"messageType":"RealData"}})", true, 0, "RealData"},
      {R"({"settings":null})", true, 0, ""},
      {R"({"settings":[]})", false, 0, ""},
      {R"({"settings":{"node":{}}})", false, 0, ""},
      {R"({"settings":{"node":[{"id":"n","uid":5}]}})", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    Gateway g;
    svc::Error err = Decode(c.in, g);
    EXPECT_EQ(!err, c.ok) << c.in << " " << err.text();
    if (c.ok) {
      EXPECT_EQ(g.Settings.Qos, c.qos) << c.in;
      EXPECT_EQ(g.Settings.MessageType, c.message_type) << c.in;
    }
  }
}

TEST(GatewayJson, PlatformListAndPrinter) {
  const char* list =
      R"([{"id":"g1","name":"gw","type":"mqttClient","extra":1,"settings":{"url":"broker:1883","password":"pw",)"
      R"("username":"u","node":[{"id":"n1","uid":"u1","custom":{"intervalTime":5}}]}}])";
  std::vector<Gateway> gws;
  ASSERT_FALSE(Decode(list, gws));
  ASSERT_EQ(gws.size(), 1u);
  const auto& s = gws[0].Settings;
  EXPECT_EQ(s.Url, "broker:1883");
  // Keys absent from the input leave their fields at zero.
  EXPECT_EQ(s.Qos, 0);
  EXPECT_EQ(s.Interval, 0);
  EXPECT_EQ(s.Timeout, 0);
  EXPECT_EQ(s.Password, "pw");
  ASSERT_EQ(s.Node.size(), 1u);
  EXPECT_EQ(s.Node[0].Uid, "u1");

  std::string printed = svc::Sprintf("查询mqtt网关数据,%+v", gws);
  EXPECT_EQ(printed.find("pw"), std::string::npos) << printed;
  // rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(printed.rfind(
                "查询mqtt网关数据,[{ID:g1 Name:gw Type:mqttClient Settings:{Qos:0 Interval:0 Timeout:0 ClientID: "
                "Url:broker:1883 Username:u Password: Topic: Template: MessageType: Node:[{ID:n1 Uid:u1 Name: ",
                0),
            0u)
      << printed;
  EXPECT_NE(printed.find("Custom:{IntervalTime:5 YPMC:}}]}}]"), std::string::npos) << printed;

  // The password is kept in the record and in its JSON form.
  EXPECT_NE(Encode(gws[0])->find(R"("password":"pw")"), std::string::npos);

  for (const char* empty : {"[]", "null"}) {
    // Starts with one element, so an empty result proves that Decode drops old content.
    std::vector<Gateway> none{Gateway{}};
    ASSERT_FALSE(Decode(empty, none));
    EXPECT_TRUE(none.empty());
  }
  // A lone object is refused, not taken as a list of one.
  std::vector<Gateway> bad;
  EXPECT_TRUE(Decode(R"({"id":"g1"})", bad));
}

TEST(MessageJson, Encode) {
  EXPECT_EQ(*Encode(tarnwick::model::Message{"向服务器发送数据成功"}), R"({"message":"向服务器发送数据成功"})");
}

}  // namespace
