/*
 * Checks how the entity structs map to and from JSON, using Decode to fill a struct and Encode to
 * write it back. Decode returns an error that tests true on failure, so ASSERT_FALSE means the
 * text was accepted. Encoded results are compared as exact text, which makes key order, number
 * format and escaping part of what is checked: reordering or renaming a field breaks these tests.
 */
#include "service/model/entity.h"

#include <gtest/gtest.h>

namespace {

using svc::json::Decode;
using svc::json::Encode;
using namespace svc::model;

TEST(NodeJson, OnlyIdAndUidLeaveTheRestEmpty) {
  Node n;
  // The key "unknown" matches no field and must be skipped without an error.
  ASSERT_FALSE(Decode(R"({"id":"n1","uid":"u1","unknown":{"x":1}})", n));
  EXPECT_EQ(n.ID, "n1");
  EXPECT_EQ(n.Uid, "u1");
  EXPECT_TRUE(n.Name.empty());
  EXPECT_TRUE(n.Device.Tags.empty());
  EXPECT_EQ(n.Custom.IntervalTime, 0);
  // All seventeen keys are written, empty ones included, in declared order.
  EXPECT_EQ(*Encode(n),
            R"({"id":"n1","uid":"u1","name":"","model":"",)"
            R"("computed":{"auto":false,"tags":[],"extraTags":[]},)"
            R"("device":{"driver":"","tags":[],"commands":[],"settings":{"network":{"timeout":0,"interval":0}}},)"
            R"("department":[],"parent":[],"child":[],"warning":{"restrainWarning":false,"rules":[]},)"
            R"("offlined":false,"timeoutTime":"","connectTime":"","createTime":"","status":"","type":"",)"
            R"("custom":{"intervalTime":0,"YPMC":""}})");
}

// Each text holds one value of the wrong kind, often deep inside, and that alone must fail the
// decode. Only the returned error is checked, so n can be reused between calls.
TEST(EntityJson, WrongKindsFailTheDocument) {
  Node n;
  Model m;
  Setting s;
  EXPECT_TRUE(Decode(R"({"custom":{"intervalTime":"5"}})", n));
  // A number is not turned into text, just as the "5" above is not turned into a number.
  EXPECT_TRUE(Decode(R"({"timeoutTime":1600000000})", n));
  EXPECT_TRUE(Decode(R"({"device":{"tags":[{"rules":{"hi":"x"}}]}})", n));
  EXPECT_TRUE(Decode(R"({"device":{"settings":{"network":{"timeout":"3"}}}})", n));
  EXPECT_TRUE(Decode(R"({"warning":{"rules":[{"extraTags":{}}]}})", m));
  // The port takes whole numbers only: 25.5 fails here, while 25 passes in the round trip below.
  EXPECT_TRUE(Decode(R"({"email":{"port":25.5}})", s));
}

// A snapshot with every kind of field decodes and encodes back to itself.
TEST(EntityJson, RoundTrips) {
  const std::string model =
      R"({"id":"m1","name":"pump","computed":{"auto":true,"tags":[],"extraTags":[{"key":"k","value":"v"}]},)"
      R"("device":{"driver":"modbus","tags":[{"id":"t1","dataType":"number","type":"","value":1.5,"name":"T",)"
      R"("policy":"","groupname":"g","unit":"C","logic":{"max":10,"on":true},"formulaLogic":"","statsMethod":"",)"
      R"("statsTag":"","statsInterval":"","rules":{"hi":80,"lo":-1e-7}}],"commands":[{"id":"c1","name":"start"}],)"
      R"("settings":{"network":{"timeout":3,"interval":0.5}}},)"
      R"("warning":{"restrainWarning":true,"rules":[{"id":"r1","level":"1","type":"t","description":"a\u003cb",)"
      R"("logic":null,"formulaLogic":"","interval":60,"disable":false,"handle":true,"alert":true,)"
      R"("extraTags":[{"id":"e","name":"n"}],"delay":0,"deadZone":0.1,"once":false}]},)"
      R"("relations":{"child":["a"],"parent":[]}})";
  Model m;
  ASSERT_FALSE(Decode(model, m));
  EXPECT_EQ(*Encode(m), model);

  const std::string setting =
      R"({"id":"s","name":"sys","warning":{"audio":"a.mp3","warningkind":[{"id":"k","name":"K","alert":true,)"
      R"("handle":false}]},"email":{"host":"mail","port":25,"from":"f","to":["x","y"],"password":"p"},)"
      R"("wechat":{"appid":"w","secret":"s"},"propTag":"","onlineCheck":true})";
  Setting s;
  ASSERT_FALSE(Decode(setting, s));
  EXPECT_EQ(*Encode(s), setting);

  // The handlers mix a number, a string and null, so the list must keep elements of any kind in
  // their order.
  const std::string event =
      R"({"id":"e1","name":"","owner":"o","settings":{"model":"m1"},"type":"t","handlers":[1,"h",null],)"
      R"("invalid":false})";
  Event e;
  ASSERT_FALSE(Decode(event, e));
  EXPECT_EQ(*Encode(e), event);
  // The 1 is held as floating point after decoding, yet the comparison above requires it to be
  // written as 1, not 1.0.
  EXPECT_TRUE(e.Handlers[0].is_number_float());

  for (const std::string& text :
       {std::string(R"({"id":"h","handlerName":"n","event":"e1","settings":null,"type":"mail"})")}) {
    EventHandler h;
    ASSERT_FALSE(Decode(text, h));
    EXPECT_EQ(*Encode(h), text);
  }
  // The empty description must be written back as a key rather than dropped.
  const std::string role = R"({"id":"r","name":"admin","users":["u"],"permission":["p"],"description":""})";
  Role r;
  ASSERT_FALSE(Decode(role, r));
  EXPECT_EQ(*Encode(r), role);
  const std::string user = R"({"id":"u","name":"n","department":[],"roles":["r"],"openid":"o","phone":"1"})";
  User u;
  ASSERT_FALSE(Decode(user, u));
  EXPECT_EQ(*Encode(u), user);
  // The value is free-form: the nested object and its array must survive unchanged.
  const std::string var = R"({"id":"v","name":"n","uid":"x","value":{"a":[1,2]}})";
  SystemVariable v;
  ASSERT_FALSE(Decode(var, v));
  EXPECT_EQ(*Encode(v), var);
}

}  // namespace
