// The program's start-up and stop with stores enabled: a store that opens
// lets the program serve and stop with status 0; one that does not ends
// the start-up with its fatal line and status 1.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "tests/mqtt/broker_env.h"
#include "tests/support/support.h"

namespace {

using tw::test::Process;
using tw::test::TempDir;
using twtest::Env;
using Vars = std::map<std::string, std::string>;

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs the program with the settings in vars (as environment variables);
// when it comes up serving HTTP it is stopped with SIGTERM.
Outcome RunProgram(const Vars& vars) {
  TempDir dir;
  int port = tw::test::FreePort();
  dir.Write("etc/config.ini", "[log]\nlevel = info\n[service]\nenable = true\nhost = 127.0.0.1\nport = " +
                                  std::to_string(port) + "\n");
  Process p({tw::test::BuiltProgram("bin/tarnwick")}, dir.path(), vars);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  bool up = tw::test::WaitFor([&] { return !p.Running() || tw::test::Http("GET", url).status != 0; },
                              std::chrono::seconds(40));
  if (up && p.Running()) p.Signal(SIGTERM);
  Outcome o;
  o.status = p.Wait(std::chrono::seconds(40));
  o.output = p.Stdout() + p.Stderr();
  return o;
}

struct Case {
  const char* name;
  Vars vars;
  int status;
  std::string text;  // expected in the output when not empty
};

// Runs every case; a successful start and stop must log nothing holding
// quiet (the store's failure lines).
void Check(const std::vector<Case>& cases, const std::string& quiet) {
  for (const auto& c : cases) {
    Outcome o = RunProgram(c.vars);
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.output;
    if (!c.text.empty()) {
      EXPECT_NE(o.output.find(c.text), std::string::npos) << c.name << "\n" << o.output;
    }
    if (c.status == 0) {
      EXPECT_EQ(o.output.find(quiet), std::string::npos) << c.name << "\n" << o.output;
    }
    EXPECT_EQ(o.output.find("Secret-Not-Shown"), std::string::npos) << c.name;
  }
}

Vars RedisVars(const std::string& host, const std::string& port) {
  return {{"REDIS.ENABLE", "true"}, {"REDIS.HOST", host}, {"REDIS.PORT", port},
          {"REDIS.PASSWORD", Env("TW_REDIS_PASS")}};
}

std::string FirstClusterPort() {
  std::istringstream in(Env("TW_REDIS_CLUSTER_PORTS"));
  std::string p;
  in >> p;
  return p;
}

}  // namespace

TEST(Startup, RedisOpensOrEndsTheStart) {
  std::string down = std::to_string(twtest::FreePort());
  Vars acl = RedisVars("127.0.0.1", Env("TW_REDIS_PORT"));
  acl["REDIS.USERNAME"] = Env("TW_REDIS_USER");
  acl["REDIS.PASSWORD"] = Env("TW_REDIS_USER_PASS");
  acl["REDIS.DB"] = "2";
  Vars wrong = acl;
  wrong["REDIS.PASSWORD"] = "Secret-Not-Shown";
  Vars cluster = RedisVars("127.0.0.1", FirstClusterPort());
  cluster["REDIS.CLUSTER"] = "true";
  cluster["REDIS.CLUSTERNODE"] = "127.0.0.1:" + FirstClusterPort();
  Vars cluster_down = cluster;
  cluster_down["REDIS.PORT"] = down;
  cluster_down["REDIS.CLUSTERNODE"] = "127.0.0.1:" + down;
  Check({
      {"single", RedisVars("127.0.0.1", Env("TW_REDIS_PORT")), 0, ""},
      {"single over IPv6", RedisVars("::1", Env("TW_REDIS_PORT")), 0, ""},
      {"ACL user and database", acl, 0, ""},
      {"cluster", cluster, 0, ""},
      {"refused", RedisVars("127.0.0.1", down), 1,
       "Redis 客户端创建错误: dial tcp 127.0.0.1:" + down + ": Connection refused"},
      {"refused over IPv6", RedisVars("::1", down), 1,
       "Redis 客户端创建错误: dial tcp [::1]:" + down + ": Connection refused"},
      {"wrong password", wrong, 1, "Redis 客户端创建错误: WRONGPASS"},
      {"cluster refused", cluster_down, 1,
       "Redis Cluster客户端创建错误: dial tcp 127.0.0.1:" + down + ": Connection refused"},
  }, "Redis");
}

