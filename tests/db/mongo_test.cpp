// The MongoDB connection over the C driver against the wire-protocol
// stand-in of scripts/test-servers.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/db/mongo/mongo.h"
#include "tests/mqtt/broker_env.h"

namespace {

namespace mongo = svc::db::mongo;
namespace b = svc::bson;
using twtest::Env;
using twtest::Unique;

std::string Uri(const std::string& password, const std::string& port) {
  return "mongodb://" + Env("TW_MONGO_USER") + ":" + password + "@127.0.0.1:" + port + "/admin";
}

std::shared_ptr<mongo::Connection> Connect(const std::string& password, std::chrono::milliseconds timeout) {
  mongo::Options o;
  o.connect_timeout = timeout;
  auto c = mongo::Connection::New(Uri(password, Env("TW_MONGO_PORT")), o);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? *c : nullptr;
}

}  // namespace

TEST(Mongo, PingAggregateAcrossBatchesAndFailures) {
  auto c = Connect(Env("TW_MONGO_PASS"), std::chrono::seconds(10));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Ping());
  std::string coll = Unique("nodes");
  b::A docs;
  for (int i = 0; i < 250; ++i) {
    b::ObjectID id;
    id.bytes[11] = static_cast<uint8_t>(i);
    b::M d;
    d["_id"] = id;
    d["n"] = int32_t{i};
    d["kind"] = std::string(i % 2 ? "odd" : "even");
    docs.emplace_back();
    docs.back().v = std::move(d);
  }
  auto ins = c->Command("iot", b::D{{"insert", coll}, {"documents", docs}});
  ASSERT_TRUE(ins.ok()) << ins.error().text();
  // 125 documents come back in two batches: the cursor is read with getMore.
  auto rows = c->Aggregate("iot", coll, b::A{b::M{{"$match", b::M{{"kind", "odd"}}}}}, std::chrono::seconds(5));
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 125u);
  EXPECT_EQ(rows->front().at("n"), b::Value(int32_t{1}));
  EXPECT_TRUE(rows->front().at("_id").Is<b::ObjectID>());
  auto bad = c->Aggregate("iot", coll, b::A{b::M{{"$nope", 1}}}, std::chrono::seconds(5));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("Unrecognized pipeline stage name"), std::string::npos) << bad.error().text();

  // Many threads aggregate at once through the pool.
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = c->Aggregate("iot", coll, b::A{b::M{{"$limit", int32_t{7}}}}, std::chrono::seconds(5));
        if (!r.ok() || r->size() != 7) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(c->Disconnect());
  EXPECT_EQ(c->Ping().text(), "client is disconnected");
  EXPECT_EQ(c->Disconnect().text(), "client is disconnected");
}

TEST(Mongo, CredentialsAndUnreachableServers) {
  auto wrong = Connect("Wrong-Secret", std::chrono::seconds(5));
  ASSERT_TRUE(wrong);
  auto e = wrong->Ping();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("Authentication failed"), std::string::npos) << e.text();
  EXPECT_EQ(e.text().find("Wrong-Secret"), std::string::npos) << e.text();

  mongo::Options o;
  o.connect_timeout = std::chrono::milliseconds(500);
  auto down = mongo::Connection::New(Uri("x", std::to_string(twtest::FreePort())), o);
  ASSERT_TRUE(down.ok());
  auto d = (*down)->Ping();
  ASSERT_TRUE(d);
  EXPECT_NE(d.text().find("No suitable servers found"), std::string::npos) << d.text();

  // The values go into the connection string unescaped: a '/' in the
  // password breaks it (a '@' does not: the driver splits the user
  // information at the last one).
  for (std::string pw : {"p/ss"}) {
    auto bad = mongo::Connection::New(Uri(pw, "27017"), o);
    EXPECT_FALSE(bad.ok()) << pw;
  }
}
