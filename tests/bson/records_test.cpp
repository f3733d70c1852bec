// The document forms of the platform records: decoding documents written
// by libbson, BSON round trips and the JSON form.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include "service/model/mongo.h"

namespace {

namespace b = svc::bson;
namespace m = svc::model;

// The bytes are copied because bson_destroy frees the buffer that bson_get_data points into. Text
// that fails to parse records a failure and gives an empty vector.
std::vector<uint8_t> Bytes(const char* json) {
  bson_error_t err;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
  EXPECT_NE(doc, nullptr) << err.message;
  if (!doc) return {};
  std::vector<uint8_t> out(bson_get_data(doc), bson_get_data(doc) + doc->len);
  bson_destroy(doc);
  return out;
}

// Encodes r, decodes the bytes again, and compares the JSON forms.
template <class T>
void RoundTrip(const T& r, const char* name) {
  // The comparison goes through JSON text, so a number that comes back as int64 where int32 was
  // stored would look the same. Checks on the exact kind belong in the tests themselves.
  auto bytes = b::Encode(m::ToDocument(r));
  T back;
  // FromBSON returns an error that is false on success. ASSERT leaves just this helper, so the
  // calling test goes on with its next record.
  ASSERT_FALSE(m::FromBSON(bytes, back)) << name;
  EXPECT_EQ(*m::ToJSON(back), *m::ToJSON(r)) << name;
}

// The document mixes kinds on purpose: timeoutTime is a date, connectTime null and createTime
// text. Its "unknown" key matches no field and must not make decoding fail.
const char* kNode = R"({
  "_id": {"$oid": "5f1a2b3c4d5e6f7081920a1b"}, "name": "pump", "uid": "u1",
  "model": {"$oid": "5f1a2b3c4d5e6f7081920a1c"},
  "parent": [{"$oid": "5f1a2b3c4d5e6f7081920a1d"}], "department": [],
  "device": {"driver": "modbus", "tags": [{"id": "t1", "value": 1.5, "logic": {"a": 1}, "rules": {"high": 90},
             "mapping": {"k": "v"}}], "commands": [{"id": "c1", "name": "start"}],
             "settings": {"network": {"timeout": 3, "interval": 1.5}}},
  "custom": {"intervalTime": 30, "YPMC": "x"},
  "models": [{"_id": {"$oid": "5f1a2b3c4d5e6f7081920a1c"}, "name": "m", "relations": {"child": [], "parent": []},
              "warning": {"restrainWarning": true, "rules": [{"id": "r1", "interval": 5, "delay": 1.5,
              "extraTags": [{"id": "e", "name": "n"}]}]}}],
  "child": [{"$oid": "5f1a2b3c4d5e6f7081920a1e"}], "hasChild": true,
  "computed": {"auto": true, "tags": [], "extraTags": [{"key": "k", "value": "v"}]},
  "offlined": false, "timeoutTime": {"$date": {"$numberLong": "1700000000000"}}, "connectTime": null,
  "createTime": "2023-01-01", "status": "on", "type": "device", "unknown": 1})";

}  // namespace

TEST(Records, NodeDocumentDecodesAndWritesJSONInFieldOrder) {
  m::NodeMongo n;
  ASSERT_FALSE(m::FromBSON(Bytes(kNode), n));
  EXPECT_EQ(n.ID.Hex(), "5f1a2b3c4d5e6f7081920a1b");
  EXPECT_EQ(n.Model.Hex(), "5f1a2b3c4d5e6f7081920a1c");
  ASSERT_EQ(n.Models.size(), 1u);
  // The embedded model carries the same identifier as the node's own model reference.
  EXPECT_EQ(n.Models[0].ID, n.Model);
  // Interval keeps the stored value with its kind, here int32 5, whereas IntervalTime below is
  // converted to a plain number.
  EXPECT_EQ(n.Models[0].Warning.RuleMongo.at(0).Interval, b::Value(int32_t{5}));
  EXPECT_EQ(n.Custom.IntervalTime, 30);
  EXPECT_EQ(n.Device.Settings.Network.Interval, 1.5);
  EXPECT_EQ(n.TimeoutTime, b::Value(b::DateTime{1700000000000}));
  auto json = m::ToJSON(n);
  ASSERT_TRUE(json.ok()) << json.error().text();
  // Calling rfind with position 0 can match at the start alone, which makes this a prefix test.
  // Keys follow the record's field order, not the sorted order of M.
  EXPECT_EQ(json->rfind(R"({"id":"5f1a2b3c4d5e6f7081920a1b","name":"pump","uid":"u1","model":"5f1a2b3c4d5e6f7081920a1c",)"
                        R"("parent":["5f1a2b3c4d5e6f7081920a1d"],"department":[],"device":{"driver":"modbus",)",
                        0),
            0u)
      << *json;
  // The closing brace right after "type" shows that the unknown key is not written at the end.
  // Whole seconds still get three digits, as in 20.000Z.
  EXPECT_NE(json->find(R"("timeoutTime":"2023-11-14T22:13:20.000Z","connectTime":null,"createTime":"2023-01-01",)"
                       R"("status":"on","type":"device"})"),
            std::string::npos)
      << *json;
  // An embedded record is stored under "_id" as well and also comes out as "id".
  EXPECT_NE(json->find(R"("models":[{"id":"5f1a2b3c4d5e6f7081920a1c","name":"m",)"), std::string::npos) << *json;
  RoundTrip(n, "node");
}