TEST(Startup, SqlOpensByDialectOrEndsTheStart) {
  Check({
      {"sqlite3", {{"DB.ENABLE", "true"}, {"DB.DIALECT", "sqlite3"}, {"DB.URL", "store.db"}}, 0, ""},
      // Opening does not connect, so an unreachable server is no start-up failure.
      {"postgres not reached", {{"DB.ENABLE", "true"}, {"DB.DIALECT", "postgres"}, {"DB.URL", "host=127.0.0.1 port=1"}}, 0, ""},
      {"unknown dialect", {{"DB.ENABLE", "true"}, {"DB.DIALECT", "nosuch"}}, 1,
       "DB 客户端创建错误: sql: unknown driver \\\"nosuch\\\""},
      {"empty dialect", {{"DB.ENABLE", "true"}}, 1, "DB 客户端创建错误: sql: unknown driver \\\"\\\""},
  }, "Conn????");
}

TEST(Startup, InfluxClientsOrTheUdpFailure) {
  std::string port = Env("TW_INFLUX_PORT");
  Check({
      {"http", {{"INFLUX.ENABLE", "true"}, {"INFLUX.HOST", "127.0.0.1"}, {"INFLUX.PORT", port}}, 0, ""},
      // Creating the HTTP client does not contact the server.
      {"http not reached", {{"INFLUX.ENABLE", "true"}, {"INFLUX.HOST", "no-such-host.invalid"}}, 0, ""},
      {"udp over IPv6",
       {{"INFLUX.ENABLE", "true"}, {"INFLUX.HOST", "::1"}, {"INFLUX.MODE", "udp"}, {"INFLUX.UDPPORT", "8089"}}, 0, ""},
      {"udp host unknown",
       {{"INFLUX.ENABLE", "true"}, {"INFLUX.HOST", "no-such-host.invalid"}, {"INFLUX.MODE", "udp"}}, 1,
       "Influx UDP客户端创建错误: dial udp no-such-host.invalid:8089: lookup no-such-host.invalid"},
  }, "Influx");
}

TEST(Startup, TaosOpensItsPoolOverRest) {
  Vars taos = {{"TAOS.ENABLE", "true"}, {"TAOS.HOST", "127.0.0.1"}, {"TAOS.PORT", Env("TW_TAOS_PORT")},
               {"TAOS.USERNAME", Env("TW_TAOS_USER")}, {"TAOS.PASSWORD", Env("TW_TAOS_PASS")}};
  Check({
      {"taos", taos, 0, ""},
      // Opening the pool does not contact the server.
      {"taos not reached", {{"TAOS.ENABLE", "true"}, {"TAOS.HOST", "no-such-host.invalid"}}, 0, ""},
  }, "taos");
}

TEST(Startup, MongoConnectsOrEndsTheStart) {
  Vars mongo = {{"MONGO.ENABLE", "true"}, {"MONGO.HOST", "127.0.0.1"}, {"MONGO.PORT", Env("TW_MONGO_PORT")},
                {"MONGO.USERNAME", Env("TW_MONGO_USER")}, {"MONGO.PASSWORD", Env("TW_MONGO_PASS")}};
  Vars wrong = mongo;
  wrong["MONGO.PASSWORD"] = "Secret-Not-Shown";
  Vars slash = mongo;
  slash["MONGO.PASSWORD"] = "a/b";
  Check({
      {"mongo", mongo, 0, ""},
      {"wrong password", wrong, 1, "Mongo客户端 Ping 错误: Authentication failed."},
      // The password goes into the connection string unescaped.
      {"slash in password", slash, 1, "Mongo客户端创建错误: "},
  }, "Mongo");
}
