// The pipeline lookups against the MongoDB stand-in of
// scripts/test-servers.sh: decoding into the document-form records, the
// identifier conversion of the document form, the deadlines and
// allowDiskUse sent with the aggregation, and the errors.
#include <gtest/gtest.h>

#include "service/db/mongo/mongo.h"
#include "service/logic/cache.h"
#include "tests/mqtt/broker_env.h"

namespace {

using twtest::Env;
using twtest::Unique;
namespace b = svc::bson;
namespace logic = svc::logic;
namespace mongo = svc::db::mongo;

// The same n has to give an equal id on each call, since the tests insert Oid(1) and later compare
// the decoded field with a freshly built Oid(1). Only the last byte varies, so Oid(1) and Oid(2)
// differ there alone.
b::ObjectID Oid(uint8_t n) {
  b::ObjectID id;
  id.bytes[0] = 0x65;
  id.bytes[11] = n;
  return id;
}

// The lookups take no connection argument and work on the process-wide mongo::Client and
// mongo::Database, so the fixture sets both before a test and clears both after it. The database
// name comes from Unique, which keeps documents of one test out of the counts of another. Tests of
// this fixture can't run in parallel inside one process.
class Pipelines : public ::testing::Test {
 protected:
  void SetUp() override {
    mongo::Options o;
    o.connect_timeout = std::chrono::seconds(10);
    auto c = mongo::Connection::New("mongodb://" + Env("TW_MONGO_USER") + ":" + Env("TW_MONGO_PASS") +
                                        "@127.0.0.1:" + Env("TW_MONGO_PORT") + "/admin",
                                    o);
    ASSERT_TRUE(c.ok()) << c.error().text();
    mongo::Client = *c;
    mongo::Database = mongo::DatabaseHandle{mongo::Client, Unique("iot")};
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp has failed, and Client may then be empty,
    // hence the check. Disconnect needs the live object, so it comes before the reset.
    if (mongo::Client) (void)mongo::Client->Disconnect();
    mongo::Database = {};
    mongo::Client.reset();
  }
  void Insert(const std::string& collection, b::A docs) {
    auto r = mongo::Client->Command(mongo::Database.name, b::D{{"insert", collection}, {"documents", std::move(docs)}});
    // A failed assertion here leaves only this helper; the calling test goes on and fails at its
    // own checks.
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // The options the latest aggregation on a collection carried.
  b::M LastOptions(const std::string& collection) {
    // The reply carries the command's own "ok" next to the recorded options, which is why the
    // expected maps below contain {"ok", 1.0}.
    auto r = mongo::Client->Command(mongo::Database.name, b::D{{"lastAggregate", collection}});
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : b::M{};
  }
};

// Builds a pipeline of one stage: Match("uid", "u1") gives [{"$match": {"uid": "u1"}}].
b::A Match(const std::string& key, b::Value v) { return b::A{b::M{{"$match", b::M{{key, std::move(v)}}}}}; }

TEST_F(Pipelines, RecordsAndDocumentsWithTheirDeadlines) {
  // The first document fills the id, array and date fields that are checked after decoding; the
  // second has another uid, so the match must leave it out and return one record.
  Insert("node", b::A{b::M{{"_id", Oid(1)}, {"name", "pump"}, {"uid", "u1"}, {"model", Oid(9)},
                           {"child", b::A{Oid(2)}}, {"createTime", b::DateTime{1700000000000}}},
                      b::M{{"_id", Oid(2)}, {"name", "valve"}, {"uid", "u2"}}});
  auto nodes = logic::NodeLogic.FindByPipeline(Match("uid", "u1"));
  ASSERT_TRUE(nodes.ok()) << nodes.error().text();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].ID, Oid(1));
  EXPECT_EQ((*nodes)[0].Model, Oid(9));
  EXPECT_EQ((*nodes)[0].Child, std::vector<b::ObjectID>{Oid(2)});
  EXPECT_EQ((*nodes)[0].CreateTime, b::Value(b::DateTime{1700000000000}));
  // Nodes get 100000 ms, ten times the deadline of the other collections. Comparing the whole map
  // also catches an option that was added or lost.
  EXPECT_EQ(LastOptions("node"), (b::M{{"allowDiskUse", true}, {"maxTimeMS", int64_t{100000}}, {"ok", 1.0}}));

