/*
 * Drives a JSON binding that turns records into text and back, guided by the field tuples that the
 * JsonFields overloads return. Tables of input text are decoded, and accepted input is encoded
 * again through Enc, so one string comparison covers a whole record. Other tests pin down the
 * error wording, the matching of keys, the nesting limit and the shared string and float writers,
 * and the same rules are then applied to DataMessage and RealTimeData. The closing test covers how
 * the printf-style formatter shows those records.
 */
#include "service/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "service/model/data_message.h"
#include "service/tools/format.h"

namespace {

using svc::json::Decode;
using svc::json::Encode;
using svc::model::DataMessage;
using svc::model::RealTimeData;

// A record with one field of every kind the binding knows.
struct Inner {
  int64_t N = 0;
};
struct Kinds {
  std::string S;
  int64_t I = 0;
  double D = 0;
  bool B = false;
  std::vector<std::string> L;
  std::map<std::string, double> M;
  Inner R;
  // Encoded as null while it holds nothing, unlike L and M, which come out as [] and {} when
  // empty.
  std::optional<std::vector<int64_t>> O;
};
// The unnamed pointer only selects the overload by record type; its value is not read, so no
// object is needed.
auto JsonFields(const Inner*) { return std::make_tuple(svc::json::F("N", "n", &Inner::N)); }
auto JsonFields(const Kinds*) {
  using svc::json::F;
  // The order here is also the order of keys in the encoded text, so moving an entry breaks the
  // expected strings for Kinds below.
  return std::make_tuple(F("S", "s", &Kinds::S), F("I", "i", &Kinds::I), F("D", "d", &Kinds::D),
                         F("B", "b", &Kinds::B), F("L", "l", &Kinds::L), F("M", "m", &Kinds::M),
                         F("R", "r", &Kinds::R), F("O", "o", &Kinds::O));
}

// The two keys differ in letter case alone, so a match that ignores case cannot tell the fields
// apart.
struct TwoKeys {
  std::string Lower, Upper;
};
// The lowercase key is declared first, which makes Lower the target of a key such as Ab that
// equals neither exactly.
auto JsonFields(const TwoKeys*) {
  return std::make_tuple(svc::json::F("Lower", "ab", &TwoKeys::Lower), svc::json::F("Upper", "AB", &TwoKeys::Upper));
}

// Reports a failed encoding without stopping the test and returns an empty string, which then
// fails the caller's comparison too. The text after << is evaluated only on failure, so error() is
// not asked of a good result.
std::string Enc(const auto& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

constexpr const char* kEmptyKinds = R"({"s":"","i":0,"d":0,"b":false,"l":[],"m":{},"r":{"n":0},"o":null})";

// Each case decodes into a fresh Kinds and, when it succeeds, compares the
// re-encoded record.
TEST(JsonDecode, KindsAndKeysTable) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: decoding must fail
  };
  // The integer limits are those of int64: 9223372036854775807 is 2^63-1, and one more is refused.
  // The form of the literal decides, not its value, so 5.0 and 1e3 fail although both are whole.
  // For doubles, 1e400 is too large and fails, whereas -1e-400 is too small to represent and
  // becomes -0.
  const Case cases[] = {
      {R"({"s":"x","i":-3,"d":2.5,"b":true,"l":["a"],"m":{"k":1},"r":{"n":7},"o":[1]})",
       R"({"s":"x","i":-3,"d":2.5,"b":true,"l":["a"],"m":{"k":1},"r":{"n":7},"o":[1]})"},
      // letter case of keys is ignored; unknown keys are skipped
      {R"({"S":"x","I":1,"R":{"N":2},"extra":{"deep":[1,2]}})",
       R"({"s":"x","i":1,"d":0,"b":false,"l":[],"m":{},"r":{"n":2},"o":null})"},
      // missing keys and null leave the fields empty
      {"{}", kEmptyKinds},
      {R"({"s":null,"i":null,"d":null,"b":null,"l":null,"m":null,"r":null,"o":null})", kEmptyKinds},
      {"null", kEmptyKinds},
      // integers: whole literals within 64 bits only
      {R"({"i":9223372036854775807})",
       R"({"s":"","i":9223372036854775807,"d":0,"b":false,"l":[],"m":{},"r":{"n":0},"o":null})"},
      {R"({"i":-9223372036854775808})",
       R"({"s":"","i":-9223372036854775808,"d":0,"b":false,"l":[],"m":{},"r":{"n":0},"o":null})"},
      {R"({"i":-0})", kEmptyKinds},
      {R"({"i":9223372036854775808})", nullptr},
      {R"({"i":-9223372036854775809})", nullptr},
      {R"({"i":5.0})", nullptr},
      {R"({"i":1.5})", nullptr},
      {R"({"i":1e3})", nullptr},
      {R"({"i":"1"})", nullptr},
      // number fields take integer literals too
      {R"({"d":3})", R"({"s":"","i":0,"d":3,"b":false,"l":[],"m":{},"r":{"n":0},"o":null})"},
      {R"({"d":1e400})", nullptr},
      {R"({"d":-1e-400})", R"({"s":"","i":0,"d":-0,"b":false,"l":[],"m":{},"r":{"n":0},"o":null})"},
      // of duplicate keys, folded or not, the last one counts
      {R"({"s":"a","S":"b"})", R"({"s":"b","i":0,"d":0,"b":false,"l":[],"m":{},"r":{"n":0},"o":null})"},
      {R"({"m":{"k":1,"k":2}})", R"({"s":"","i":0,"d":0,"b":false,"l":[],"m":{"k":2},"r":{"n":0},"o":null})"},
      // wrong kinds anywhere fail the whole document
      {R"({"s":1})", nullptr},
      {R"({"b":"true"})", nullptr},
      {R"({"l":"a"})", nullptr},
      {R"({"l":[1]})", nullptr},
      {R"({"m":{"k":"v"}})", nullptr},
      {R"({"r":[]})", nullptr},
      {R"({"r":{"n":"1"}})", nullptr},
      {R"([])", nullptr},
      {R"("x")", nullptr},
      // not JSON
      {"", nullptr},
      {R"({"s":"x")", nullptr},
      {R"({"s":"x"} x)", nullptr},
      {"nope", nullptr},
      {R"({,})", nullptr},
      {R"({"l":[1,]})", nullptr},
      {R"({"s":"x",})", nullptr},
      {R"({"s":"x" "i":1})", nullptr},
      {R"({"i":01})", nullptr},
      {R"({"i":-})", nullptr},
      {R"({"d":1.})", nullptr},
      {R"({"s":"a\qb"})", nullptr},
      {"{\"s\":\"a\tb\"}", nullptr},  // raw control character in a string
      {R"({"x":[tru]})", nullptr},     // unknown keys are still checked
      {"{} {}", nullptr},
  };
  for (const auto& c : cases) {
    // A record shared between cases would carry values over, because Decode leaves a member alone
    // when its key is absent.
    Kinds k;
    svc::Error err = Decode(c.in, k);
    if (c.out == nullptr) {
      EXPECT_TRUE(err) << "accepted: " << c.in;
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test that yields 0 or npos.
      EXPECT_EQ(err.text().rfind("json: ", 0), 0u) << err.text();
    } else {
      EXPECT_FALSE(err) << c.in << ": " << err.text();
      EXPECT_EQ(Enc(k), c.out) << c.in;
    }
  }
}

