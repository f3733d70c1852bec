// InfluxDB clients against the test InfluxDB 1.x: HTTP with credentials,
// and UDP writes over IPv4 and IPv6 loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/db/influx/influx.h"
#include "tests/mqtt/broker_env.h"

namespace {

namespace influx = svc::db::influx;
using twtest::Env;
using twtest::Unique;

std::shared_ptr<influx::HTTPClient> Http(const std::string& password) {
  influx::HTTPConfig c;
  c.addr = "http://127.0.0.1:" + Env("TW_INFLUX_PORT");
  c.username = Env("TW_INFLUX_USER");
  c.password = password;
  auto r = influx::HTTPClient::New(c);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : nullptr;
}

// The number of points of a measurement, or -1 when the query fails.
int64_t Count(const influx::HTTPClient& c, const std::string& db, const std::string& measurement) {
  auto r = c.Query("SELECT count(v) FROM \"" + measurement + "\"", db);
  if (!r.ok()) return -1;
  const auto& res = (*r)["results"][0];
  if (!res.contains("series")) return 0;
  return res["series"][0]["values"][0][1].get<int64_t>();
}

}  // namespace

TEST(InfluxLine, Escapes) {
  influx::Point p;
  p.measurement = "cpu load,x";
  p.tags = {{"host name", "a=b,c"}, {"az", "eu"}};
  p.fields = {{"v", 1.5}, {"n", int64_t{-3}}, {"s", std::string("say \"hi\" \\")}, {"ok", true}, {"f x", 2.0}};
  p.time_ns = 1700000000000000000;
  EXPECT_EQ(influx::Line(p),
            "cpu\\ load\\,x,az=eu,host\\ name=a\\=b\\,c f\\ x=2,n=-3i,ok=true,s=\"say \\\"hi\\\" \\\\\",v=1.5 "
            "1700000000000000000");
  influx::Point bare;
  bare.measurement = "m";
  bare.fields = {{"v", 0.1}};
  EXPECT_EQ(influx::Line(bare), "m v=0.1");
}

TEST(InfluxHttp, PingWriteQueryAndFailures) {
  auto c = Http(Env("TW_INFLUX_PASS"));
  ASSERT_TRUE(c);
  auto v = c->Ping(std::chrono::seconds(5));
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->rfind("1.", 0), 0u) << *v;

  std::string db = Unique("twdb");
  ASSERT_TRUE(c->Query("CREATE DATABASE " + db, "").ok());
  influx::Point p;
  p.measurement = "temp";
  p.tags = {{"node", "n 1"}};
  p.fields = {{"v", 21.5}, {"label", std::string("a \"b\"")}};
  p.time_ns = 1000000000;
  influx::Point q = p;
  q.fields["v"] = 22.0;
  q.time_ns = 2000000000;
  ASSERT_FALSE(c->Write(db, influx::Line(p) + "\n" + influx::Line(q) + "\n"));
  auto r = c->Query("SELECT v, label FROM temp WHERE node = 'n 1'", db, "s");
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto values = (*r)["results"][0]["series"][0]["values"];
  ASSERT_EQ(values.size(), 2u) << r->dump();
  EXPECT_EQ(values[0], nlohmann::json::parse(R"([1, 21.5, "a \"b\""])"));
  EXPECT_EQ(values[1][1], 22.0);

  // Failures carry the server's text.
  auto bad = c->Query("SELEKT nothing", db);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("error parsing query"), std::string::npos) << bad.error().text();
  auto e = c->Write(db, "no fields here\n");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("unable to parse"), std::string::npos) << e.text();
  auto wrong = Http("Wrong-Secret")->Query("SHOW DATABASES", "");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().text().find("authorization failed"), std::string::npos) << wrong.error().text();
  EXPECT_EQ(wrong.error().text().find("Wrong-Secret"), std::string::npos);
  influx::HTTPConfig down;
  down.addr = "http://127.0.0.1:" + std::to_string(twtest::FreePort());
  auto d = (*influx::HTTPClient::New(down))->Ping(std::chrono::seconds(2));
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().text().find("Couldn't connect"), std::string::npos) << d.error().text();
  EXPECT_FALSE(influx::HTTPClient::New({"ftp://127.0.0.1:1", "", "", {}}).ok());

  // Many threads write at once; every point arrives.
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (c->Write(db, "conc,t=" + std::to_string(t) + " v=" + std::to_string(i) + "i " +
                             std::to_string(int64_t{1000000000} * (i + 1)))) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Count(*c, db, "conc"), 200);

  c->Query("DROP DATABASE " + db, "");
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->Ping(std::chrono::seconds(1)).error().text(), "influxdb: client is closed");
}

TEST(InfluxUdp, WritesOverIPv4AndIPv6InWholeLines) {
  auto http = Http(Env("TW_INFLUX_PASS"));
  ASSERT_TRUE(http);
  struct Case {
    std::string host;
    std::string port;
    std::string addr;
  } cases[] = {
      {"127.0.0.1", Env("TW_INFLUX_UDP_PORT"), "127.0.0.1:" + Env("TW_INFLUX_UDP_PORT")},
      {"::1", Env("TW_INFLUX_UDP6_PORT"), "[::1]:" + Env("TW_INFLUX_UDP6_PORT")},
  };
  for (const auto& c : cases) {
    std::string addr = influx::JoinHostPort(c.host, std::stoi(c.port));
    EXPECT_EQ(addr, c.addr);
    auto w = influx::UDPWriter::New({addr, 512});
    ASSERT_TRUE(w.ok()) << w.error().text();
    // 40 lines of about 60 bytes: several datagrams, no line cut in two.
    std::string m = Unique("udp");
    std::string lines;
    for (int i = 0; i < 40; ++i) {
      lines += m + ",pad=" + std::string(30, 'x') + " v=" + std::to_string(i) + "i " + std::to_string(1000000000LL * (i + 1)) + "\n";
    }
    ASSERT_FALSE((*w)->Write(lines));
    EXPECT_TRUE(twtest::WaitFor([&] { return Count(*http, "twudp", m) == 40; })) << Count(*http, "twudp", m);
    EXPECT_FALSE((*w)->Close());
    EXPECT_EQ((*w)->Write("x v=1").text(), "influxdb: client is closed");
  }
  auto bad = influx::UDPWriter::New({"no-such-host.invalid:8089", 512});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("dial udp no-such-host.invalid:8089: lookup no-such-host.invalid: ", 0), 0u)
      << bad.error().text();
}
