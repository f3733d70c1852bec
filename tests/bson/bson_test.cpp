// The document model against libbson's own encoder, and the "_id"
// conversions over it.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include "service/bson/bson.h"
#include "service/restful_api/convert.h"

namespace {

namespace b = svc::bson;
using b::A;
using b::D;
using b::M;
using b::ObjectID;
using svc::restful_api::ConvertKeyID;
using svc::restful_api::ConvertPrimitiveAToID;

// The optional is dereferenced unchecked, so hex must be a valid identifier of 24 hex digits.
ObjectID Oid(const char* hex) { return *ObjectID::FromHex(hex); }

// A failed conversion is recorded without stopping the test, and the caller then compares against
// empty text.
std::string Json(const b::Value& v) {
  auto j = b::ToJSON(v);
  EXPECT_TRUE(j.ok()) << j.error().text();
  return j.ok() ? *j : "";
}

// The length -1 makes libbson measure the text itself. The decoded result is read after
// bson_destroy, so Decode must not leave references into libbson's buffer.
M FromJson(const char* json) {
  bson_error_t err;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
  EXPECT_NE(doc, nullptr) << err.message;
  auto m = b::Decode(bson_get_data(doc), doc->len);
  bson_destroy(doc);
  EXPECT_TRUE(m.ok()) << m.error().text();
  return m.ok() ? *m : M{};
}

}  // namespace

// Libbson types a bare 1 as int32 and $numberLong as int64, so the comparisons check the kind of
// each number as well as its amount.
TEST(Bson, DecodesWhatLibbsonWritesAndRoundTrips) {
  M m = FromJson(R"({"_id": {"$oid": "5f1a2b3c4d5e6f7081920a1b"}, "n": 1, "big": {"$numberLong": "9007199254740993"},
                     "f": 1.5, "s": "a<b>&", "t": true, "z": null, "at": {"$date": {"$numberLong": "1700000000123"}},
                     "tags": [{"id": "t1", "v": 2}, [1, "x"]], "doc": {"k": "v"}})");
  EXPECT_EQ(m["_id"], b::Value(Oid("5f1a2b3c4d5e6f7081920a1b")));
  EXPECT_EQ(m["n"], b::Value(int32_t{1}));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show here.
  EXPECT_EQ(m["big"], b::Value(int64_t{9007199254740993}));
  EXPECT_EQ(m["at"], b::Value(b::DateTime{1700000000123}));
  EXPECT_TRUE(m["doc"].Is<M>());
  EXPECT_EQ(Json(m),
            R"({"_id":"5f1a2b3c4d5e6f7081920a1b","at":"2023-11-14T22:13:20.123Z","big":9007199254740993,)"
            R"("doc":{"k":"v"},"f":1.5,"n":1,"s":"a\u003cb\u003e\u0026","t":true,)"
            R"("tags":[{"id":"t1","v":2},[1,"x"]],"z":null})");
  auto bytes = b::Encode(m);
  auto back = b::Decode(bytes.data(), bytes.size());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);

  // The ordered form keeps the store's order.
  auto ordered = b::DecodeOrdered(bytes.data(), bytes.size());
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->front().first, "_id");

  // Malformed bytes and identifiers are refused.
  bytes[4] = 0x20;  // no such element type
  // A BSON document opens with a four-byte length, so index 4 holds the type byte of the first
  // element.
  EXPECT_FALSE(b::Decode(bytes.data(), bytes.size()).ok());
  // Three bytes cannot even hold the length prefix.
  EXPECT_FALSE(b::Decode(bytes.data(), 3).ok());
  // The cases are empty text, 23 digits, 24 characters ending in a non-hex "g", and 25 digits.
  for (const char* bad : {"", "5f1a2b3c4d5e6f7081920a1", "5f1a2b3c4d5e6f7081920a1g", "5f1a2b3c4d5e6f7081920a1b0"}) {
    EXPECT_FALSE(ObjectID::FromHex(bad).has_value()) << bad;
  }
  EXPECT_EQ(Oid("5F1A2B3C4D5E6F7081920A1B").Hex(), "5f1a2b3c4d5e6f7081920a1b");
}

// The kind of "_id" decides the outcome. An ObjectID is renamed to "id" at any depth, a document
// is merged into its parent at the top level alone, and text stays. In the overwrite case the
// inner count 1 replaces the outer 3.
TEST(ConvertKeyID, Table) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"group key lifted", R"({"_id": {"type": "a", "model": "m"}, "count": 3})",
       R"({"count":3,"model":"m","type":"a"})"},
      {"identifiers renamed at every depth",
       R"({"_id": {"$oid": "5f1a2b3c4d5e6f7081920a1b"}, "tags": [{"_id": {"$oid": "5f1a2b3c4d5e6f7081920a1c"}, "n": 1}]})",
       R"({"id":"5f1a2b3c4d5e6f7081920a1b","tags":[{"id":"5f1a2b3c4d5e6f7081920a1c","n":1}]})"},
      {"other identifier keys stay", R"({"parent": {"$oid": "5f1a2b3c4d5e6f7081920a1b"}})",
       R"({"parent":"5f1a2b3c4d5e6f7081920a1b"})"},
      {"arrays of identifiers stay",
       R"({"child": [{"$oid": "5f1a2b3c4d5e6f7081920a1b"}, {"$oid": "5f1a2b3c4d5e6f7081920a1c"}]})",
       R"({"child":["5f1a2b3c4d5e6f7081920a1b","5f1a2b3c4d5e6f7081920a1c"]})"},
      {"nested _id documents are not lifted", R"({"g": {"_id": {"a": 1}, "b": 2}})", R"({"g":{"_id":{"a":1},"b":2}})"},
      {"lifted entries overwrite", R"({"_id": {"count": 1}, "count": 3})", R"({"count":1})"},
      {"nested arrays", R"({"x": [[{"_id": {"$oid": "5f1a2b3c4d5e6f7081920a1b"}}]]})",
       R"({"x":[[{"id":"5f1a2b3c4d5e6f7081920a1b"}]]})"},
      {"text _id stays", R"({"_id": "plain"})", R"({"_id":"plain"})"},
  };
  for (const auto& c : cases) {
    M doc = FromJson(c.in);
    // The conversion edits doc in place, and a false result means no error.
    EXPECT_FALSE(ConvertKeyID(doc)) << c.name;
    EXPECT_EQ(Json(doc), c.want) << c.name;
  }
}

// The walk enters M and A but stops at D, so even an M inside a D keeps its "_id".
TEST(ConvertKeyID, OrderedDocumentsAreLeftUntouched) {
  ObjectID id = Oid("5f1a2b3c4d5e6f7081920a1b");
  M doc{{"ordered", D{{"_id", id}, {"inner", M{{"_id", id}}}}}, {"list", A{D{{"_id", id}}, M{{"_id", id}}}}};
  M want = doc;
  // The one expected change is the M that sits directly in the list.
  want["list"].As<A>()[1] = M{{"id", id}};
  EXPECT_FALSE(ConvertKeyID(doc));
  EXPECT_EQ(doc, want);
  // The array conversion builds a new array and keeps the input.
  A arr{M{{"_id", id}}, id};
  // A bare ObjectID in the array passes through unchanged, while the one under "_id" is renamed.
  auto out = ConvertPrimitiveAToID({}, "k", arr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Json(*out), R"([{"id":"5f1a2b3c4d5e6f7081920a1b"},"5f1a2b3c4d5e6f7081920a1b"])");
  // Checking the nested M shows that the conversion did not edit the shared element in place.
  EXPECT_EQ(arr[0], b::Value(M{{"_id", id}}));
}
