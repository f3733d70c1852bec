// The platform data caches against the test Redis (snapshots) and the test
// mosquitto (refresh notifications): loading, refresh, and the lookups.
//
// The cache objects are process-wide and the snapshot keys are fixed, so
// every test writes its own identifiers into the snapshots, the tests use a
// Redis database of their own and ctest runs them one at a time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/config/config.h"
#include "service/db/redis/redis.h"
#include "service/logger/logger.h"
#include "service/logic/cache.h"
#include "service/mq/mqtt/mqtt.h"
#include "tests/mqtt/broker_env.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using twtest::Env;
using twtest::Unique;
using twtest::WaitFor;
namespace logic = svc::logic;
namespace redis = svc::db::redis;

// Handed to the started program as REDIS.DB as well, so it reads the same database as the fixture.
constexpr int kRedisDb = 11;

// The port is a parameter because one test points the client at a port where no Redis is expected.
// The dial timeout of two seconds keeps such a test short.
std::shared_ptr<redis::SingleServer> Redis(int port) {
  redis::Options o;
  o.addr = redis::JoinHostPort("127.0.0.1", port);
  o.password = Env("TW_REDIS_PASS");
  o.db = kRedisDb;
  o.dial_timeout = 2s;
  return std::make_shared<redis::SingleServer>(o);
}

// The process log, written to a file the test reads.
// Publishes refresh notifications as the platform does, in order.
void PublishNotifications(const std::vector<std::string>& payloads) {
  // Fatal assertions need a function that returns void and leave only that function, so after a
  // failure here the calling test runs on.
  svc::mqtt::Options o;
  o.url = "tcp://127.0.0.1:" + Env("TW_MQTT_PORT");
  // An MQTT broker drops the older connection when a second client arrives with the same id, hence
  // a fresh one per call.
  o.client_id = Unique("tw-platform-");
  auto c = svc::mqtt::NewClient(o);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Connect());
  // One connection sends the payloads one after another, and tests rely on that order when they
  // put the payload that must act last.
  for (const auto& p : payloads) ASSERT_FALSE((*c)->Publish(logic::kRefreshTopic, p, 1, false));
  (*c)->Disconnect(100ms);
}