TEST(JsonDecode, StringsTable) {
  struct Case {
    const char* in;
    std::string out;
  };
  // Some literals are split in two because a hex escape takes in all hex digits after it, and the
  // letter b is one.
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\tz")", "a\"\\/\b\f\n\r\tz"},
      {R"("\u00e9\u6e29")", "\xc3\xa9\xe6\xb8\xa9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},           // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},             // lone low surrogate
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},              // invalid UTF-8
      {"\"温度\"", "温度"},
  };
  for (const auto& c : cases) {
    std::string s;
    svc::Error err = Decode(c.in, s);
    EXPECT_FALSE(err) << c.in << ": " << err.text();
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// A nested field is named by the dotted path of its JSON keys, and a mismatch at the top says
// "value" instead. A number is quoted as written, here 5.0, while strings and arrays are named by
// kind alone.
TEST(JsonDecode, ErrorNamesTheFieldAndKinds) {
  Kinds k;
  svc::Error err = Decode(R"({"r":{"n":"1"}})", k);
  EXPECT_EQ(err.text(), "json: cannot unmarshal string into field r.n of type int64");
  err = Decode(R"([1])", k);
  EXPECT_EQ(err.text(), "json: cannot unmarshal array into value of type object");
  err = Decode(R"({"i":5.0})", k);
  EXPECT_EQ(err.text(), "json: cannot unmarshal number 5.0 into field i of type int64");
  err = Decode("", k);
  EXPECT_EQ(err.text(), "json: unexpected end of JSON input");
}

TEST(JsonDecode, ExactKeyWinsOverFoldedOne) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  // Fields "ab" and "AB": an exact key goes to its own field, a key that
  // only folds goes to the first field in declared order.
  const Case cases[] = {{R"({"AB":"x"})", "", "x"}, {R"({"ab":"y"})", "y", ""}, {R"({"Ab":"z"})", "z", ""}};
  for (const auto& c : cases) {
    TwoKeys t;
    // An Error converts to true when it holds a failure, so this asserts success and leaves the
    // test before stale fields are compared.
    ASSERT_FALSE(Decode(c.in, t));
    EXPECT_EQ(t.Lower, c.lower) << c.in;
    EXPECT_EQ(t.Upper, c.upper) << c.in;
  }
  // These keys are encoded as uid and modelId, so both spellings here match only by folding.
  DataMessage m;
  ASSERT_FALSE(Decode(R"({"UID":"u1","ModelId":"m"})", m));
  EXPECT_EQ(m.Uid, "u1");
  EXPECT_EQ(m.ModelID, "m");
}

