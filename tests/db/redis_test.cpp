// Redis clients against the test Redis server and the three-node cluster
// of scripts/test-servers.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "service/db/redis/redis.h"
#include "tests/mqtt/broker_env.h"

namespace {

namespace redis = svc::db::redis;
using twtest::Env;
using twtest::Unique;

redis::Options Single(const std::string& host = "127.0.0.1") {
  redis::Options o;
  o.addr = redis::JoinHostPort(host, std::stoi(Env("TW_REDIS_PORT")));
  o.password = Env("TW_REDIS_PASS");
  return o;
}

std::vector<std::string> ClusterAddrs() {
  std::istringstream in(Env("TW_REDIS_CLUSTER_PORTS"));
  std::vector<std::string> out;
  for (std::string p; in >> p;) out.push_back("127.0.0.1:" + p);
  return out;
}

redis::ClusterOptions ClusterOpts() {
  auto addrs = ClusterAddrs();
  redis::ClusterOptions o;
  o.seed = addrs.at(1);
  o.nodes = {addrs.at(0), addrs.at(2)};
  o.password = Env("TW_REDIS_PASS");
  return o;
}

// A direct client of one cluster node.
redis::SingleServer Node(const std::string& addr) {
  redis::Options o;
  o.addr = addr;
  o.password = Env("TW_REDIS_PASS");
  return redis::SingleServer(o);
}

}  // namespace

TEST(RedisAddress, BracketsIPv6Hosts) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  } cases[] = {
      {"::1", 6379, "[::1]:6379"},
      {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
      {"127.0.0.1", 6379, "127.0.0.1:6379"},
      {"redis", 6380, "redis:6380"},
  };
  for (const auto& c : cases) EXPECT_EQ(redis::JoinHostPort(c.host, c.port), c.want);
}

TEST(RedisSingle, CredentialsDatabaseAndAddressForms) {
  // Default user by password, over IPv4 and IPv6 loopback.
  for (std::string host : {"127.0.0.1", "::1"}) {
    redis::SingleServer c(Single(host));
    ASSERT_FALSE(c.Ping()) << host;
    std::string key = Unique("tw:single:");
    ASSERT_FALSE(c.Set(key, std::string("v\0\r\n1", 5)));
    auto got = c.Get(key);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, std::string("v\0\r\n1", 5));
    EXPECT_EQ(*c.Del(key), 1);
    auto gone = c.Get(key);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
    EXPECT_FALSE(c.Close());
  }
  // An ACL user with user name and password; database 3 is not database 0.
  redis::Options o = Single();
  o.username = Env("TW_REDIS_USER");
  o.password = Env("TW_REDIS_USER_PASS");
  o.db = 3;
  redis::SingleServer acl(o);
  redis::SingleServer db0(Single());
  std::string key = Unique("tw:db:");
  ASSERT_FALSE(acl.Set(key, "three"));
  EXPECT_EQ(acl.Get(key)->value_or(""), "three");
  EXPECT_FALSE(db0.Get(key)->has_value());
  EXPECT_EQ(*acl.Del(key), 1);
}

TEST(RedisSingle, FailuresCarryTheReasonButNeverThePassword) {
  redis::Options wrong = Single();
  wrong.username = Env("TW_REDIS_USER");
  wrong.password = "not-the-password";
  auto e = redis::SingleServer(wrong).Ping();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("WRONGPASS"), std::string::npos) << e.text();
  EXPECT_EQ(e.text().find("not-the-password"), std::string::npos) << e.text();

  redis::Options none = Single();
  none.password.clear();
  auto noauth = redis::SingleServer(none).Get("k");
  ASSERT_FALSE(noauth.ok());
  EXPECT_NE(noauth.error().text().find("NOAUTH"), std::string::npos) << noauth.error().text();

  redis::Options down = Single();
  int port = twtest::FreePort();
  down.addr = "127.0.0.1:" + std::to_string(port);
  auto refused = redis::SingleServer(down).Ping();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");

  // A server error reply is an error, and the connection stays usable.
  redis::SingleServer c(Single());
  auto bad = c.Do({"NOSUCHCOMMAND"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("ERR unknown command", 0), 0u) << bad.error().text();
  EXPECT_FALSE(c.Ping());
}

TEST(RedisSingle, ManyThreadsShareABoundedPool) {
  redis::Options o = Single();
  o.pool_size = 4;
  redis::SingleServer c(o);
  std::string prefix = Unique("tw:conc:");
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string key = prefix + std::to_string(t) + ":" + std::to_string(i % 10);
        std::string val = std::to_string(t * 1000 + i);
        if (c.Set(key, val)) ++wrong;
        auto got = c.Get(key);
        if (!got.ok() || got->value_or("") != val) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 0; t < 16; ++t) {
    for (int i = 0; i < 10; ++i) c.Del(prefix + std::to_string(t) + ":" + std::to_string(i));
  }
}