// Points the logger of the whole process at a temporary file for as long as the object lives, with
// the level lowered to Debug so that the finest lines used here are caught. Only the output is
// switched back at the end; the level stays, so a test that needs another one sets it itself.
class LogCapture {
 public:
  LogCapture() : path_("/tmp/tw-cache-log-" + Unique("") + ".txt") {
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    svc::logger::SetOutputFd(fd_);
    svc::logger::SetLevel(svc::logger::Level::Debug);
  }
  ~LogCapture() {
    // The logger is moved away before the file is closed, so it is not left holding a closed
    // descriptor.
    svc::logger::SetOutputFd(STDOUT_FILENO);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Opens and reads the file anew on each call, so a condition polled by WaitFor sees lines that
  // were written since its last look.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Gives each test a Redis client, an identifier prefix of its own and a store without snapshots.
// The tables inside the caches are not cleared, because loads keep old entries; a test must
// therefore build its ids with Id or it may meet records left by another.
class Caches : public ::testing::Test {
 protected:
  void SetUp() override {
    redis::ClusterBool = false;
    // Has to be in place before the loop below, since Drop works through this client.
    redis::Client = Redis(std::stoi(Env("TW_REDIS_PORT")));
    id_ = Unique("t");
    // Each test starts without the snapshots an earlier one left.
    for (const std::string& key : logic::kSnapshotKeys) Drop(key);
  }
  void TearDown() override { redis::Client.reset(); }

  // An identifier of this test.
  std::string Id(const std::string& name) const { return id_ + "-" + name; }
  // Stores the text as it is, so a test can also place a snapshot that is not JSON; Put serializes
  // a document first.
  void PutText(const std::string& key, const std::string& text) { ASSERT_FALSE(redis::Client->Set(key, text)); }
  void Put(const std::string& key, const json& doc) { PutText(key, doc.dump()); }
  // Dropping a key that is not there is no error, as Redis answers DEL with the number of keys
  // removed, which may be zero.
  void Drop(const std::string& key) { ASSERT_TRUE(redis::Client->Del(key).ok()); }

  json Tag(const std::string& id, const std::string& name) { return {{"id", id}, {"name", name}}; }

  std::string id_;
};

// ------------------------------------------------------------------ loaders

TEST_F(Caches, ModelsAndNodesLoadRefreshAndKeepStaleEntries) {
  std::string m1 = Id("m1"), m2 = Id("m2"), m3 = Id("m3");
  // n1 and n2 share a uid and the model m1, n3 has an empty model, and n5 names m3, which has no
  // entry in the model list. The last model has no id and so cannot be looked up.
  json first = {
      {"model",
       {{{"id", m1}, {"name", "pump"}, {"extra", "kept in the map form"}},
        {{"id", m2}, {"name", "valve"}},
        {{"name", "no id"}}}},
      {"node",
       {{{"id", Id("n1")}, {"uid", Id("u1")}, {"model", m1}, {"name", "a"}, {"custom", {{"YPMC", "x"}}}},
        {{"id", Id("n2")}, {"uid", Id("u1")}, {"model", m1}, {"name", "b"}},
        {{"id", Id("n3")}, {"uid", Id("u3")}, {"model", ""}, {"name", "c"}},
        {{"id", Id("n4")}, {"uid", Id("u4")}, {"model", m2}, {"name", "d"}},
        {{"id", Id("n5")}, {"uid", Id("u5")}, {"model", m3}, {"name", "e"}}}}};
  Put("config_cache", first);
  // Put only changes the store; the lookups below answer from tables in this process, which change
  // when a loader runs.
  ASSERT_FALSE(logic::cache());

  auto model = logic::ModelLogic.FindLocalCache(m1);
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model->Name, "pump");
  // The record holds the declared fields, while the map form keeps the whole object, including
  // keys such as extra.
  auto model_map = logic::ModelLogic.FindLocalMapCache(m1);
  ASSERT_TRUE(model_map.ok());
  EXPECT_EQ((*model_map)->at("extra"), "kept in the map form");

  // Two nodes with one uid: the later one is found by uid.
  EXPECT_EQ(logic::NodeLogic.FindLocalCacheUid(Id("u1"))->ID, Id("n2"));
  EXPECT_EQ(logic::NodeLogic.FindLocalCache(Id("n1"))->Custom.YPMC, "x");
  // A node without a model is found by id and uid, and is in no group.
  EXPECT_EQ(logic::NodeLogic.FindLocalCacheUid(Id("u3"))->Name, "c");
  EXPECT_EQ(logic::NodeLogic.FindLocalCacheByModelID("").error().text(), logic::kNotFound);
  auto group = logic::NodeLogic.FindLocalCacheByModelID(m1);
  ASSERT_TRUE(group.ok());
  ASSERT_EQ((*group)->size(), 2u);
  // Nodes in a group stand in snapshot order.
  EXPECT_EQ((**group)[0].ID, Id("n1"));
  EXPECT_EQ((**group)[1].ID, Id("n2"));
  EXPECT_EQ(logic::NodeLogic.FindLocalMapCache(Id("n4")).value()->at("uid"), Id("u4"));

  // A record lookup hands out a copy.
  auto copy = logic::NodeLogic.FindLocalCache(Id("n1"));
  copy->Name = "changed by the caller";
  EXPECT_EQ(logic::NodeLogic.FindLocalCache(Id("n1"))->Name, "a");

  // The next snapshot drops n1, n4 and n5 and moves n2 to m2.
  json second = {{"model", {{{"id", m1}, {"name", "pump 2"}}}},
                 {"node",
                  {{{"id", Id("n2")}, {"uid", Id("u2")}, {"model", m2}, {"name", "b2"}},
                   {{"id", Id("n6")}, {"uid", Id("u6")}, {"model", m1}, {"name", "f"}}}}};
  Put("config_cache", second);
  ASSERT_FALSE(logic::cache());
  EXPECT_EQ(logic::ModelLogic.FindLocalCache(m1)->Name, "pump 2");
  EXPECT_EQ(logic::ModelLogic.FindLocalCache(m2)->Name, "valve");  // stale, kept
  EXPECT_EQ(logic::NodeLogic.FindLocalCache(Id("n1"))->Name, "a");
  // The uid of n2 is now u2, but nothing removes the entry filed under u1 by the first load, so
  // both uids lead to a node.
  EXPECT_EQ(logic::NodeLogic.FindLocalCacheUid(Id("u1"))->ID, Id("n2"));  // old uid entry stays
  EXPECT_EQ(logic::NodeLogic.FindLocalMapCache(Id("n1")).value()->at("name"), "a");
  // Groups of the models in the new snapshot are replaced, the others stay.
  ASSERT_EQ(logic::NodeLogic.FindLocalCacheByModelID(m1).value()->size(), 1u);
  // What counts is the model named by the nodes, not the model list: n6 alone names m1 and n2
  // alone names m2, so both groups are rebuilt with one node, although m2 is no longer listed. No
  // node names m3, whose group keeps n5.
  EXPECT_EQ(logic::NodeLogic.FindLocalCacheByModelID(m1).value()->front().ID, Id("n6"));
  EXPECT_EQ(logic::NodeLogic.FindLocalCacheByModelID(m2).value()->front().ID, Id("n2"));
  EXPECT_EQ(logic::NodeLogic.FindLocalCacheByModelID(m3).value()->front().ID, Id("n5"));
}

TEST_F(Caches, SnapshotsThatDoNotDecodeChangeNothing) {
  // A good load comes first, so the checks at the end have something that a failed load could
  // damage.
  Put("config_cache", json{{"node", {{{"id", Id("n")}, {"name", "before"}}}}});
  ASSERT_FALSE(logic::cache());
  struct Case {
    const char* key;
    std::string text;
    // A plain function pointer is enough, because the loaders take no arguments and share one
    // return type.
    svc::Error (*load)();
    std::string prefix;
  };
  // Apart from the text that is not JSON, each snapshot is well formed and has one value of the
  // wrong kind, for example an object where event wants a list, or the text "25" where port wants
  // a number.
  const std::vector<Case> cases = {
      // A time field must be text in the plain form.
      {"config_cache", R"({"node":[{"id":")" + Id("n") + R"(","name":"after","timeoutTime":5}]})", logic::cache,
       "解析结构错误:"},
      {"config_cache", "not json", logic::cache, "解析结构错误:"},
      {"config_event_cache", R"({"event":{"id":"e"}})", logic::cacheEvent, "解析错误:"},
      {"config_event_handler_cache", R"({"eventHandler":[{"type":1}]})", logic::cacheEventHandler, "解析错误:"},
      {"config_dept_cache", R"({"dept":["x"]})", logic::cacheDept, "解析错误:"},
      {"config_user_cache", R"({"userStruct":[{"roles":"r"}]})", logic::cacheUser, "解析Map错误:"},
      {"config_setting_cache", R"({"setting":{"email":{"port":"25"}}})", logic::cacheSetting, "解析错误:"},
      {"config_role_cache", R"({"role":[{"users":[1]}]})", logic::cacheRole, "解析Map错误:"},
      {"config_system_variable_cache", R"({"systemVariable":[{"uid":true}]})", logic::cacheSystemVariable,
       "解析Map错误:"},
      {"config_offline_cache", R"({"offlineStatus":[1]})", logic::cacheOfflineStatus, "解析错误:"},
  };
  for (const auto& c : cases) {
    PutText(c.key, c.text);
    svc::Error e = c.load();
    ASSERT_TRUE(e) << c.key << " " << c.text;
    EXPECT_EQ(e.text().rfind(c.prefix, 0), 0u) << e.text();
    EXPECT_GT(e.text().size(), c.prefix.size()) << "the decoder's text follows the prefix";
  }
  // The first case carried this same node with the name "after", so "before" in both lookups shows
  // that neither the record table nor the map table took over part of a failed snapshot.
  EXPECT_EQ(logic::NodeLogic.FindLocalCache(Id("n"))->Name, "before");
  EXPECT_EQ(logic::NodeLogic.FindLocalMapCache(Id("n")).value()->at("name"), "before");
}

TEST_F(Caches, MissingKeysAndAnUnreachableStoreChangeNothing) {
  Put("config_setting_cache", json{{"setting", {{"id", Id("s")}}}});
  ASSERT_FALSE(logic::cacheSetting());
  Drop("config_setting_cache");
  Drop("config_offline_cache");
  // Captures at Debug level, so the empty text checked at the end means that the loads from here
  // on logged nothing at all.
  LogCapture log;
  // A missing key counts as success: the loader returns no error and the setting loaded above
  // stays.
  EXPECT_FALSE(logic::cacheSetting());
  EXPECT_FALSE(logic::cacheOfflineStatus());
  EXPECT_EQ(logic::SettingLogic.FindLocalCache()->ID, Id("s"));

  // The connection cannot be made on a port that nobody serves, and the loaders still report no
  // error. Callers therefore cannot tell from the result alone whether a snapshot was read.
  redis::Client = Redis(twtest::FreePort());
  for (const auto& load : {logic::cache, logic::cacheEvent, logic::cacheUser, logic::cacheSetting}) {
    EXPECT_FALSE(load());
  }
  // With no client at all the outcome is the same as with an unreachable one.
  redis::Client.reset();
  EXPECT_FALSE(logic::cacheRole());
  EXPECT_EQ(logic::SettingLogic.FindLocalCache()->ID, Id("s"));
  EXPECT_EQ(log.Text(), "");
}

TEST_F(Caches, EventsAndHandlersAreGroupedByModelTypeAndType) {
  std::string m = Id("m"), type = Id("alarm"), other = Id("notice");
  Put("config_event_cache",
      json{{"event",
            {{{"id", Id("e1")}, {"type", type}, {"settings", {{"model", m}}}},
             {{"id", Id("e2")}, {"type", type}, {"settings", {{"model", 5}}}},  // type only
             {{"id", Id("e3")}, {"type", ""}, {"settings", {{"model", m}}}},    // by id only
             {{"id", Id("e4")}, {"type", other}, {"settings", {{"model", ""}}}},
             {{"id", Id("e5")}, {"type", type}, {"settings", {{"model", m}}}}}}});
  ASSERT_FALSE(logic::cacheEvent());
  // Reduces a list to its ids, so one comparison checks order as well as membership.
  auto ids = [](const logic::ListPtr<svc::model::Event>& l) {
    std::vector<std::string> out;
    for (const auto& e : *l) out.push_back(e.ID);
    return out;
  };
  // The key joins model id and type with a bar. Only e1 and e5 carry both m and this type as text;
  // e2 has the number 5 as its model and is left out here, though it appears in the list by type.
  EXPECT_EQ(ids(*logic::EventLogic.FindLocalCache(m + "|" + type)), (std::vector<std::string>{Id("e1"), Id("e5")}));
  EXPECT_EQ(ids(*logic::EventLogic.FindLocalCacheByType(type)),
            (std::vector<std::string>{Id("e1"), Id("e2"), Id("e5")}));
  // Both kinds of key live in one table.
  EXPECT_EQ(ids(*logic::EventLogic.FindLocalCache(type)), ids(*logic::EventLogic.FindLocalCacheByType(type)));
  EXPECT_EQ(ids(*logic::EventLogic.FindLocalCacheByType(other)), (std::vector<std::string>{Id("e4")}));
  // An empty type keeps e3 out of the groups, but the lookup by its own id still works.
  EXPECT_EQ(logic::EventLogic.FindLocalCacheByEventID(Id("e3"))->Settings->at("model"), m);
  EXPECT_EQ(logic::EventLogic.FindLocalCache(m + "|").error().text(), logic::kNotFound);
  EXPECT_EQ(logic::EventLogic.FindLocalCacheByType("").error().text(), logic::kNotFound);

  // A handler sits under its event and under its type; the two share keys.
  std::string ev = Id("e1"), kind = Id("sms");
  Put("config_event_handler_cache", json{{"eventHandler",
                                          {{{"id", Id("h1")}, {"event", ev}, {"type", kind}},
                                           {{"id", Id("h2")}, {"event", ev}, {"type", ""}},
                                           {{"id", Id("h3")}, {"event", ""}, {"type", kind}},
                                           {{"id", Id("h4")}, {"event", kind}, {"type", ev}}}}});
  ASSERT_FALSE(logic::cacheEventHandler());
  auto hids = [](const logic::ListPtr<svc::model::EventHandler>& l) {
    std::vector<std::string> out;
    for (const auto& e : *l) out.push_back(e.ID);
    return out;
  };
  // In h4 event and type are swapped, so it is found under ev through its type and under kind
  // through its event. Asking for ev thus gives h1 and h2 by event plus h4, in snapshot order.
  EXPECT_EQ(hids(*logic::EventHandlerLogic.FindLocalCache(ev)),
            (std::vector<std::string>{Id("h1"), Id("h2"), Id("h4")}));
  EXPECT_EQ(hids(*logic::EventHandlerLogic.FindLocalCacheByHandlerType(kind)),
            (std::vector<std::string>{Id("h1"), Id("h3"), Id("h4")}));
}

TEST_F(Caches, UsersRolesDepartmentsSettingsVariablesAndOfflineStatus) {
  std::string d1 = Id("d1"), d2 = Id("d2"), r1 = Id("r1");
  // An object whose id is not text can never be found.
  Put("config_dept_cache",
      json{{"dept", {{{"id", d1}, {"name", "ops"}}, {{"id", d2}, {"name", "it"}}, {{"id", 7}}, {{"name", "no id"}}}}});
  // The snapshot holds the users twice. Only the user list has mail, which the map lookup returns,
  // and only userStruct has department and roles, from which the groups are built. Ann names d1
  // twice and has an empty role, both of which matter below.
  Put("config_user_cache",
      json{{"user", {{{"id", Id("u1")}, {"name", "ann"}, {"mail", "a@x"}}, {{"id", Id("u2")}, {"name", "bo"}}}},
           {"userStruct",
            {{{"id", Id("u1")}, {"name", "ann"}, {"department", {d1, d1}}, {"roles", {r1, ""}}},
             {{"id", Id("u2")}, {"name", "bo"}, {"department", {d2}}, {"roles", {r1}}}}}});
  // Split in the same way: level is found only in roleMap and permission only in role, so the map
  // lookup and the record lookup draw on different lists.
  Put("config_role_cache", json{{"roleMap", {{{"id", r1}, {"name", "admin"}, {"level", 3}}}},
                                {"role", {{{"id", r1}, {"name", "admin"}, {"permission", {"read"}}}}}});
  Put("config_setting_cache",
      json{{"setting",
            {{"id", Id("s")}, {"warning", {{"warningkind", {{{"id", Id("k1")}, {"name", "high"}}, {{"name", "none"}}}}}}}}});
  Put("config_system_variable_cache",
      json{{"systemVariableMap", {{{"id", Id("v1")}, {"name", "limit"}, {"uid", Id("vu1")}}}},
           {"systemVariable", {{{"id", Id("v1")}, {"name", "limit"}, {"uid", Id("vu1")}, {"value", 42}}}}});
  Put("config_offline_cache", json{{"offlineStatus", {{Id("n1"), true}, {Id("n2"), {{"since", 5}}}}}});
  for (const auto& load : {logic::cacheDept, logic::cacheUser, logic::cacheRole, logic::cacheSetting,
                           logic::cacheSystemVariable, logic::cacheOfflineStatus}) {
    ASSERT_FALSE(load());
  }

  // Strict lists: order and duplicates kept, one missing fails the call.
  auto depts = logic::DeptLogic.FindLocalCacheList({d2, d1, d2});
  ASSERT_TRUE(depts.ok());
  ASSERT_EQ(depts->size(), 3u);
  EXPECT_EQ((*depts)[0]->at("name"), "it");
  EXPECT_EQ((*depts)[1]->at("name"), "ops");
  EXPECT_TRUE(logic::DeptLogic.FindLocalCacheList({}).value().empty());
  EXPECT_EQ(logic::DeptLogic.FindLocalCacheList({d1, Id("none")}).error().text(), logic::kNotFound);
  EXPECT_EQ(logic::RoleLogic.FindLocalMapCacheList({r1}).value().front()->at("level"), 3.0);
  EXPECT_EQ(logic::RoleLogic.FindLocalCache(r1)->Permission, std::vector<std::string>{"read"});

  // The strict set is keyed by each object's own id.
  auto users = logic::UserLogic.FindLocalMapCacheList({Id("u2"), Id("u1")});
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users->size(), 2u);
  EXPECT_EQ(users->at(Id("u1"))->at("mail"), "a@x");
  EXPECT_EQ(logic::UserLogic.FindLocalMapCacheList({Id("u1"), Id("nobody")}).error().text(), logic::kNotFound);
  EXPECT_EQ(logic::UserLogic.FindLocalCache(Id("u2"))->Name, "bo");