// Numbers may change kind if nothing is lost, so 30.0 fits intervalTime while 30.5 and the text
// "30" are refused. Identifiers must be real ObjectIDs, alone or in a list, and a matching text is
// not converted. Absent fields are no error.
TEST(Records, KindsAndIdentifierKeys) {
  struct Case {
    const char* name;
    const char* doc;
    bool ok;
  } cases[] = {
      {"only id and uid", R"({"_id": {"$oid": "5f1a2b3c4d5e6f7081920a1b"}, "uid": "u"})", true},
      {"intervalTime as text", R"({"custom": {"intervalTime": "30"}})", false},
      {"intervalTime as whole double", R"({"custom": {"intervalTime": 30.0}})", true},
      {"intervalTime with a fraction", R"({"custom": {"intervalTime": 30.5}})", false},
      {"child as text", R"({"child": ["5f1a2b3c4d5e6f7081920a1b"]})", false},
      {"model as text", R"({"model": "5f1a2b3c4d5e6f7081920a1b"})", false},
      {"tag rules not a document", R"({"device": {"tags": [{"rules": [1]}]}})", false},
      {"device not a document", R"({"device": 1})", false},
      {"key case differs", R"({"NAME": "n"})", true},
  };
  for (const auto& c : cases) {
    m::NodeMongo n;
    auto e = m::FromBSON(Bytes(c.doc), n);
    // An error tests true, so !e means that decoding succeeded.
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.text();
  }
  // "id" instead of "_id" leaves the identifier empty.
  m::NodeMongo n;
  // Key matching ignores case, so "NAME" fills Name, but "id" is a different key from "_id".
  ASSERT_FALSE(m::FromBSON(Bytes(R"({"id": {"$oid": "5f1a2b3c4d5e6f7081920a1b"}, "NAME": "n"})"), n));
  EXPECT_EQ(n.ID, b::ObjectID{});
  EXPECT_EQ(n.Name, "n");
  // The identifier of an embedded rule extra tag is text under "id".
  m::RuleMongo r;
  // Rules and their extra tags use a plain "id" key with text, unlike the records that are stored
  // under "_id".
  ASSERT_FALSE(m::FromBSON(Bytes(R"({"id": "r", "extraTags": [{"id": "e1", "name": "n"}]})"), r));
  EXPECT_EQ(r.ExtraTags.at(0).ID, "e1");
}

// The records are filled by position, so reordering or inserting a field in one of them means
// changing its initializer here too.
TEST(Records, EveryRecordRoundTrips) {
  b::ObjectID id = *b::ObjectID::FromHex("5f1a2b3c4d5e6f7081920a1b");
  // The list holds a document next to text, so its elements need not share a kind.
  m::EventMongo ev{id, "e", "o", {{"model", "m1"}}, "t", {b::M{{"x", 1.0}}, "h"}, true};
  m::EventHandlerMongo eh{id, "h", id, {{"k", int64_t{2}}}, "mail"};
  m::RoleMongo role{id, "admin", {id, id}, {"read", "write"}, "d"};
  m::UserMongo user{id, "u", {id}, {id}, "open", "123"};
  m::SettingMongo setting{id, "s", {{"audio", "a"}}, {{"port", int32_t{25}}}, {{"appid", "x"}}, "p", true};
  // The variable's value is itself an array of mixed kinds, which must survive as one value.
  m::SystemVariableMongo var{id, "v", "uid", b::A{1.0, "x"}};
  RoundTrip(ev, "event");
  RoundTrip(eh, "event handler");
  RoundTrip(role, "role");
  RoundTrip(user, "user");
  RoundTrip(setting, "setting");
  RoundTrip(var, "system variable");
  // Both copies of the repeated user identifier are kept, in order, so the list is not treated as
  // a set.
  EXPECT_EQ(*m::ToJSON(role),
            R"({"id":"5f1a2b3c4d5e6f7081920a1b","name":"admin","users":["5f1a2b3c4d5e6f7081920a1b",)"
            R"("5f1a2b3c4d5e6f7081920a1b"],"permission":["read","write"],"description":"d"})");
  // The stored document keys the identifier "_id".
  EXPECT_EQ(m::ToDocument(user).front().first, "_id");
}
