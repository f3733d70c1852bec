// The status, metrics and health routes of the built tarnwick, against the
// test mosquitto: a stream with a known number of render failures and
// acknowledgements gives exactly those counts; a record whose broker is
// away shows as connecting with its queue and its last error; no password
// shows anywhere; the metrics pass promtool's check.
#include <cstdio>
#include <filesystem>

#include "service/json/json.h"
#include "tests/forward/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace tw::test::forward;
using tw::test::Http;
using tw::test::WaitFor;
using Value = svc::json::Value;

// Failed checks here are recorded but do not stop the test, and an unreadable body comes back as
// an empty Value. Called inside a WaitFor, one bad answer therefore fails the test even if a later
// poll succeeds.
Value Status(Tarnwick& tw) {
  auto r = Http("GET", tw.Url("/status"));
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = svc::json::Parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : Value();
}

// The result refers into the status passed in, so that value must outlive it and stay unassigned
// meanwhile. An unknown id records a failure and yields the shared empty value.
const Value& RecordOf(const Value& status, const std::string& id) {
  static const Value none;
  for (const auto& r : status.at("records")) {
    if (r.value("id", "") == id) return r;
  }
  ADD_FAILURE() << "no record " << id << " in " << status.dump();
  return none;
}

// A missing key counts as 0, as does a missing record, which also records a failure. The result is
// unsigned, so a counter that went backwards gives a huge difference, not a negative one.
uint64_t Num(const Value& status, const std::string& id, const std::string& key) {
  const Value& r = RecordOf(status, id);
  return r.is_object() ? r.value(key, uint64_t{0}) : 0;
}

// promtool's verdict on a metrics text: its exit status and what it said.
std::pair<int, std::string> PromtoolCheck(const std::string& text, const std::string& dir) {
  // The text goes through a file because popen gives a pipe in one direction only, and that one is
  // needed to read the tool's output.
  std::string file = dir + "/metrics.txt";
  FILE* f = fopen(file.c_str(), "w");
  if (!f) return {-1, "cannot write " + file};
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  // Standard error is joined to the output so that a failed check can print the tool's complaints.
  std::string cmd = "promtool check metrics < '" + file + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, "cannot run promtool"};
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // This is the wait status as pclose returns it, so on Linux an exit code of 1 arrives as 256.
  // Compare it with 0 only.
  return {pclose(p), out};
}