  // Concatenations: missing groups passed over, a user listed once per
  // group membership.
  auto names = [](const std::vector<svc::model::User>& l) {
    std::vector<std::string> out;
    for (const auto& u : l) out.push_back(u.Name);
    return out;
  };
  // Ann appears twice because her department list names d1 twice; the unknown group adds nothing,
  // and bo follows from d2.
  EXPECT_EQ(names(*logic::UserLogic.FindLocalDeptUserCacheList({d1, Id("none"), d2})),
            (std::vector<std::string>{"ann", "ann", "bo"}));
  // Asking for r1 twice repeats its whole group, since the lists are joined without removing
  // duplicates.
  EXPECT_EQ(names(*logic::UserLogic.FindLocalRoleUserCacheList({r1, r1})),
            (std::vector<std::string>{"ann", "bo", "ann", "bo"}));
  // The empty role of ann formed no group, and a missing group gives an empty list here, not an
  // error.
  EXPECT_TRUE(logic::UserLogic.FindLocalRoleUserCacheList({""}).value().empty());

  EXPECT_EQ(logic::SettingLogic.FindLocalCache()->ID, Id("s"));
  EXPECT_EQ(*logic::SettingLogic.FindLocalWarnTypeMapCache(Id("k1")), "high");
  // The warning kind without an id must not become reachable through the empty key.
  EXPECT_EQ(logic::SettingLogic.FindLocalWarnTypeMapCache("").error().text(), logic::kNotFound);