// Decoding merges into the record it is given, so code that reuses a holder must clear it first if
// old values are not wanted.
TEST(JsonDecode, MissingKeysKeepWhatTheHolderHeld) {
  Kinds k;
  k.S = "keep";
  k.I = 4;
  k.L = {"old"};
  ASSERT_FALSE(Decode(R"({"i":5})", k));
  EXPECT_EQ(k.S, "keep");
  EXPECT_EQ(k.I, 5);
  EXPECT_EQ(k.L, std::vector<std::string>{"old"});
}

TEST(JsonDecode, HostileNestingIsRefusedNotACrash) {
  // Nothing closes these brackets. A record wants an object, so the reported error is the wrong
  // kind and not the depth.
  std::string deep(200000, '[');
  DataMessage m;
  EXPECT_EQ(Decode(deep, m).text(), "json: cannot unmarshal array into value of type object");
  // Two levels are used up by the record and its fields map, so nested(1000) holds 998 bracket
  // pairs and is the deepest accepted; nested(1001) holds 999.
  auto nested = [](int depth) {  // the record itself is level 1, fields level 2
    return R"({"fields":{"a":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
  };
  EXPECT_FALSE(Decode(nested(1000), m));
  EXPECT_EQ(Decode(nested(1001), m).text(), "json: exceeded max depth");
  // Takes a value of any kind, so no type mismatch ends the decoding early and the depth limit has
  // to.
  svc::json::Value any;
  EXPECT_EQ(Decode(std::string(200000, '['), any).text(), "json: exceeded max depth");
  // Brackets inside strings do not count.
  std::string quoted = R"({"uid":")" + std::string(20000, '[') + R"("})";
  EXPECT_FALSE(Decode(quoted, m));
}

// The binding writes strings and floats through the shared JSON writers
// (their tables are in the tools tests); NaN and infinities fail the encoding.
TEST(JsonEncode, StringsAndFloatsUseTheSharedWriters) {
  // Both writers append to the string they are given, so the two results stand back to back with
  // no separator. The float lies just under 1e21 and is written in plain digits, without an
  // exponent.
  std::string out;
  svc::json::AppendString(out, "a<\xff");
  ASSERT_FALSE(svc::json::AppendFloat(out, 999999900000000000000.0));
  EXPECT_EQ(out, R"("a\u003c\ufffd"999999900000000000000)");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string text;
    EXPECT_TRUE(svc::json::AppendFloat(text, bad));
    svc::json::Value v = bad;
    EXPECT_FALSE(Encode(v).ok());
  }
}

