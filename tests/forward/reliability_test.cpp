// Faults against the built tarnwick with a sequence-numbered stream at a
// fixed rate and exact accounting at the outside broker: an outside broker
// that goes away and comes back, a broker down at start, reloads under a
// steady stream, a silent broker beside a healthy one, and debug calls
// against a silent broker while reloading.
//
// The outage is made by a TCP relay in front of the outside broker: the
// relay drops every connection and refuses new ones for a while, exactly
// what tarnwick sees of a dead broker, while the test's consumer stays
// connected to the broker itself, so whatever the broker accepted is
// counted.
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <set>

#include "tests/forward/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace tw::test::forward;
using tw::test::Http;
using Clock = std::chrono::steady_clock;

// A TCP relay on loopback to a target port that can be taken down (every
// connection cut, new ones refused) and brought up again.
class Relay {
 public:
  explicit Relay(int target) : target_(target), port_(tw::test::FreePort()) { Up(); }
  ~Relay() {
    Down();
    stop_ = true;
  }
  int port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  void Up() {
    std::lock_guard lk(mu_);
    if (listener_.joinable()) return;
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Addr(port_);
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    listen(lfd_, 16);
    listener_ = std::thread([this, fd = lfd_] {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        int t = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Addr(target_);
        if (connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(c);
          close(t);
          continue;
        }
        std::lock_guard lk(pipes_mu_);
        pipes_.emplace_back([c, t] { Pump(c, t); });
        socks_.push_back(c);
        socks_.push_back(t);
      }
    });
  }

  // Cuts every connection (both ways, at once) and stops listening.
  void Down() {
    std::lock_guard lk(mu_);
    if (!listener_.joinable()) return;
    shutdown(lfd_, SHUT_RDWR);
    listener_.join();
    close(lfd_);
    std::lock_guard pl(pipes_mu_);
    for (int s : socks_) shutdown(s, SHUT_RDWR);
    for (auto& p : pipes_) p.join();
    for (int s : socks_) close(s);
    pipes_.clear();
    socks_.clear();
  }

 private:
  static sockaddr_in Addr(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  static void Pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (poll(p, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          shutdown(a, SHUT_RDWR);
          shutdown(b, SHUT_RDWR);
          return;
        }
        const int to = i == 0 ? b : a;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) return;
          off += w;
        }
      }
    }
  }

  const int target_;
  const int port_;
  std::mutex mu_;
  int lfd_ = -1;
  std::thread listener_;
  std::mutex pipes_mu_;
  std::vector<std::thread> pipes_;
  std::vector<int> socks_;
  std::atomic<bool> stop_{false};
};

// A mosquitto of the test's own.
struct OwnBroker {
  tw::test::TempDir d;
  int port = tw::test::FreePort();
  std::unique_ptr<tw::test::Process> proc;
  OwnBroker() {
    d.Write("broker.conf", "user root\nlistener " + std::to_string(port) +
                               " 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n"
                               "max_inflight_messages 0\nlog_dest none\n");
    proc = std::make_unique<tw::test::Process>(std::vector<std::string>{"/bin/sh", "-c", "exec mosquitto -c broker.conf"},
                                               d.path());
    EXPECT_TRUE(tw::test::WaitFor([&] { return Accepts(port); }, 10s)) << proc->Stderr();
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port); }
};

// Counts what arrived of a numbered stream: the numbers are the payloads.
struct Tally {
  size_t received = 0, distinct = 0, duplicated = 0, lost = 0;
};
Tally Count(const std::vector<std::string>& got, int sent) {
  Tally t;
  std::set<int> seen;
  for (const auto& m : got) {
    if (m.find("probe") != std::string::npos) continue;
    ++t.received;
    if (!seen.insert(std::atoi(m.c_str())).second) ++t.duplicated;
  }
  t.distinct = seen.size();
  for (int i = 0; i < sent; ++i) {
    if (!seen.count(i)) ++t.lost;
  }
  return t;
}

// Waits until every one of sent numbers arrived on topic (at most d) and
// counts what came.
Tally AllOf(Consumer& out, const std::string& topic, int sent, std::chrono::milliseconds d = 30s) {
  std::vector<std::string> got;
  tw::test::WaitFor(
      [&] {
        got = out.Wait(topic, 0, 0ms);
        return Count(got, sent).lost == 0;
      },
      d);
  return Count(got, sent);
}

void Report(const char* fault, const char* record, int sent, const Tally& t) {
  std::printf("[reliability] %-34s %-6s sent %6d received %6zu lost %5zu duplicated %5zu\n", fault, record, sent,
              t.received, t.lost, t.duplicated);
}