  // The value table answers by uid, not by name or id.
  EXPECT_EQ(**logic::SystemVariableLogic.FindLocalNameValueMapCache(Id("vu1")), 42.0);
  EXPECT_FALSE(logic::SystemVariableLogic.FindLocalNameValueMapCache("limit").ok());
  EXPECT_FALSE(logic::SystemVariableLogic.FindLocalNameValueMapCache(Id("v1")).ok());
  EXPECT_EQ(logic::SystemVariableLogic.FindLocalCache(Id("v1"))->Name, "limit");
  EXPECT_EQ(logic::SystemVariableLogic.FindLocalMapCacheList({Id("v1")}).value().size(), 1u);

  // A status may be any JSON value: n1 holds a plain true and n2 an object.
  EXPECT_EQ(**logic::OfflineStatusLogic.FindLocalCache(Id("n1")), true);
  auto offline = logic::OfflineStatusLogic.FindLocalCacheList({Id("n2"), Id("n1")});
  ASSERT_TRUE(offline.ok());
  EXPECT_EQ(*offline->at(Id("n2")), (json{{"since", 5.0}}));
  // One unknown id fails the whole call, and the entry found for n1 is not handed out.
  EXPECT_EQ(logic::OfflineStatusLogic.FindLocalCacheList({Id("n1"), Id("n9")}).error().text(), logic::kNotFound);
}