TEST(DataMessageJson, RoundTripAndRules) {
  const std::string canonical =
      R"({"modelId":"m1","nodeId":"n1","fields":{"a":"x\u003cy","b":1,"c":[true,null,{"z":1.5,"y":"t"}]},)"
      R"("uid":"u1","time":1600000000000,"inputMap":null})";
  DataMessage m;
  ASSERT_FALSE(Decode(canonical, m));
  EXPECT_EQ(m.Uid, "u1");
  EXPECT_EQ(m.Time, 1600000000000);
  ASSERT_TRUE(m.Fields.has_value());
  // Numbers inside any-values are held as floating point even when the literal is whole, yet 1 is
  // written back as 1 and not 1.0.
  EXPECT_TRUE(m.Fields->at("b").is_number_float());
  EXPECT_TRUE(m.Fields->at("c")[2]["z"].is_number_float());
  EXPECT_FALSE(m.InputMap.has_value());
  // Map keys come out in byte order, nested objects too.
  EXPECT_EQ(Enc(m),
            R"({"modelId":"m1","nodeId":"n1","fields":{"a":"x\u003cy","b":1,"c":[true,null,{"y":"t","z":1.5}]},)"
            R"("uid":"u1","time":1600000000000,"inputMap":null})");

  // Fields and InputMap are optionals, so an untouched message encodes them as null and not as {}.
  DataMessage empty;
  EXPECT_EQ(Enc(empty), R"({"modelId":"","nodeId":"","fields":null,"uid":"","time":0,"inputMap":null})");
  for (const char* bad : {R"({"time":1.5})", R"({"time":5.0})", R"({"uid":7})", R"({"fields":[]})", "[]"}) {
    DataMessage d;
    EXPECT_TRUE(Decode(bad, d)) << bad;
  }
}

// The second element gives only VALUE, matched by folding; its other members keep their defaults
// and come out as "", "" and 0.
TEST(RealTimeDataJson, ListRoundTrip) {
  std::vector<RealTimeData> list;
  ASSERT_FALSE(Decode(R"([{"tagId":"t","uid":"u","time":3,"value":21},{"VALUE":"on"}])", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].Value.is_number_float());
  EXPECT_EQ(Enc(list), R"([{"tagId":"t","uid":"u","time":3,"value":21},{"tagId":"","uid":"","time":0,"value":"on"}])");
  std::vector<RealTimeData> none;
  // A null list decodes to an empty one, which is then written as [] and not as null.
  ASSERT_FALSE(Decode("null", none));
  EXPECT_EQ(Enc(none), "[]");
  EXPECT_TRUE(Decode(R"({"tagId":"t"})", none));
}

TEST(RecordPrinter, PlusVAndV) {
  DataMessage m;
  m.ModelID = "m";
  m.Fields = std::map<std::string, svc::json::Value>{{"b", 1e6}, {"a", "x"}, {"c", nullptr}};
  m.Uid = "u";
  m.Time = 5;
  // With the plus sign each value follows its field name; without it only the values remain, so
  // the empty NodeID shows as two spaces in a row. Map keys are sorted although b was given first,
  // a null value prints as <nil>, and the unset InputMap prints as map[].
  EXPECT_EQ(svc::Sprintf("%+v", m), "{ModelID:m NodeID: Fields:map[a:x b:1e+06 c:<nil>] Uid:u Time:5 InputMap:map[]}");
  EXPECT_EQ(svc::Sprintf("%v", m), "{m  map[a:x b:1e+06 c:<nil>] u 5 map[]}");
  RealTimeData r;
  r.Value = svc::json::Value::array({1.5, "s", svc::json::Value::object({{"k", true}})});
  EXPECT_EQ(svc::Sprintf("%+v", std::vector<RealTimeData>{r}), "[{TagId: Uid: Time:0 Value:[1.5 s map[k:true]]}]");
  // A bare any-value prints the same way.
  EXPECT_EQ(svc::Sprintf("%v|%v", r.Value, svc::json::Value()), "[1.5 s map[k:true]]|<nil>");
}

}  // namespace