TEST(RedisSingle, CloseRacesCommands) {
  redis::Options o = Single();
  o.pool_size = 3;
  redis::SingleServer c(o);
  std::string key = Unique("tw:close:");
  ASSERT_FALSE(c.Set(key, "x"));
  std::atomic<bool> go{true};
  std::atomic<int> ok{0}, closed{0}, other{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      while (go) {
        auto r = c.Get(key);
        if (r.ok() && r->value_or("") == "x") {
          ++ok;
        } else if (!r.ok() && r.error().text() == "redis: client is closed") {
          ++closed;
          return;
        } else {
          ++other;
          return;
        }
      }
    });
  }
  ASSERT_TRUE(twtest::WaitFor([&] { return ok.load() > 100; }));
  EXPECT_FALSE(c.Close());
  ASSERT_TRUE(twtest::WaitFor([&] { return closed.load() + other.load() == 8; }));
  go = false;
  for (auto& t : ts) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(c.Get(key).error().text(), "redis: client is closed");
  EXPECT_EQ(c.Close().text(), "redis: client is closed");
  redis::SingleServer(Single()).Del(key);
}

TEST(RedisCluster, KeysOnEveryNodeFollowMovedAndAreRemembered) {
  redis::Cluster c(ClusterOpts());
  ASSERT_FALSE(c.Ping());
  EXPECT_EQ(c.NodeOf(0), ClusterAddrs().at(0));
  std::string prefix = Unique("tw:cl:");
  std::map<std::string, int> per_node;
  for (int i = 0; i < 60; ++i) {
    std::string key = prefix + std::to_string(i);
    ASSERT_FALSE(c.Set(key, std::to_string(i))) << key;
    auto got = c.Get(key);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->value_or(""), std::to_string(i));
    // The remembered owner holds the key: a direct GET there answers it.
    std::string owner = c.NodeOf(redis::Cluster::Slot(key));
    ++per_node[owner];
    auto direct = Node(owner).Get(key);
    ASSERT_TRUE(direct.ok()) << owner << ": " << direct.error().text();
    EXPECT_EQ(direct->value_or(""), std::to_string(i));
  }
  EXPECT_EQ(per_node.size(), 3u);  // 60 keys land on all three primaries
  for (int i = 0; i < 60; ++i) EXPECT_EQ(*c.Del(prefix + std::to_string(i)), 1);
}

TEST(RedisCluster, SlotsAndHashTags) {
  // Known values of the cluster's key hash.
  EXPECT_EQ(redis::Cluster::Slot("foo"), 12182);
  EXPECT_EQ(redis::Cluster::Slot("123456789"), 12739);
  EXPECT_EQ(redis::Cluster::Slot("{user1000}.following"), redis::Cluster::Slot("user1000"));
  EXPECT_EQ(redis::Cluster::Slot("foo{}{bar}"), redis::Cluster::Slot("foo{}{bar}"));
  EXPECT_NE(redis::Cluster::Slot("foo{}{bar}"), redis::Cluster::Slot("bar"));
  // The servers agree.
  auto addrs = ClusterAddrs();
  auto n = Node(addrs.at(0));
  for (std::string key : {"foo", "{user1000}.following", "foo{}{bar}", "a{b}c"}) {
    auto r = n.Do({"CLUSTER", "KEYSLOT", key});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->integer, redis::Cluster::Slot(key)) << key;
  }
}

TEST(RedisCluster, AskDuringAMigrationIsFollowedOnce) {
  redis::Cluster c(ClusterOpts());
  std::string key = Unique("{tw-ask}");
  int slot = redis::Cluster::Slot(key);
  // Find the owner of the slot and pick another node as the target.
  auto addrs = ClusterAddrs();
  std::string src, dst;
  for (auto& a : addrs) {
    auto r = Node(a).Do({"GET", key});
    if (r.ok()) src = a;
  }
  ASSERT_FALSE(src.empty());
  for (auto& a : addrs) {
    if (a != src) {
      dst = a;
      break;
    }
  }
  auto src_id = Node(src).Do({"CLUSTER", "MYID"});
  auto dst_id = Node(dst).Do({"CLUSTER", "MYID"});
  ASSERT_TRUE(src_id.ok() && dst_id.ok());
  ASSERT_TRUE(Node(dst).Do({"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", src_id->str}).ok());
  ASSERT_TRUE(Node(src).Do({"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", dst_id->str}).ok());
  // The key is not on the source, which answers ASK: the write lands on
  // the target, and the slot's remembered owner does not change.
  std::string before = c.NodeOf(slot);
  svc::Error set = c.Set(key, "asked");
  auto got = c.Get(key);
  auto del = c.Del(key);
  std::string after = c.NodeOf(slot);
  // Restore the slot before checking, so a failure leaves the cluster sound.
  Node(dst).Do({"CLUSTER", "SETSLOT", std::to_string(slot), "STABLE"});
  Node(src).Do({"CLUSTER", "SETSLOT", std::to_string(slot), "STABLE"});
  EXPECT_FALSE(set) << set.text();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->value_or(""), "asked");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*del, 1);
  EXPECT_EQ(before, after);
}

TEST(RedisCluster, ManyThreadsAndFailures) {
  redis::Cluster c(ClusterOpts());
  std::string prefix = Unique("tw:clc:");
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string key = prefix + std::to_string(t) + ":" + std::to_string(i);
        if (c.Set(key, key)) ++wrong;
        auto got = c.Get(key);
        if (!got.ok() || got->value_or("") != key) ++wrong;
        if (!c.Del(key).ok()) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(c.Close());
  EXPECT_EQ(c.Ping().text(), "redis: client is closed");

  redis::ClusterOptions bad = ClusterOpts();
  bad.password = "nope";
  auto e = redis::Cluster(bad).Ping();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("WRONGPASS"), std::string::npos) << e.text();
}