// ---------------------------------------------------------------- data points

TEST_F(Caches, NodeListIsLenientAndDataPointsSearchDeviceThenComputed) {
  Put("config_cache",
      json{{"model", {{{"id", Id("m")}, {"device", {{"tags", {Tag("t1", "model device")}}}}}}},
           {"node",
            {{{"id", Id("n1")},
              {"device", {{"tags", {Tag("t1", "device"), Tag("t1", "second device")}}}},
              {"computed", {{"tags", {Tag("t1", "computed"), Tag("t2", "computed only")}}}}},
             {{"id", Id("n2")}}}}});
  ASSERT_FALSE(logic::cache());
  // An id without a node is left out of the result, whereas the department and user lists fail as
  // a whole.
  auto list = logic::NodeLogic.FindLocalCacheList({Id("n2"), Id("absent"), Id("n1")});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(list->count(Id("n1")) && list->count(Id("n2")));

  // The lookups run while the table is being filled, so the loop only compares answers that were
  // already taken.
  struct Case {
    svc::Result<svc::model::Tag> got;
    std::string name_or_error;
  };
  // t1 occurs twice under device and once under computed, and the first device entry wins; t2
  // exists only under computed. Tag ids are matched with letter case, so T1 is not found. A known
  // node without the tag gives kNoTag, an unknown one kNotFound.
  const std::vector<Case> cases = {
      {logic::NodeLogic.FindCacheTag(Id("n1"), "t1"), "device"},
      {logic::NodeLogic.FindCacheTag(Id("n1"), "t2"), "computed only"},
      {logic::NodeLogic.FindCacheTag(Id("n1"), "T1"), logic::kNoTag},
      {logic::NodeLogic.FindCacheTag(Id("n2"), "t1"), logic::kNoTag},
      {logic::NodeLogic.FindCacheTag(Id("absent"), "t1"), logic::kNotFound},
      {logic::ModelLogic.FindCacheTag(Id("m"), "t1"), "model device"},
      {logic::ModelLogic.FindCacheTag(Id("absent"), "t1"), logic::kNotFound},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.got.ok() ? c.got->Name : c.got.error().text(), c.name_or_error) << "case " << i;
  }
}