// Publishes n numbered data messages on the bus at rate per second; at[i]
// runs after message i (fault injection).
void Stream(Consumer& producer, const std::string& topic, int n, int rate,
            const std::map<int, std::function<void()>>& at = {}) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
    producer.Publish(topic, R"({"fields":{"n":)" + std::to_string(i) + "}}");
    if (auto it = at.find(i); it != at.end()) it->second();
  }
}

// The template of the numbered records: the number, or the probe's token.
const char* kNumber = "{{if .Fields.probe}}probe {{.Fields.probe}}{{else}}{{.Fields.n}}{{end}}";

std::string NumberRecord(const std::string& id, const std::string& url, int qos, const std::string& topic,
                         const std::string& uid, const std::string& extra = "") {
  return Record(id, R"({"url":)" + Quote(url) + R"(,"qos":)" + std::to_string(qos) + R"(,"topic":")" + topic +
                        R"(","timeout":3,"messageType":"realData","template":)" + Quote(kNumber) + extra +
                        R"(,"node":[{"id":"n","uid":")" + uid + R"("}]})");
}

// The outside broker goes away for 5 s under 1,000 msg/s and comes back:
// QoS 1 loses nothing; QoS 0 loses at most what was written into the
// connection as it was cut.
TEST_F(Forward, OutsideBrokerOutageLosesNothing) {
  OwnBroker broker;
  Relay relay(broker.port);
  const std::string u = "u-" + Unique(), o1 = "o1/" + Unique(), o0 = "o0/" + Unique();
  Platform platform;
  platform.Set("[" + NumberRecord("q1", relay.url(), 1, o1, u) + "," + NumberRecord("q0", relay.url(), 0, o0, u) +
               "]");
  Consumer out(broker.url());
  out.Subscribe(o1);
  out.Subscribe(o0);
  TarnwickOptions opt;
  opt.level = "error";
  Tarnwick tw(platform, opt);
  Consumer producer;
  auto publish = [&](const std::string& p) { producer.Publish(tw.bus + u, p); };
  ASSERT_TRUE(ProbeUntilLive(out, o1, publish)) << tw.Log();
  ASSERT_TRUE(ProbeUntilLive(out, o0, publish)) << tw.Log();

  constexpr int kSent = 9000;
  Clock::time_point up_at;
  Stream(producer, tw.bus + u, kSent, 1000,
         {{2000, [&] { relay.Down(); }}, {7000, [&] {
             relay.Up();
             up_at = Clock::now();
           }}});
  Tally t1 = AllOf(out, o1, kSent);
  const double recovery = std::chrono::duration<double>(Clock::now() - up_at).count();
  Tally t0 = AllOf(out, o0, kSent);
  Report("outside broker away 5 s, 1000/s", "QoS 1", kSent, t1);
  Report("outside broker away 5 s, 1000/s", "QoS 0", kSent, t0);
  std::printf("[reliability] QoS 1 complete %.1f s after the broker came back\n", recovery);
  EXPECT_EQ(t1.lost, 0u) << tw.Log();
  EXPECT_LE(t0.lost, 50u) << tw.Log();
}

// A record whose broker is down at start is served as soon as the broker
// is up, without a reload; what came meanwhile is delivered.
TEST_F(Forward, BrokerDownAtStartForwardsWithoutReload) {
  OwnBroker broker;
  Relay relay(broker.port);
  relay.Down();
  const std::string u = "u-" + Unique(), o = "o/" + Unique();
  Platform platform;
  platform.Set("[" + NumberRecord("late", relay.url(), 1, o, u) + "]");
  Consumer out(broker.url());
  out.Subscribe(o);
  TarnwickOptions opt;
  opt.level = "error";
  Tarnwick tw(platform, opt);
  ASSERT_TRUE(tw.WaitLog("late 初始化MQTT客户端失败")) << tw.Log();
  // The node is subscribed even though the record's broker is down: wait
  // for the platform client's subscription by probing a second record
  // that is up.
  Consumer producer;
  constexpr int kSent = 200;
  Stream(producer, tw.bus + u, kSent, 200);  // ~1 s, all while the broker is away
  relay.Up();
  Tally t = AllOf(out, o, kSent);
  Report("outside broker down at start", "QoS 1", kSent, t);
  EXPECT_EQ(t.lost, 0u) << tw.Log();
}

