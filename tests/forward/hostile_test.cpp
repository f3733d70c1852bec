// A record whose template burns its whole render budget on every message,
// beside healthy records on its own node and on another one, against the
// built tarnwick: the healthy records lose nothing and stay quick at
// 100 msg/s per node, and reload and SIGTERM are obeyed at once while the
// hostile record renders.
#include <csignal>
#include <cstdio>

#include "tests/forward/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace tw::test::forward;
using tw::test::Http;
using Clock = std::chrono::steady_clock;

// When each numbered payload arrived on each topic (probes aside).
class Arrivals {
 public:
  explicit Arrivals(const std::vector<std::string>& topics) : client_(ConnectedClient(BusUrl(), "arrivals")) {
    if (!client_) return;
    for (const auto& t : topics) {
      svc::Error e = client_->Subscribe(t, 1, [box = box_](const std::string& topic, const std::string& payload) {
        const auto now = Clock::now();
        std::lock_guard lk(box->mu);
        if (payload.find("probe") != std::string::npos) {
          box->probes.emplace(topic, payload);
          return;
        }
        box->at[topic].emplace(std::atoi(payload.c_str()), now);
      });
      EXPECT_FALSE(e) << e.text();
    }
  }
  // True once a probe carrying token arrived on topic.
  bool Probed(const std::string& topic, const std::string& token) {
    std::lock_guard lk(box_->mu);
    auto [b, e] = box_->probes.equal_range(topic);
    for (auto it = b; it != e; ++it) {
      if (it->second.find(token) != std::string::npos) return true;
    }
    return false;
  }
  std::map<int, Clock::time_point> On(const std::string& topic) {
    std::lock_guard lk(box_->mu);
    return box_->at[topic];
  }

 private:
  struct Box {
    std::mutex mu;
    std::multimap<std::string, std::string> probes;
    std::map<std::string, std::map<int, Clock::time_point>> at;
  };
  std::shared_ptr<Box> box_ = std::make_shared<Box>();
  std::unique_ptr<svc::mqtt::Client> client_;
};

// The healthy records' template: the number, or the probe's token.
const char* kHealthy = "{{with .Fields.probe}}probe {{.}}{{else}}{{.Fields.n}}{{end}}";
// A billion loop steps over one small list: every render uses up its step
// or time budget (whichever ends first), never its memory budget.
const char* kHostile = "{{$l := until 1000}}{{range $l}}{{range $l}}{{range $l}}{{end}}{{end}}{{end}}";

std::string TemplateRecord(const std::string& id, const std::string& topic, const std::string& tmpl,
                           const std::string& uid) {
  return Record(id, R"({"url":)" + Quote(BusUrl()) + R"(,"qos":1,"topic":")" + topic +
                        R"(","timeout":3,"messageType":"realData","template":)" + Quote(tmpl) +
                        R"(,"node":[{"id":"n","uid":")" + uid + R"("}]})");
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST_F(Forward, HostileTemplateCostsOnlyItsRecord) {
  const std::string ua = "ua-" + Unique(), ub = "ub-" + Unique();
  const std::string sameTopic = "same/" + Unique(), otherTopic = "other/" + Unique();
  Platform platform;
  platform.Set("[" + TemplateRecord("hostile", "hostile/" + Unique(), kHostile, ua) + "," +
               TemplateRecord("same", sameTopic, kHealthy, ua) + "," +
               TemplateRecord("other", otherTopic, kHealthy, ub) + "]");
  Arrivals out({sameTopic, otherTopic});
  TarnwickOptions opt;
  opt.level = "error";
  Tarnwick tw(platform, opt);
  Consumer producer;
  for (const auto& [node, to] : {std::pair{ua, sameTopic}, std::pair{ub, otherTopic}}) {
    // Copies: clang before 16 cannot capture a structured binding.
    const std::string uid = node, topic = to;
    const std::string token = "p" + Unique();
    ASSERT_TRUE(tw::test::WaitFor(
        [&] {
          producer.Publish(tw.bus + uid, R"({"fields":{"probe":")" + token + R"("}})");
          return tw::test::WaitFor([&] { return out.Probed(topic, token); }, 200ms);
        },
        20s))
        << tw.Log();
  }
  const std::string burnt = "网关 hostile 启动错误: template: hostile";
  ASSERT_TRUE(tw.WaitLog(burnt, 10s)) << tw.Log();

  // 100 msg/s on each node for 10 s; a reload half-way.
  constexpr int kSent = 1000;
  std::vector<Clock::time_point> sent(kSent);
  double reload_ms = -1;
  long reload_status = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kSent; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
    const std::string payload = R"({"fields":{"n":)" + std::to_string(i) + "}}";
    sent[i] = Clock::now();
    producer.Publish(tw.bus + ua, payload);
    producer.Publish(tw.bus + ub, payload);
    if (i == kSent / 2) {
      const auto t0 = Clock::now();
      reload_status = Http("PUT", tw.Url("/reload"), "", {}, 5000).status;
      reload_ms = Ms(Clock::now() - t0);
    }
  }
  tw::test::WaitFor([&] { return out.On(sameTopic).size() >= kSent && out.On(otherTopic).size() >= kSent; }, 20s);

  for (const auto& [name, topic] : {std::pair{"same node", sameTopic}, std::pair{"other node", otherTopic}}) {
    const auto got = out.On(topic);
    std::vector<double> latency;
    for (const auto& [n, at] : got) {
      if (n >= 0 && n < kSent) latency.push_back(Ms(at - sent[n]));
    }
    const double p50 = Percentile(latency, 0.5), p99 = Percentile(latency, 0.99);
    std::printf("[hostile] healthy record, %-10s 100 msg/s  sent %d received %zu  p50 %.1f ms  p99 %.1f ms\n", name,
                kSent, got.size(), p50, p99);
    EXPECT_EQ(got.size(), static_cast<size_t>(kSent)) << name;
    // The goal is 50 ms; the bound leaves room for a loaded test machine.
    EXPECT_LT(p99, 1000.0) << name;
  }

  std::printf("[hostile] reload answered in %.1f ms while the hostile record renders\n", reload_ms);
  EXPECT_EQ(reload_status, 200);
  EXPECT_LT(reload_ms, 1000.0);
  const size_t renders = tw.Count(burnt);
  std::printf("[hostile] hostile record: %zu renders ended at their budget in the %.1f s of the stream\n", renders,
              Ms(Clock::now() - start) / 1000);
  EXPECT_GE(renders, 2u);
  EXPECT_EQ(tw.Count("execution exceeds the memory limit"), 0u);

  // The hostile record has a long queue of renders left: SIGTERM ends the
  // process within a second all the same, with the default drain time
  // (5 s): the record gives up its queue after the first costly failure.
  const auto t0 = Clock::now();
  tw.proc->Signal(SIGTERM);
  const int status = tw.proc->Wait(10s);
  const double stop_ms = Ms(Clock::now() - t0);
  std::printf("[hostile] SIGTERM obeyed in %.1f ms while the hostile record renders\n", stop_ms);
  EXPECT_EQ(status, 0) << tw.Log();
  // The goal is 1 s (the render under way ends within its budget); the
  // bound leaves room for a loaded test machine.
  EXPECT_LT(stop_ms, 3000.0) << tw.Log();
}

}  // namespace