TEST_F(Caches, TagSearchOrderChildrenAndStoredAnswers) {
  std::string parent_model = Id("pm"), child_model = Id("cm"), plain_model = Id("plain");
  // Only the name of the model's tag varies between calls, which lets a later check tell a stored
  // answer from a new search.
  auto snapshot = [&](const std::string& model_tag_name) {
    // Of the children of p, gone has no node, c1 has a known model and c2 an unknown one. The tag
    // cmodel is present both in the model of c1 and on c2 itself, so the name found reveals the
    // order of the search.
    return json{
        {"model",
         {{{"id", parent_model},
           {"computed", {{"auto", true}}},
           {"device", {{"tags", {Tag("both", model_tag_name)}}}}},
          {{"id", plain_model}, {"computed", {{"auto", false}}}},
          {{"id", child_model}, {"computed", {{"tags", {Tag("cmodel", "child model")}}}}}}},
        {"node",
         {{{"id", Id("p")},
           {"model", parent_model},
           {"child", {Id("gone"), Id("c1"), Id("c2")}},
           {"device", {{"tags", {Tag("both", "parent node"), Tag("own", "parent node own")}}}}},
          {{"id", Id("q")}, {"model", plain_model}, {"child", {Id("c1")}}},
          {{"id", Id("c1")}, {"model", child_model}, {"device", {{"tags", {Tag("cnode", "child node")}}}}},
          {{"id", Id("c2")}, {"model", Id("unknown")}, {"device", {{"tags", {Tag("cmodel", "too late")}}}}}}}};
  };
  Put("config_cache", snapshot("model"));
  ASSERT_FALSE(logic::cache());
  auto& tags = logic::TagLogic;
  // Each call names its own uid, as the stored answers are keyed uid|tag.
  auto find = [&](const std::string& model, const std::string& node, const std::string& uid,
                  const std::string& tag) {
    // Folds success and failure into one string, so a tag name and an error text can be checked in
    // the same way.
    auto r = tags.FindLocalCache(model, node, Id(uid), tag);
    return r.ok() ? r->Name : r.error().text();
  };
  // The model before the node.
  EXPECT_EQ(find(parent_model, Id("p"), "u1", "both"), "model");
  EXPECT_EQ(find(parent_model, Id("p"), "u1", "own"), "parent node own");
  // Children in order (missing ones passed over): the child node, then its
  // model.
  EXPECT_EQ(find(parent_model, Id("p"), "u1", "cnode"), "child node");
  // Each child is finished, model included, before the next one is tried. If all child nodes were
  // searched ahead of their models, c2 would answer with "too late".
  EXPECT_EQ(find(parent_model, Id("p"), "u1", "cmodel"), "child model");
  // No child search when the model's Auto is off or the model is unknown.
  EXPECT_EQ(find(plain_model, Id("q"), "u2", "cnode"),
            "模型:" + plain_model + " 节点:" + Id("q") + " uid:" + Id("u2") + " 中未找到tag:cnode");
  EXPECT_EQ(find(Id("unknown"), Id("p"), "u3", "cnode"),
            "模型:" + Id("unknown") + " 节点:" + Id("p") + " uid:" + Id("u3") + " 中未找到tag:cnode");
  // Only the node known: its own tags.
  EXPECT_EQ(find(Id("unknown"), Id("p"), "u3", "both"), "parent node");

  // Answers are stored under uid|tag and given again without a search,
  // whatever model and node the later call names ...
  auto held = tags.tagCache();
  EXPECT_TRUE(held->Load(Id("u1") + "|both"));
  EXPECT_FALSE(held->Load(Id("u2") + "|cnode"));  // failures are not stored
  // A search could not find this, since an unknown model rules out the children; the answer was
  // stored under u1|cnode by the earlier call.
  EXPECT_EQ(find(Id("unknown"), Id("q"), "u1", "cnode"), "child node");
  Put("config_cache", snapshot("model, renamed"));
  ASSERT_FALSE(logic::cacheEvent());  // another refresh keeps the answers
  EXPECT_EQ(find(parent_model, Id("p"), "u1", "both"), "model");
  // ... until the next "config_cache" load drops them; a holder of the old
  // table still reads it.
  ASSERT_FALSE(logic::cache());
  EXPECT_EQ(find(parent_model, Id("p"), "u1", "both"), "model, renamed");
  EXPECT_EQ(held->Load(Id("u1") + "|both").value()->Name, "model");
  // Two different pointers show that the load put a new table in place and did not empty the old
  // one, so a reader that holds the old table is not disturbed.
  EXPECT_NE(held, tags.tagCache());
}

// Lookups of every kind race loads of the same snapshots (for
// ThreadSanitizer), and the answers stay whole.
TEST_F(Caches, LookupsRaceRefreshes) {
  // The ids are the same in all rounds, so a lookup has no valid reason to fail between loads;
  // only the names carry the round, which shows at the end whose data is held.
  auto snapshot = [&](int round) {
    json models = json::array(), nodes = json::array();
    for (int i = 0; i < 50; ++i) {
      std::string n = std::to_string(i);
      models.push_back({{"id", Id("m" + n)}, {"name", std::to_string(round)},
                        {"device", {{"tags", {Tag("t", std::to_string(round))}}}}});
      nodes.push_back({{"id", Id("n" + n)}, {"uid", Id("u" + n)}, {"model", Id("m" + n)},
                       {"name", std::to_string(round)}});
    }
    return json{{"model", models}, {"node", nodes}};
  };
  Put("config_cache", snapshot(0));
  // Loaded before the readers start, as they would otherwise count lookups in tables that do not
  // hold these ids yet.
  ASSERT_FALSE(logic::cache());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; !stop; ++i) {
        // Adding r shifts the threads against each other, so that they tend to touch different
        // entries at the same moment.
        std::string n = std::to_string((i + r) % 50);
        auto node = logic::NodeLogic.FindLocalCache(Id("n" + n));
        auto by_uid = logic::NodeLogic.FindLocalCacheUid(Id("u" + n));
        auto group = logic::NodeLogic.FindLocalCacheByModelID(Id("m" + n));
        auto tag = logic::TagLogic.FindLocalCache(Id("m" + n), Id("n" + n), Id("u" + n), "t");
        auto map = logic::ModelLogic.FindLocalMapCache(Id("m" + n));
        // Each group has exactly one node, so a size other than 1 means that a reader saw it half
        // built or filled twice. The name is only required to be non-empty, because any round may
        // be current at this point.
        if (!node.ok() || !by_uid.ok() || !group.ok() || (*group)->size() != 1 || !tag.ok() || !map.ok() ||
            node->ID != Id("n" + n) || tag->Name.empty()) {
          ++wrong;
        }
      }
    });
  }
  for (int round = 1; round <= 20; ++round) {
    Put("config_cache", snapshot(round));
    ASSERT_FALSE(logic::cache());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(logic::NodeLogic.FindLocalCache(Id("n7"))->Name, "20");
  // Readers stored answers for this uid and tag during earlier rounds. The final load must have
  // dropped them, and a search that overlapped it must not have put an old answer into the new
  // table; otherwise a name below 20 would show up.
  EXPECT_EQ(logic::TagLogic.FindLocalCache(Id("m7"), Id("n7"), Id("u7"), "t")->Name, "20");
}