TEST_F(Forward, StatusMetricsAndHealthShowEveryRecord) {
  const std::string u = "st-" + Unique(), tx = "st/x/" + Unique();
  const std::string node = R"([{"id":"n1","uid":")" + u + R"("}])";
  // Nothing in this test listens on this port, which keeps the "down" record from ever connecting.
  const int down_port = tw::test::FreePort();
  Platform platform;
  // All three records name the same node, so one published message is offered to each. "good" has
  // no template and is counted under published; "tmpl" uses qos 1 and is counted under
  // acknowledged, or under renderErrors when t has no x.
  platform.Set("[" + Record("good", R"({"url":"127.0.0.1:)" + Env("TW_MQTT_PORT") +
                                        R"(","messageType":"realData","node":)" + node + "}") +
               "," +
               Record("tmpl", R"({"url":":)" + Env("TW_MQTT_PORT") + R"(","qos":1,"topic":")" + tx +
                                  R"(","messageType":"realData","template":"{{.Fields.t.x}}","node":)" + node + "}") +
               "," +
               Record("down", R"({"url":"tcp://127.0.0.1:)" + std::to_string(down_port) +
                                  R"(","username":"someone","password":"s3cret","timeout":2,"messageType":"realData","node":)" +
                                  node + "}") +
               "]");
  Consumer out;
  // Both topics are subscribed before the gateway starts, so its first output cannot be missed.
  out.Subscribe("data/" + u);
  out.Subscribe(tx);
  Tarnwick tw(platform);
  Consumer producer;
  // The probes are real messages on the node and raise the same counters the test checks later,
  // which is why a baseline is taken after them.
  ASSERT_TRUE(ProbeUntilLive(out, "data/" + u, [&](const std::string& p) { producer.Publish(tw.bus + u, p); }))
      << tw.Log();
  ASSERT_TRUE(WaitFor([&] { return Http("GET", tw.Url("/health")).status == 200; }, 10s)) << tw.Log();
  EXPECT_EQ(Http("GET", tw.Url("/health")).body, "{\"status\":\"ok\"}\n");

  // Let the probes settle, then count from here.
  ASSERT_TRUE(WaitFor([&] {
    // One snapshot serves both comparisons. With in equal to the finished outcomes, no probe is
    // still under way that could finish later and be counted among the ten messages.
    Value s = Status(tw);
    return Num(s, "good", "in") == Num(s, "good", "published") &&
           Num(s, "tmpl", "in") == Num(s, "tmpl", "acknowledged") + Num(s, "tmpl", "renderErrors");
  }, 10s));
  const Value before = Status(tw);
  const uint64_t bus_in = before.at("process").at("bus").value("in", uint64_t{0});
  // Messages 5 and 10 carry t as a plain number, on which the template's .x fails: 8 are
  // acknowledged and 2 become render errors. Message 10 is also the node's last valid one, which
  // the previews below rely on.
  for (int i = 1; i <= 10; ++i) {
    std::string fields = i % 5 == 0 ? R"({"t":1})" : R"({"t":{"x":"v)" + std::to_string(i) + R"("}})";
    producer.Publish(tw.bus + u, R"({"time":)" + std::to_string(i) + R"(,"fields":)" + fields + "}");
  }
  // This one is counted by the bus but reaches no record: the bus sees 11 messages, the records
  // 10.
  producer.Publish(tw.bus + u, "not json");

  // Declared outside the predicate so that the snapshot that satisfied it is the one all later
  // checks read.
  Value now;
  ASSERT_TRUE(WaitFor([&] {
    now = Status(tw);
    return Num(now, "good", "published") - Num(before, "good", "published") == 10 &&
           Num(now, "tmpl", "acknowledged") - Num(before, "tmpl", "acknowledged") == 8 &&
           Num(now, "tmpl", "renderErrors") - Num(before, "tmpl", "renderErrors") == 2;
  }, 10s)) << now.dump();
  EXPECT_EQ(Num(now, "good", "in") - Num(before, "good", "in"), 10u);
  EXPECT_EQ(Num(now, "tmpl", "in") - Num(before, "tmpl", "in"), 10u);
  // Whole totals are compared here, not differences: both counters must agree on the probes'
  // render errors too.
  EXPECT_EQ(RecordOf(now, "tmpl").at("dropped").value("render_error", uint64_t{0}), Num(now, "tmpl", "renderErrors"));
  EXPECT_FALSE(RecordOf(now, "tmpl").at("lastError").value("text", "").empty());
  EXPECT_EQ(RecordOf(now, "good").value("state", ""), "connected");
  // A lower bound, because deliveries of the probes may be in the count as well.
  EXPECT_GE(RecordOf(now, "good").at("latency").value("count", uint64_t{0}), 10u);
  EXPECT_EQ(RecordOf(now, "good").value("mode", ""), "realData");

  const Value& down = RecordOf(now, "down");
  EXPECT_EQ(down.value("state", ""), "connecting");
  EXPECT_EQ(down.value("url", ""), "tcp://127.0.0.1:" + std::to_string(down_port));
  // A message for the absent broker may be waiting in the queue or set aside to be sent again, so
  // only the sum is predictable; probes can push it above 10.
  EXPECT_GE(Num(now, "down", "queued") + Num(now, "down", "retrying"), 10u);
  EXPECT_GT(down.value("oldestQueuedSeconds", 0.0), 0.0);
  EXPECT_FALSE(down.at("lastError").value("text", "").empty()) << down.dump();

  const Value& bus = now.at("process").at("bus");
  EXPECT_TRUE(bus.value("connected", false));
  EXPECT_EQ(bus.value("in", uint64_t{0}) - bus_in, 11u);
  // No baseline is subtracted, so this also requires that none of the probes was malformed.
  EXPECT_EQ(bus.value("malformed", uint64_t{0}), 1u);
  EXPECT_EQ(now.at("process").at("cycle").value("state", ""), "ok");

  auto metrics = Http("GET", tw.Url("/metrics"));
  ASSERT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.Header("content-type").find("text/plain"), std::string::npos);
  // The expected number is read after the metrics were fetched. The two agree only because nothing
  // is published in between.
  EXPECT_NE(metrics.body.find("tarnwick_record_acknowledged_total{record=\"tmpl\"} " +
                              std::to_string(Num(Status(tw), "tmpl", "acknowledged"))),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("tarnwick_record_dropped_total{reason=\"render_error\",record=\"tmpl\"}"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("tarnwick_record_delivery_seconds_bucket{record=\"good\",le=\"+Inf\"}"),
            std::string::npos)
      << metrics.body;
  auto [rc, said] = PromtoolCheck(metrics.body, tw.dir.path());
  EXPECT_EQ(rc, 0) << said;

  // The password was given in the "down" record's configuration.
  for (const auto& path : {"/status", "/metrics", "/status?pretty"}) {
    EXPECT_EQ(Http("GET", tw.Url(path)).body.find("s3cret"), std::string::npos) << path;
  }

  // Previews render without publishing: against the node's last message
  // (time 10, whose t is a number: tmpl's template fails on it), or a sample.
  auto preview = [&](const std::string& body) { return Http("POST", tw.Url("/preview"), body); };
  auto good = preview(R"({"id":"good"})");
  EXPECT_EQ(good.status, 200) << good.body;
  auto gv = svc::json::Parse(good.body);
  ASSERT_TRUE(gv.ok()) << good.body;
  EXPECT_EQ(gv->value("topic", ""), "data/" + u);
  // The payload is that of message 10, so the later "not json" did not replace the node's last
  // message.
  EXPECT_EQ(gv->value("payload", ""),
            R"({"modelId":"","nodeId":"","fields":{"t":1},"uid":")" + u + R"(","time":10,"inputMap":null})");
  auto broken = preview(R"({"id":"tmpl"})");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find("网关 tmpl 启动错误"), std::string::npos) << broken.body;
  // The sample names no uid, yet the answer carries the one from the record's node.
  auto sampled = preview(R"({"id":"tmpl","sample":{"fields":{"t":{"x":"hi"}}}})");
  EXPECT_EQ(sampled.status, 200) << sampled.body;
  EXPECT_NE(sampled.body.find(R"("topic":")" + tx + R"(","qos":1,"uid":")" + u + R"(","payload":"hi")"),
            std::string::npos)
      << sampled.body;
  // A whole record can be previewed without being in service. Its payload is JSON text inside a
  // JSON string, hence the escaped quotes, and holds one reading per tag: t is 1 at time 10.
  auto interval = preview(Record("iv", R"({"url":"127.0.0.1:1","topic":"iv/x","interval":5,"node":)" + node + "}"));
  EXPECT_EQ(interval.status, 200) << interval.body;
  EXPECT_NE(interval.body.find(R"(\"tagId\":\"t\",\"uid\":\")" + u + R"(\",\"time\":10,\"value\":1)"),
            std::string::npos)
      << interval.body;
  // Three ways to be refused: an id that is not in service, a body that does not parse, and a
  // valid record whose node has had no message. Unique() keeps that last uid unused.
  for (const auto& [body, why] : std::vector<std::pair<std::string, std::string>>{
           {R"({"id":"nope"})", "no record in service"},
           {"not json", "解析传入的参数失败"},
           {Record("quiet", R"({"url":"127.0.0.1:1","node":[{"id":"n","uid":"never-)" + Unique() + R"("}]})"),
            "no message has come yet"}}) {
    auto r = preview(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(r.body.find(why), std::string::npos) << body << " -> " << r.body;
  }
  // Nothing was sent to the node since the snapshot in now, so any increase would come from the
  // previews.
  EXPECT_EQ(Num(Status(tw), "good", "published"), Num(now, "good", "published")) << "a preview published";

  // A record list that cannot be read: the set-up fails and health says so.
  platform.Set("not a list");
  // The reload request itself is answered with 200 despite the bad list; the failure shows only in
  // the health route, which is therefore polled.
  ASSERT_EQ(Http("PUT", tw.Url("/reload")).status, 200);
  tw::test::HttpResult h;
  // The assignment keeps the last answer for the text check after the wait.
  ASSERT_TRUE(WaitFor([&] { return (h = Http("GET", tw.Url("/health"))).status == 503; }, 10s)) << h.body;
  EXPECT_NE(h.body.find("the last set-up failed"), std::string::npos) << h.body;
}

}  // namespace