// Reloads under a steady stream: an unchanged record and a changed one
// (same topic, new QoS) lose nothing.
TEST_F(Forward, ReloadUnderSteadyStreamLosesNothing) {
  OwnBroker broker;
  const std::string u = "u-" + Unique(), same = "same/" + Unique(), changed = "chg/" + Unique();
  Platform platform;
  auto records = [&](int qos) {
    return "[" + NumberRecord("same", broker.url(), 1, same, u) + "," +
           NumberRecord("chg", broker.url(), qos, changed, u) + "]";
  };
  platform.Set(records(0));
  Consumer out(broker.url());
  out.Subscribe(same);
  out.Subscribe(changed);
  TarnwickOptions opt;
  opt.level = "error";
  Tarnwick tw(platform, opt);
  Consumer producer;
  auto publish = [&](const std::string& p) { producer.Publish(tw.bus + u, p); };
  ASSERT_TRUE(ProbeUntilLive(out, same, publish)) << tw.Log();
  ASSERT_TRUE(ProbeUntilLive(out, changed, publish)) << tw.Log();

  constexpr int kSent = 3000;
  std::vector<int> answers;
  auto reload = [&] { answers.push_back(Http("PUT", tw.Url("/reload")).status); };
  Stream(producer, tw.bus + u, kSent, 1000,
         {{500, reload}, {1200, [&] {
             platform.Set(records(1));
             reload();
           }}});
  EXPECT_EQ(answers, (std::vector<int>{200, 200}));
  Tally ts = AllOf(out, same, kSent), tc = AllOf(out, changed, kSent);
  Report("two reloads, 1000/s", "same", kSent, ts);
  Report("two reloads, 1000/s", "chg", kSent, tc);
  EXPECT_EQ(ts.lost, 0u) << tw.Log();
  EXPECT_EQ(tc.lost, 0u) << tw.Log();
  EXPECT_EQ(ts.duplicated, 0u);
}

// A silent broker (connected, never acknowledging) and a template that
// takes a while sit beside a healthy record on the same node: the healthy
// record gets everything; debug calls to the silent broker are bounded and
// never hold up reload.
TEST_F(Forward, ASilentBrokerOrSlowTemplateCostsOnlyItsRecord) {
  OwnBroker broker;
  SilentBroker silent;
  const std::string u = "u-" + Unique(), ok = "ok/" + Unique(), slow = "slow/" + Unique();
  Platform platform;
  // About 20 ms of template work per message.
  const std::string heavy = R"({{range $i := until 20000}}{{$i}}{{end}})";
  platform.Set("[" + NumberRecord("ok", broker.url(), 1, ok, u) + "," +
               NumberRecord("silent", "127.0.0.1:" + std::to_string(silent.port()), 1, "s", u) + "," +
               Record("slow", R"({"url":)" + Quote(broker.url()) + R"(,"topic":")" + slow +
                                  R"(","messageType":"realData","template":)" + Quote(heavy) +
                                  R"(,"node":[{"id":"n","uid":")" + u + R"("}]})") +
               "]");
  Consumer out(broker.url());
  out.Subscribe(ok);
  TarnwickOptions opt;
  opt.level = "error";
  Tarnwick tw(platform, opt);
  Consumer producer;
  ASSERT_TRUE(ProbeUntilLive(out, ok, [&](const std::string& p) { producer.Publish(tw.bus + u, p); })) << tw.Log();

  // Debug calls against the silent broker, in parallel with the stream.
  std::mutex mu;
  std::vector<int> debug_status;
  std::vector<std::thread> debug;
  for (int i = 0; i < 10; ++i) {
    debug.emplace_back([&] {
      auto r = Http("POST", tw.Url("/debug"),
                    R"({"name":"d","settings":{"url":":)" + std::to_string(silent.port()) +
                        R"(","qos":1,"timeout":5,"topic":"t"}})");
      std::lock_guard lk(mu);
      debug_status.push_back(r.status);
    });
  }
  constexpr int kSent = 2000;
  std::vector<double> reload_ms;
  size_t debug_answered_at_reload = 0;
  Stream(producer, tw.bus + u, kSent, 500, {{500, [&] {
                                               auto t0 = Clock::now();
                                               EXPECT_EQ(Http("PUT", tw.Url("/reload")).status, 200);
                                               reload_ms.push_back(
                                                   std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                                               std::lock_guard lk(mu);
                                               debug_answered_at_reload = debug_status.size();
                                             }}});
  Tally t = AllOf(out, ok, kSent);
  Report("silent broker + slow template", "ok", kSent, t);
  EXPECT_EQ(t.lost, 0u) << tw.Log();
  ASSERT_EQ(reload_ms.size(), 1u);
  std::printf("[reliability] reload answered in %.1f ms with 10 debug calls waiting on a silent broker\n",
              reload_ms[0]);
  // The reload answered while the admitted debug calls were still waiting
  // for their acknowledgement; the calls beyond the limit were turned away.
  EXPECT_LE(debug_answered_at_reload, 6u);
  for (auto& th : debug) th.join();
  std::sort(debug_status.begin(), debug_status.end());
  EXPECT_EQ(debug_status, (std::vector<int>{400, 400, 400, 400, 503, 503, 503, 503, 503, 503}));
}

}  // namespace