  // The document form: "_id" becomes "id", all other entries kept.
  auto docs = logic::NodeLogic.FindBsonMByPipeline(b::A{});
  ASSERT_TRUE(docs.ok()) << docs.error().text();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].count("_id"), 0u);
  EXPECT_EQ((*docs)[0].at("id"), b::Value(Oid(1)));
  EXPECT_EQ((*docs)[1].at("name"), b::Value("valve"));

  // Every other collection has the 10 s deadline; nothing matched is an
  // empty success.
  Insert("systemVariable", b::A{b::M{{"_id", Oid(3)}, {"name", "limit"}, {"uid", "v"}, {"value", 4.5}}});
  auto vars = logic::SystemVariableLogic.FindByPipeline(b::A{});
  ASSERT_TRUE(vars.ok()) << vars.error().text();
  // at(0) throws on an empty result, so a lost document fails the test instead of reading past the
  // end.
  EXPECT_EQ(vars->at(0).Value, b::Value(4.5));
  EXPECT_EQ(LastOptions("systemVariable").at("maxTimeMS"), b::Value(int64_t{10000}));
  // Record and document lookups return different result types; reducing each to its svc::Error
  // lets one table hold both.
  struct Case {
    const char* collection;
    std::function<svc::Error()> run;
  };
  const std::vector<Case> cases = {
      {"model", [] { return logic::ModelLogic.FindByPipeline({}).error(); }},
      {"model", [] { return logic::ModelLogic.FindBsonMByPipeline({}).error(); }},
      {"event", [] { return logic::EventLogic.FindByPipeline({}).error(); }},
      {"eventhandler", [] { return logic::EventHandlerLogic.FindByPipeline({}).error(); }},
      {"user", [] { return logic::UserLogic.FindByPipeline({}).error(); }},
      {"user", [] { return logic::UserLogic.FindBsonMByPipeline({}).error(); }},
      {"role", [] { return logic::RoleLogic.FindByPipeline({}).error(); }},
      {"role", [] { return logic::RoleLogic.FindBsonMByPipeline({}).error(); }},
      {"setting", [] { return logic::SettingLogic.FindByPipeline({}).error(); }},
      {"setting", [] { return logic::SettingLogic.FindBsonMByPipeline({}).error(); }},
      {"systemVariable", [] { return logic::SystemVariableLogic.FindBsonMByPipeline({}).error(); }},
  };
  // The options are read straight after each call because a later aggregation on the same
  // collection would replace them.
  for (const auto& c : cases) {
    EXPECT_FALSE(c.run()) << c.collection;
    EXPECT_EQ(LastOptions(c.collection), (b::M{{"allowDiskUse", true}, {"maxTimeMS", int64_t{10000}}, {"ok", 1.0}}))
        << c.collection;
  }
}

TEST_F(Pipelines, DecodeAndStoreErrorsFailTheCall) {
  // The name 5 is a number where the record holds text. One such document fails the whole record
  // lookup, although the first role is well formed.
  Insert("role", b::A{b::M{{"_id", Oid(1)}, {"name", "admin"}}, b::M{{"_id", Oid(2)}, {"name", 5}}});
  auto roles = logic::RoleLogic.FindByPipeline(b::A{});
  ASSERT_FALSE(roles.ok());
  // The search is case-sensitive: the message has to contain "Name", so the key spelling "name"
  // alone would not pass.
  EXPECT_NE(roles.error().text().find("Name"), std::string::npos) << roles.error().text();
  // The document form takes any value.
  EXPECT_EQ(logic::RoleLogic.FindBsonMByPipeline(b::A{}).value().size(), 2u);

  // Here the store itself rejects the stage, and its message has to reach the caller.
  auto bad = logic::RoleLogic.FindBsonMByPipeline(b::A{b::M{{"$nope", 1}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("Unrecognized pipeline stage name"), std::string::npos) << bad.error().text();

  // Clears only the database handle and leaves Client connected, so the lookup has to report an
  // error for the missing handle. This comes last because the earlier steps need the handle.
  mongo::Database = {};
  EXPECT_TRUE(logic::UserLogic.FindByPipeline(b::A{}).error());
}

}  // namespace