namespace {

// The status page in headless Chromium shows a card per record with its
// state: a healthy record next to one whose broker is away. A screenshot is
// left under the build folder for people to look at.
TEST_F(Forward, StatusPageShowsHealthyAndFailingRecords) {
  ASSERT_TRUE(std::filesystem::exists(tw::test::kChromium)) << "chromium is missing: run scripts/install-deps.sh";
  const std::string u = "pg-" + Unique();
  const std::string node = R"([{"id":"n1","uid":")" + u + R"("}])";
  Platform platform;
  platform.Set("[" + Record("healthy", R"({"url":"127.0.0.1:)" + Env("TW_MQTT_PORT") +
                                           R"(","messageType":"realData","node":)" + node + "}") +
               "," +
               Record("away", R"({"url":"127.0.0.1:)" + std::to_string(tw::test::FreePort()) +
                                  R"(","timeout":2,"messageType":"realData","node":)" + node + "}") +
               "]");
  Consumer out;
  out.Subscribe("data/" + u);
  Tarnwick tw(platform);
  Consumer producer;
  ASSERT_TRUE(ProbeUntilLive(out, "data/" + u, [&](const std::string& p) { producer.Publish(tw.bus + u, p); }))
      << tw.Log();
  auto page = Http("GET", tw.Url("/status.html"));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.Header("content-type").find("text/html"), std::string::npos);
  // Any src= is refused, even a relative one, while fetch is refused only with an absolute
  // address, so the page can still ask its own server for the status.
  for (const char* outside : {"src=", "<link", "@import", "url(", "fetch(\"http"}) {
    EXPECT_EQ(page.body.find(outside), std::string::npos) << "the page loads nothing from elsewhere: " << outside;
  }

  tw::test::TempDir profile;
  // The dumped DOM is the page after its scripts ran, so it shows the cards' states, which the
  // plain HTTP body cannot be relied on to hold.
  tw::test::Process dump(tw::test::ChromiumArgs(profile.path(), {"--dump-dom", tw.Url("/status.html")}, 5000),
                         tw.dir.path());
  ASSERT_EQ(dump.Wait(std::chrono::seconds(120)), 0) << dump.Stderr();
  const std::string dom = dump.Stdout();
  EXPECT_NE(dom.find(R"(data-id="healthy" data-state="connected")"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(data-id="away" data-state="connecting")"), std::string::npos) << dom;
  EXPECT_EQ(dom.find(R"(<div id="note">cannot read the status)"), std::string::npos) << dom;

  std::string shot = tw::test::BuiltProgram("tests/forward/status.png");
  // An image left by an earlier run would satisfy the size check below. Removing a file that does
  // not exist is no error.
  std::filesystem::remove(shot);
  // A fresh profile keeps this browser run independent of the first one's state.
  tw::test::TempDir profile2;
  tw::test::Process snap(tw::test::ChromiumArgs(profile2.path(), {"--screenshot=" + shot, tw.Url("/status.html")}, 5000),
                         tw.dir.path());
  ASSERT_EQ(snap.Wait(std::chrono::seconds(120)), 0) << snap.Stderr();
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);
}

}  // namespace