// ---------------------------------------------------------- Init and refresh

class Refresh : public Caches {
 protected:
  void SetUp() override {
    Caches::SetUp();
    auto& store = svc::config::Global();
    store.SetDefault("mqtt.enable", "true");
    store.SetDefault("redis.enable", "true");
    store.SetDefault("cache.enable", "true");
  }
  void TearDown() override {
    // The bus goes first, while the Redis client still exists, so that a late notification is not
    // delivered after the client is gone.
    svc::mq::mqtt::Close();
    auto& store = svc::config::Global();
    store.SetDefault("mqtt.enable", "false");
    store.SetDefault("redis.enable", "false");
    Caches::TearDown();
  }
  // Tests call this before logic::Init, which needs a connected bus to subscribe on.
  void ConnectBus() {
    svc::mq::mqtt::Settings s;
    s.enable = true;
    s.host = "127.0.0.1";
    s.port = std::stoi(Env("TW_MQTT_PORT"));
    s.topic = "data/";
    s.clientId = Unique("tw-cache-");
    s.connect_timeout = 5s;
    svc::mq::mqtt::Init(s);
    // Nothing is taken from Init here, so the presence of a current client is the sign that the
    // connection was made.
    ASSERT_TRUE(svc::mq::mqtt::CurrentClient());
  }
  void Notify(const std::vector<std::string>& payloads) { PublishNotifications(payloads); }
};

TEST_F(Refresh, OffUnlessAllThreeSettingsAreOn) {
  ConnectBus();
  Put("config_dept_cache", json{{"dept", {{{"id", Id("d")}}}}});
  uint64_t before = logic::RefreshLoadsDone();
  // One switch is off at a time and on again afterwards, so Init runs with the other two on and
  // each switch is shown to be enough to stop it.
  for (const char* off : {"mqtt.enable", "redis.enable", "cache.enable"}) {
    svc::config::Global().SetDefault(off, "false");
    logic::Init();
    svc::config::Global().SetDefault(off, "true");
  }
  // Nothing loaded, nothing subscribed: a notification finds no listener.
  Notify({"config_dept_cache"});
  // There is no event to wait for when nothing should happen, so a fixed pause gives an unwanted
  // listener time to act.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logic::DeptLogic.FindLocalCacheList({Id("d")}).error().text(), logic::kNotFound);
  EXPECT_EQ(logic::RefreshLoadsDone(), before);
}

TEST_F(Refresh, InitLoadsThenNotificationsReloadTheirSnapshot) {
  ConnectBus();
  LogCapture log;
  Put("config_cache", json{{"node", {{{"id", Id("n")}, {"name", "start"}}}}});
  Put("config_dept_cache", json{{"dept", {{{"id", Id("d")}, {"name", "start"}}}}});
  // The first loads are finished when Init returns, which is why the lookups follow without any
  // waiting.
  logic::Init();
  EXPECT_EQ(logic::NodeLogic.FindLocalCache(Id("n"))->Name, "start");
  EXPECT_EQ(logic::DeptLogic.FindLocalCacheList({Id("d")}).value()[0]->at("name"), "start");
  EXPECT_FALSE(log.Has("更新缓存接收消息错误")) << log.Text();

  // Only the nine exact keys act: the node snapshot is rewritten but only
  // the department one is named exactly.
  Put("config_cache", json{{"node", {{{"id", Id("n")}, {"name", "refreshed"}}}}});
  Put("config_dept_cache", json{{"dept", {{{"id", Id("d")}, {"name", "refreshed"}}}}});
  uint64_t before = logic::RefreshLoadsDone();
  // The explicit length 13 keeps the zero byte after the 12 letters of config_cache; built without
  // it, the string would equal the exact key and trigger a load. The payload of 1 << 20 letters is
  // 1 MiB long. The one exact key stands last.
  Notify({"Config_cache", "config_cache ", " config_cache", "config_cache\n", std::string("config_cache\0", 13),
          std::string("\xff\xfe\x00\x01", 4), std::string(1 << 20, 'c'), "config_dept_cache"});
  // As the exact key was sent last, the near misses before it have had their turn once its load is
  // counted, which makes the check for exactly one more load meaningful.
  ASSERT_TRUE(WaitFor([&] { return logic::RefreshLoadsDone() > before; }));
  // Waits until no load is left over, so the count read next no longer moves.
  ASSERT_TRUE(logic::WaitRefreshIdle(10s));
  EXPECT_EQ(logic::RefreshLoadsDone(), before + 1);
  EXPECT_EQ(logic::DeptLogic.FindLocalCacheList({Id("d")}).value()[0]->at("name"), "refreshed");
  EXPECT_EQ(logic::NodeLogic.FindLocalCache(Id("n"))->Name, "start");
  EXPECT_TRUE(log.Has("更新缓存:config_dept_cache")) << log.Text();

  // The node snapshot rewritten above is picked up only now that its key is named exactly.
  Notify({"config_cache"});
  ASSERT_TRUE(WaitFor([&] { return logic::NodeLogic.FindLocalCache(Id("n"))->Name == "refreshed"; }));

  // A snapshot that does not decode: the loader's line, the tables unchanged.
  PutText("config_user_cache", R"({"userStruct":{"id":1}})");
  // A number in createTime, which wants text, fails the whole snapshot, so the name "broken" must
  // not reach the table.
  PutText("config_cache", R"({"node":[{"id":")" + Id("n") + R"(","name":"broken","createTime":1}]})");
  Notify({"config_user_cache", "config_cache"});
  // Both log lines are awaited first; checking the node earlier could pass simply because the load
  // had not run yet.
  ASSERT_TRUE(WaitFor([&] { return log.Has("更新模型及节点缓存错误:解析结构错误:") && log.Has("更新用户缓存错误:解析Map错误:"); }))
      << log.Text();
  EXPECT_EQ(logic::NodeLogic.FindLocalCache(Id("n"))->Name, "refreshed");
}

