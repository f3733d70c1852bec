// The authorization filter in the built program: what start-up refuses, and
// requests through the program's own routes with the test Redis server.
#include <gtest/gtest.h>
#include <signal.h>

#include "service/db/redis/redis.h"
#include "tests/auth/sign.h"
#include "tests/mqtt/broker_env.h"
#include "tests/support/support.h"

using tw::test::Http;
using tw::test::Process;
using tw::test::TempDir;

namespace {

// Starts the built program with a written config.ini and checks the filter from outside, by exit
// code, log output and HTTP answers. Ini and RedisIni put the configuration together; each test
// writes it into a temporary directory, which is also where the process runs. One test expects
// start-up to be refused, the other puts a user record into Redis, sends requests and then stops
// the program with SIGTERM. Both also check that the key does not show up in the output.
std::string Program() { return tw::test::BuiltProgram("bin/tarnwick"); }

// extra is appended after the [service] section, so it must open with a section header of its own.
std::string Ini(int port, const std::string& extra) {
  return "[log]\nlevel = info\n[service]\nenable = true\nhost = 127.0.0.1\nport = " + std::to_string(port) +
         "\n" + extra;
}

std::string RedisIni() {
  return "[redis]\nenable = true\nhost = 127.0.0.1\nport = " + twtest::Env("TW_REDIS_PORT") +
         "\npassword = " + twtest::Env("TW_REDIS_PASS") + "\n";
}

}  // namespace

// Each case leaves out one thing the filter needs: the first has no hmacKey line, the second no
// [redis] section. Both must end with exit code 1 and the exact fatal message.
TEST(AuthProgram, RefusesToStartWithoutKeyOrRedis) {
  struct Case {
    const char* name;
    std::string ini;
    std::string fatal;
  } cases[] = {
      {"empty key", "[auth]\nmiddleware = true\n" + RedisIni(),
       "auth.middleware is on, but auth.hmacKey is empty: anyone could sign a token"},
      {"no redis", "[auth]\nmiddleware = true\nhmacKey = 0123456789abcdef\n",
       "auth.middleware is on, but redis.enable is off: the filter reads the user records from Redis"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("etc/config.ini", Ini(tw::test::FreePort(), c.ini));
    Process p({Program()}, dir.path());
    EXPECT_EQ(p.Wait(), 1) << c.name << ": " << p.Stderr();
    // The streams are joined, so the test does not depend on which one the log uses.
    std::string out = p.Stdout() + p.Stderr();
    EXPECT_NE(out.find("level=fatal msg=\"" + c.fatal + "\""), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find("0123456789abcdef"), std::string::npos) << c.name;
  }
}

TEST(AuthProgram, EveryRoutePassesTheFilter) {
  const std::string key = "short-key";  // shorter than 16 bytes: taken, with a warning
  auto store = std::make_shared<svc::db::redis::SingleServer>([] {
    svc::db::redis::Options o;
    o.addr = "127.0.0.1:" + twtest::Env("TW_REDIS_PORT");
    o.password = twtest::Env("TW_REDIS_PASS");
    return o;
  }());
  const std::string user = twtest::Unique("authprogram-");
  // The record grants edit alone: reload (PUT) will pass and debug (POST), which needs
  // mqttclient.add, will get 403.
  ASSERT_FALSE(store->Set(user, R"({"isSuper":false,"isShare":false,"permissions":["mqttclient.edit"]})"));

  TempDir dir;
  int port = tw::test::FreePort();
  dir.Write("etc/config.ini", Ini(port, "[auth]\nmiddleware = true\nhmacKey = " + key + "\n" + RedisIni()));
  Process p({Program()}, dir.path());
  auto url = [&](const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; };
  // Polls for up to ten seconds until the program listens. OPTIONS is used because it is answered
  // with 204 without a token.
  ASSERT_TRUE(tw::test::WaitFor([&] { return Http("OPTIONS", url("/")).status == 204; }, std::chrono::seconds(10)))
      << p.Stderr();

  const std::string bearer = "Authorization: Bearer " + authtest::HS256(R"({"id":")" + user + R"("})", key);
  auto r = Http("PUT", url("/gateway/mqttclient/reload"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"auth\":\"token contains an invalid number of segments\"}\n");
  r = Http("PUT", url("/gateway/mqttclient/reload"), "", {bearer});
  EXPECT_EQ(r.status, 200) << r.body;
  r = Http("POST", url("/gateway/mqttclient/debug"), "{}", {bearer});
  EXPECT_EQ(r.status, 403);
  // 403 means the token and the record were accepted and the permission was missing; the same
  // request without a token gives 401 below.
  EXPECT_EQ(r.body, "{\"auth\":\"无对应权限\"}\n");
  r = Http("POST", url("/gateway/mqttclient/debug"), "{}");
  EXPECT_EQ(r.status, 401);
  // A request that matches no route is checked too.
  r = Http("GET", url("/gateway/mqttclient/nothing"));
  EXPECT_EQ(r.status, 401);
  // The API description ends in html: public.
  r = Http("GET", url("/gateway/mqttclient/swagger/index.html"));
  EXPECT_EQ(r.status, 200);
  r = Http("PUT", url("/gateway/mqttclient/reload"), "", {"Request-Type: service"});
  EXPECT_EQ(r.status, 200);

  p.Signal(SIGTERM);
  // Waiting for the exit first means the output searched below covers the whole run.
  EXPECT_EQ(p.Wait(), 0);
  std::string out = p.Stdout() + p.Stderr();
  // The key has 9 bytes. The warning must be logged, but without the key itself, as the next check
  // shows.
  EXPECT_NE(out.find("auth.hmacKey is shorter than 16 bytes"), std::string::npos) << out;
  EXPECT_EQ(out.find(key), std::string::npos) << out;
  store->Del(user);
}