TEST_F(Refresh, AFloodOfNotificationsIsFoldedPerKey) {
  ConnectBus();
  svc::logger::SetLevel(svc::logger::Level::Info);
  // A snapshot that takes a while to load, so notifications pile up.
  json nodes = json::array();
  // 3000 nodes spread over ten models, i % 10, so each group holds 300.
  for (int i = 0; i < 3000; ++i) {
    nodes.push_back({{"id", Id("n" + std::to_string(i))}, {"uid", Id("u" + std::to_string(i))},
                     {"model", Id("m" + std::to_string(i % 10))}, {"device", {{"tags", {Tag("t", "x")}}}}});
  }
  Put("config_cache", json{{"node", nodes}});
  logic::Init();
  // Only the last node changes, and the wait below looks for that change, so it ends after a load
  // of the second snapshot and not of the first.
  nodes[2999]["name"] = "last";
  Put("config_cache", json{{"node", nodes}});
  uint64_t before = logic::RefreshLoadsDone();
  Notify(std::vector<std::string>(300, "config_cache"));
  ASSERT_TRUE(WaitFor([&] { return logic::NodeLogic.FindLocalCache(Id("n2999"))->Name == "last"; }));
  ASSERT_TRUE(logic::WaitRefreshIdle(20s));
  uint64_t loads = logic::RefreshLoadsDone() - before;
  // At least one load has to follow, or the new snapshot would be missed. How many run depends on
  // timing, so the upper bound is loose: fewer than 100 for 300 notifications.
  EXPECT_GE(loads, 1u);
  EXPECT_LT(loads, 100u) << "300 notifications for one key must not each start a load";
}

}  // namespace

namespace {

// The program itself with the caches on: the start-up loads the snapshots
// and subscribes, and a notification reaches the refresh handler.
TEST(CacheStartup, ProgramStartsWithCachesAndListensForRefreshes) {
  tw::test::TempDir dir;
  int port = tw::test::FreePort();
  // Debug level is needed for the refresh line awaited below. The file has no bus, Redis or cache
  // settings; those are passed in through vars.
  dir.Write("etc/config.ini", "[log]\nlevel = debug\n[service]\nenable = true\nhost = 127.0.0.1\nport = " +
                                  std::to_string(port) + "\n");
  std::map<std::string, std::string> vars = {
      {"MQTT.ENABLE", "true"},         {"MQTT.HOST", "127.0.0.1"},
      {"MQTT.PORT", Env("TW_MQTT_PORT")}, {"REDIS.ENABLE", "true"},
      {"REDIS.HOST", "127.0.0.1"},     {"REDIS.PORT", Env("TW_REDIS_PORT")},
      {"REDIS.PASSWORD", Env("TW_REDIS_PASS")}, {"REDIS.DB", std::to_string(kRedisDb)},
      {"CACHE.ENABLE", "true"}};
  tw::test::Process p({tw::test::BuiltProgram("bin/tarnwick")}, dir.path(), vars);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Stops early when the program exits, so the next assertion can show its output at once and not
  // after 40 seconds. A status other than 0 means that some HTTP answer came back.
  ASSERT_TRUE(tw::test::WaitFor([&] { return !p.Running() || tw::test::Http("GET", url).status != 0; }, 40s));
  ASSERT_TRUE(p.Running()) << p.Stdout() << p.Stderr();

  // Sent only after the program has answered over HTTP, because a notification that comes before
  // the subscription could be missed.
  PublishNotifications({"config_role_cache"});
  EXPECT_TRUE(p.WaitForOutput("更新缓存:config_role_cache")) << p.Stdout();
  p.Signal(SIGTERM);
  // SIGTERM has to lead to an orderly exit with code 0 within 40 seconds, even with the bus and
  // the caches running.
  EXPECT_EQ(p.Wait(40s), 0) << p.Stdout() << p.Stderr();
  EXPECT_EQ((p.Stdout() + p.Stderr()).find("level=fatal"), std::string::npos) << p.Stdout();
}

}  // namespace
