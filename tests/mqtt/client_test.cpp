#include "service/mqtt/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "service/mqtt/internal/backends.h"
#include "tests/mqtt/broker_env.h"

namespace {

using namespace std::chrono_literals;
using svc::mqtt::Address;
using svc::mqtt::Client;
using svc::mqtt::Options;
using twtest::Env;
using twtest::Inbox;
using twtest::Unique;
using twtest::WaitFor;

std::unique_ptr<Client> Make(Options o) {
  auto c = svc::mqtt::NewClient(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? std::move(c.value()) : nullptr;
}

Options Opt(const std::string& url) {
  Options o;
  o.url = url;
  o.client_id = Unique("tw-test-");
  o.connect_timeout = 5s;
  return o;
}

TEST(TopicMatches, Table) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"data/dev01", "data/dev01", true},   {"data/dev01", "data/dev02", false},
      {"data/+", "data/dev01", true},       {"data/+", "data/a/b", false},
      {"data/#", "data/a/b", true},         {"data/#", "data", true},
      {"#", "a/b/c", true},                 {"+/+", "a/b", true},
      {"+", "$SYS/x", false},               {"#", "$SYS/x", false},
      {"data/+/x", "data//x", true},        {"a", "a/", false},
      {"telemetrydev01", "telemetrydev01", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(svc::mqtt::internal::TopicMatches(c.filter, c.topic), c.match) << c.filter << " ~ " << c.topic;
  }
}

TEST(ParseAddress, Table) {
  struct Case {
    const char* url;
    bool ok;
    Address::Transport t;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"tcp://127.0.0.1:1883", true, Address::Transport::Tcp, "127.0.0.1", 1883, ""},
      {"mqtt://broker", true, Address::Transport::Tcp, "broker", 1883, ""},
      {"ssl://h:8884", true, Address::Transport::Tls, "h", 8884, ""},
      {"TLS://h", true, Address::Transport::Tls, "h", 8883, ""},
      {"ws://h:9001", true, Address::Transport::Ws, "h", 9001, "/mqtt"},
      {"wss://h:9002/x/y", true, Address::Transport::Wss, "h", 9002, "/x/y"},
      {"tcp://[::1]:1884", true, Address::Transport::Tcp, "::1", 1884, ""},
      {"unix:///run/m.sock", true, Address::Transport::Unix, "/run/m.sock", 0, ""},
      {"127.0.0.1:1883", false, {}, "", 0, ""},
      {"http://h:1", false, {}, "", 0, ""},
      {"tcp://:1883", false, {}, "", 0, ""},
      {"tcp://h:70000", false, {}, "", 0, ""},
      {"tcp://h:12x", false, {}, "", 0, ""},
      {"unix://relative", false, {}, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto a = svc::mqtt::ParseAddress(c.url);
    ASSERT_EQ(a.ok(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(a->transport, c.t) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->path, c.path) << c.url;
  }
}

// Every transport: subscribe, receive QoS 0 and QoS 1 messages with binary
// payloads unchanged, unsubscribe, and nothing more arrives afterwards.
TEST(Transport, RoundTripOnEveryTransport) {
  setenv("SSL_CERT_FILE", Env("TW_TEST_CA").c_str(), 1);
  const std::string urls[] = {
      "tcp://127.0.0.1:" + Env("TW_MQTT_PORT"),
      "ssl://localhost:" + Env("TW_MQTT_TLS_PORT"),
      "unix://" + Env("TW_MQTT_SOCK"),
      "ws://127.0.0.1:" + Env("TW_MQTT_WS_PORT"),
      "wss://localhost:" + Env("TW_MQTT_WSS_PORT"),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto c = Make(Opt(url));
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Connect()) << "connect";
    EXPECT_TRUE(c->IsConnected());
    const bool websocket = url.rfind("ws", 0) == 0;
    EXPECT_EQ(c->PublishWaits(0), websocket);
    std::string topic = Unique("tw/t/"), marker = Unique("tw/m/");
    Inbox in, marks;
    ASSERT_FALSE(c->Subscribe(topic, 1, [&](const std::string& t, const std::string& p) { in.Add(t, p); }));
    ASSERT_FALSE(c->Subscribe(marker, 0, [&](const std::string& t, const std::string& p) { marks.Add(t, p); }));
    const std::string garbage("\x00\xff{not json\x01", 12);
    ASSERT_FALSE(c->Publish(topic, garbage, 0, false));
    ASSERT_FALSE(c->Publish(topic, "q1", 1, false, svc::mqtt::Clock::now() + 5s));
    ASSERT_TRUE(WaitFor([&] { return in.size() == 2; }));
    EXPECT_TRUE(in.Has(garbage));
    EXPECT_EQ(in.got[0].first, topic);
    ASSERT_FALSE(c->Unsubscribe(topic));
    ASSERT_FALSE(c->Publish(topic, "late", 0, false));
    ASSERT_FALSE(c->Publish(marker, "mark", 0, false));
    // The broker keeps the order of one publisher's messages to one
    // subscriber: once the marker is in, "late" would have been too.
    ASSERT_TRUE(WaitFor([&] { return marks.size() == 1; }));
    EXPECT_EQ(in.size(), 2u);
    c->Disconnect(250ms);
    EXPECT_FALSE(c->IsConnected());
    EXPECT_TRUE(c->Publish(topic, "x", 0, false)) << "publish after disconnect must fail";
  }
}

TEST(Transport, TlsRefusesUntrustedBroker) {
  // Only a CA that signed nothing the brokers use is trusted.
  setenv("SSL_CERT_FILE", Env("TW_TEST_OTHER_CA").c_str(), 1);
  for (const auto& url : {"ssl://localhost:" + Env("TW_MQTT_TLS_PORT"), "wss://localhost:" + Env("TW_MQTT_WSS_PORT")}) {
    auto c = Make(Opt(url));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Connect()) << url << " connected to an untrusted broker";
    EXPECT_FALSE(c->IsConnected());
  }
}

TEST(Auth, CredentialsAreChecked) {
  const std::string url = "tcp://127.0.0.1:" + Env("TW_MQTT_AUTH_PORT");
  const std::string user = Env("TW_MQTT_USER"), pass = Env("TW_MQTT_PASS");
  struct Case {
    std::string user, pass;
    bool ok;
  } cases[] = {
      {user, pass, true},          // password holds @ / : %
      {user, pass + "x", false},   // wrong password
      {user, "", false},           // the user name alone: refused for want of its password
      {"", pass, false},
  };
  for (const auto& c : cases) {
    Options o = Opt(url);
    o.username = c.user;
    o.password = c.pass;
    auto cl = Make(o);
    ASSERT_TRUE(cl);
    svc::Error err = cl->Connect();
    EXPECT_EQ(!err, c.ok) << "user=" << c.user << " pass=" << c.pass << " err=" << err.text();
  }
}

// A TCP listener that accepts and then answers with a fixed script of bytes
// after the CONNECT: empty script = never answer.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      conn_ = ::accept(fd_, nullptr, nullptr);
      if (conn_ < 0) return;
      char buf[256];
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lk(mu_);
        first_.assign(buf, static_cast<size_t>(n));
      }
      if (n > 0 && !reply_.empty()) {
        (void)!::write(conn_, reply_.data(), reply_.size());
      }
      // Read (and count) until the client goes.
      while ((n = ::read(conn_, buf, sizeof buf)) > 0) after_ += n;
    });
  }
  ~ScriptedBroker() {
    ::shutdown(fd_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
    if (conn_ >= 0) ::close(conn_);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // The first bytes the client sent (its CONNECT).
  std::string First() {
    std::lock_guard lk(mu_);
    return first_;
  }
  // Bytes the client sent after its CONNECT.
  long After() const { return after_.load(); }

 private:
  std::atomic<long> after_{0};
  std::mutex mu_;
  std::string first_;
  std::string reply_;
  int fd_ = -1;
  std::atomic<int> conn_{-1};
  int port_ = 0;
  std::thread th_;
};

TEST(Connect, FailuresAreReportedWithinTheTimeout) {
  // Nothing listens: refused at once.
  {
    auto c = Make(Opt("tcp://127.0.0.1:" + std::to_string(twtest::FreePort())));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c->Connect());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  // The peer accepts TCP but never answers CONNECT: the connect time-out.
  {
    ScriptedBroker silent("");
    Options o = Opt(silent.url());
    o.connect_timeout = 300ms;
    auto c = Make(o);
    svc::Error err = c->Connect();
    EXPECT_TRUE(err);
    EXPECT_FALSE(c->IsConnected());
  }
  // A broker that refuses the client identifier (CONNACK code 2).
  {
    ScriptedBroker refusing(std::string("\x20\x02\x00\x02", 4));
    auto c = Make(Opt(refusing.url()));
    svc::Error err = c->Connect();
    EXPECT_TRUE(err);
    EXPECT_NE(err.text().find("identifier"), std::string::npos) << err.text();
  }
}

// QoS 1 publishes go out up to the window without waiting for answers,
// and no further: the library's own default (20) unless a window is set.
TEST(Publish, UnacknowledgedPublishesFillTheWindow) {
  constexpr long kPacket = 8;  // PUBLISH, QoS 1, topic "t", payload "x"
  for (int window : {0, 50}) {
    ScriptedBroker mute(std::string("\x20\x02\x00\x00", 4));
    Options o = Opt(mute.url());
    o.max_inflight = window;
    auto c = Make(o);
    ASSERT_FALSE(c->Connect());
    for (int i = 0; i < 80; ++i) c->PublishAsync("t", "x", 1, false, [](const svc::Error&, bool) {});
    const long want = (window == 0 ? 20 : window) * kPacket;
    EXPECT_TRUE(WaitFor([&] { return mute.After() >= want; })) << window << ": " << mute.After();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(mute.After(), want) << window;
    c->Disconnect(0ms);
  }
}

TEST(Publish, DeadlineBoundsTheWaitForAnAcknowledgement) {
  // CONNACK accepted, then silence: a QoS 1 publish is never acknowledged.
  ScriptedBroker mute(std::string("\x20\x02\x00\x00", 4));
  auto c = Make(Opt(mute.url()));
  ASSERT_FALSE(c->Connect());
  auto t0 = std::chrono::steady_clock::now();
  svc::Error err = c->Publish("t", "x", 1, false, svc::mqtt::Clock::now() + 200ms);
  EXPECT_TRUE(err);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  // QoS 0 completes once written, without any answer.
  EXPECT_FALSE(c->Publish("t", "x", 0, false, svc::mqtt::Clock::now() + 2s));
}

TEST(Keepalive, UnansweredPingIsALostConnection) {
  ScriptedBroker mute(std::string("\x20\x02\x00\x00", 4));
  Options o = Opt(mute.url());
  o.keep_alive = 5s;
  o.ping_timeout = 1s;
  o.auto_reconnect = false;
  std::mutex mu;
  std::string cause;
  o.on_connection_lost = [&](const svc::Error& e) {
    std::lock_guard lk(mu);
    cause = e.text();
  };
  auto c = Make(o);
  ASSERT_FALSE(c->Connect());
  // The ping goes out after 5 s of silence; without our ping time-out the
  // library itself would only give up after another 5 s.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return !cause.empty();
      },
      9s));
  EXPECT_NE(cause.find("ping"), std::string::npos) << cause;
  EXPECT_FALSE(c->IsConnected());
}

// Over TLS too: there the reader must also drain records OpenSSL has
// already decrypted, or the last messages of a burst would wait for the
// next packet to arrive.
TEST(Publish, QueuedQos0ArrivesWholeAndRefusalsComeAtOnce) {
  setenv("SSL_CERT_FILE", Env("TW_TEST_CA").c_str(), 1);
  for (const std::string& url :
       {"tcp://127.0.0.1:" + Env("TW_MQTT_PORT"), "ssl://localhost:" + Env("TW_MQTT_TLS_PORT")}) {
    SCOPED_TRACE(url);
    auto sub = Make(Opt(url));
    auto pub = Make(Opt(url));
    ASSERT_FALSE(sub->Connect());
    ASSERT_FALSE(pub->Connect());
    const std::string topic = Unique("tw/q/");
    Inbox in;
    ASSERT_FALSE(sub->Subscribe(topic, 1, [&](const std::string& t, const std::string& p) { in.Add(t, p); }));
    // More than one client queues unwritten: past that a publish waits for
    // its write, and nothing is lost either way.
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; ++i) ASSERT_FALSE(pub->Publish(topic, std::to_string(i), 0, false));
    ASSERT_TRUE(WaitFor([&] { return in.size() >= kCount; }, 30s)) << in.size() << " of " << kCount;
    {
      std::lock_guard lk(in.mu);
      std::vector<bool> seen(kCount);
      for (auto& [t, p] : in.got) seen.at(std::stoul(p)) = true;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kCount);
    }
    // What the connection would refuse is refused to the caller.
    EXPECT_TRUE(pub->Publish("tw/+/x", "w", 0, false));
    EXPECT_TRUE(pub->Publish(std::string("tw/\xff", 4), "u", 0, false));
    // Queued messages go out before a disconnect that lets them.
    ASSERT_FALSE(pub->Publish(topic, "last", 0, false));
    pub->Disconnect(2s);
    EXPECT_TRUE(WaitFor([&] { return in.Has("last"); }, 10s));
    EXPECT_TRUE(pub->Publish(topic, "closed", 0, false));
  }
}

TEST(Dispatch, HandlersRunConcurrentlyOnThePool) {
  auto c = Make(Opt("tcp://127.0.0.1:" + Env("TW_MQTT_PORT")));
  ASSERT_FALSE(c->Connect());
  std::string topic = Unique("tw/c/");
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, max_inside = 0, finished = 0;
  ASSERT_FALSE(c->Subscribe(topic, 0, [&](const std::string&, const std::string&) {
    std::unique_lock lk(mu);
    ++inside;
    max_inside = std::max(max_inside, inside);
    cv.notify_all();
    // Hold on until a second handler runs beside this one (or give up).
    cv.wait_for(lk, 5s, [&] { return max_inside >= 2; });
    --inside;
    ++finished;
    cv.notify_all();
  }));
  ASSERT_FALSE(c->Publish(topic, "1", 0, false));
  ASSERT_FALSE(c->Publish(topic, "2", 0, false));
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return max_inside >= 2; })) << "second message waited for the first";
  // Both handlers use this frame's locals: let them finish first.
  cv.wait_for(lk, 15s, [&] { return finished == 2; });
}

// Inline handlers run on the io thread in arrival order and may publish on
// another client where PublishWaits says it would not wait: a forwarder
// with no hand-over between threads keeps the order end to end.
TEST(Dispatch, InlineHandlersForwardInArrivalOrder) {
  const std::string url = "tcp://127.0.0.1:" + Env("TW_MQTT_PORT");
  Options bo = Opt(url);
  bo.inline_handlers = true;
  auto bus = Make(std::move(bo));
  auto out = Make(Opt(url));
  auto producer = Make(Opt(url));
  Options co = Opt(url);
  co.inline_handlers = true;  // a handler on the pool could record out of order
  auto consumer = Make(std::move(co));
  for (auto* c : {bus.get(), out.get(), producer.get(), consumer.get()}) ASSERT_FALSE(c->Connect());
  EXPECT_TRUE(out->PublishWaits(1));
  EXPECT_TRUE(out->PublishWaits(2));
  EXPECT_FALSE(out->PublishWaits(0));

  const std::string in_topic = Unique("tw/in/"), out_topic = Unique("tw/out/");
  Inbox got;
  ASSERT_FALSE(consumer->Subscribe(out_topic, 0, [&](const std::string& t, const std::string& p) { got.Add(t, p); }));
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> would_wait{0}, failed{0};
  ASSERT_FALSE(bus->Subscribe(in_topic, 0, [&](const std::string&, const std::string& p) {
    {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
    }
    if (out->PublishWaits(0)) {
      ++would_wait;
      return;
    }
    if (out->Publish(out_topic, p, 0, false)) ++failed;
  }));
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(producer->Publish(in_topic, std::to_string(i), 0, false));
  ASSERT_TRUE(WaitFor([&] { return got.size() + would_wait.load() >= kCount; }, 30s)) << got.size();
  EXPECT_EQ(would_wait.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  {
    std::lock_guard lk(got.mu);
    ASSERT_EQ(got.got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got.got[i].second, std::to_string(i)) << "out of order at " << i;
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(threads.size(), 1u) << "inline handlers ran on several threads";
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Many subscriptions in one go: each filter gets its own result (a bad one
// fails alone), messages reach every subscribed filter's handler, and after
// UnsubscribeMany none arrives.
TEST(Subscribe, ManyAtOnceEachWithItsOwnResult) {
  const std::string url = "tcp://127.0.0.1:" + Env("TW_MQTT_PORT");
  auto c = Make(Opt(url));
  ASSERT_FALSE(c->Connect());
  const std::string base = Unique("tw/many/");
  constexpr int kCount = 300;
  Inbox in;
  std::vector<Client::Subscription> subs;
  std::vector<std::string> filters;
  for (int i = 0; i < kCount; ++i) {
    filters.push_back(base + std::to_string(i));
    subs.emplace_back(filters.back(), [&](const std::string& t, const std::string& p) { in.Add(t, p); });
  }
  subs.emplace(subs.begin() + 7, base + "#/bad", [](const std::string&, const std::string&) {});
  auto errs = c->SubscribeMany(subs, 0);
  ASSERT_EQ(errs.size(), subs.size());
  for (size_t i = 0; i < errs.size(); ++i) EXPECT_EQ(static_cast<bool>(errs[i]), i == 7) << subs[i].first;

  for (const auto& f : filters) ASSERT_FALSE(c->Publish(f, f, 0, false));
  ASSERT_TRUE(WaitFor([&] { return in.size() == kCount; })) << in.size();
  {
    std::lock_guard lk(in.mu);
    std::set<std::string> topics;
    for (auto& [t, p] : in.got) {
      EXPECT_EQ(t, p);
      topics.insert(t);
    }
    EXPECT_EQ(topics.size(), static_cast<size_t>(kCount));
  }

  auto unerrs = c->UnsubscribeMany(filters);
  ASSERT_EQ(unerrs.size(), filters.size());
  for (const auto& e : unerrs) EXPECT_FALSE(e) << e.text();
  const std::string marker = Unique("tw/mark/");
  Inbox marks;
  ASSERT_FALSE(c->Subscribe(marker, 0, [&](const std::string& t, const std::string& p) { marks.Add(t, p); }));
  for (const auto& f : filters) ASSERT_FALSE(c->Publish(f, "late", 0, false));
  ASSERT_FALSE(c->Publish(marker, "m", 0, false));
  ASSERT_TRUE(WaitFor([&] { return marks.size() == 1; }));
  EXPECT_EQ(in.size(), static_cast<size_t>(kCount));

  // Over WebSocket the same calls go one by one.
  setenv("SSL_CERT_FILE", Env("TW_TEST_CA").c_str(), 1);
  auto ws = Make(Opt("ws://127.0.0.1:" + Env("TW_MQTT_WS_PORT")));
  ASSERT_FALSE(ws->Connect());
  auto wserrs = ws->SubscribeMany({subs[0], subs[7]}, 0);
  ASSERT_EQ(wserrs.size(), 2u);
  EXPECT_FALSE(wserrs[0]);
  EXPECT_TRUE(wserrs[1]);
}

TEST(Concurrency, CallsFromManyThreads) {
  auto c = Make(Opt("tcp://127.0.0.1:" + Env("TW_MQTT_PORT")));
  ASSERT_FALSE(c->Connect());
  std::string topic = Unique("tw/mt/");
  std::atomic<int> got{0};
  ASSERT_FALSE(c->Subscribe(topic + "/#", 1, [&](const std::string&, const std::string&) { ++got; }));
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        if (c->Publish(topic + "/" + std::to_string(i), "m", k % 2, false)) ++failures;
      }
      std::string sub = topic + "/s" + std::to_string(i);
      if (c->Subscribe(sub, 0, [](const std::string&, const std::string&) {}) || c->Unsubscribe(sub)) ++failures;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return got.load() == 800; })) << got.load();
}

TEST(Reconnect, LostConnectionIsReportedAndRestored) {
  twtest::PrivateBroker broker;
  ASSERT_TRUE(broker.Start());
  Options o = Opt(broker.url());
  o.reconnect_min = 100ms;
  o.reconnect_max = 400ms;
  std::atomic<int> lost{0};
  o.on_connection_lost = [&](const svc::Error& e) {
    EXPECT_TRUE(e);
    ++lost;
  };
  auto c = Make(o);
  ASSERT_FALSE(c->Connect());
  broker.Stop();
  ASSERT_TRUE(WaitFor([&] { return lost.load() == 1; }));
  EXPECT_FALSE(c->IsConnected());
  // Reconnecting: every publish fails, none is dropped silently.
  EXPECT_TRUE(c->Publish("t", "x", 0, false));
  EXPECT_TRUE(c->Publish("t", "x", 1, false, svc::mqtt::Clock::now() + 1s));
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WaitFor([&] { return c->IsConnected(); }));
  EXPECT_FALSE(c->Publish("t", "x", 1, false, svc::mqtt::Clock::now() + 5s));
  EXPECT_EQ(lost.load(), 1);
  // A deliberate disconnect is no loss.
  c->Disconnect(0ms);
  broker.Stop();
  EXPECT_EQ(lost.load(), 1);
}

// The CONNECT flags: a user name is sent whenever given, a password only
// with it (brokers apply their rules by user name).
TEST(Auth, UserNameIsSentWithoutPassword) {
  struct Case {
    std::string user, pass;
    int flags;  // user name 0x80, password 0x40
  } cases[] = {{"u", "", 0x80}, {"u", "p", 0xC0}, {"", "p", 0x00}};
  for (const auto& c : cases) {
    ScriptedBroker b(std::string("\x20\x02\x00\x00", 4));
    Options o = Opt(b.url());
    o.username = c.user;
    o.password = c.pass;
    auto cl = Make(o);
    ASSERT_FALSE(cl->Connect());
    std::string connect = b.First();
    // Fixed header (1 byte + a 1-byte length here), protocol name (6), level (1), flags.
    ASSERT_GT(connect.size(), 9u);
    EXPECT_EQ(static_cast<unsigned char>(connect[9]) & 0xC0, c.flags) << c.user << "/" << c.pass;
  }
}

// Collects the outcomes of asynchronous publishes.
struct Outcomes {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> got;  // error text ("" for none), retry
  std::atomic<bool> inline_call{false};
  svc::mqtt::PublishDone Done() {
    auto caller = std::this_thread::get_id();
    return [this, caller](const svc::Error& e, bool retry) {
      if (std::this_thread::get_id() == caller) inline_call = true;
      std::lock_guard lk(mu);
      got.emplace_back(e ? e.text() : "", retry);
    };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// Asynchronous publishes complete once each, never inside the call: QoS 0
// when written, QoS 1/2 when acknowledged; a not-connected client answers
// "retry", a closed one a final error.
TEST(PublishAsync, CompletesOnceWithTheOutcome) {
  Options o = Opt("tcp://127.0.0.1:" + Env("TW_MQTT_PORT"));
  auto c = Make(o);
  Outcomes before;
  c->PublishAsync("t", "x", 1, false, before.Done());
  ASSERT_TRUE(WaitFor([&] { return before.Count() == 1; }));
  EXPECT_TRUE(before.got[0].second) << "not yet connected: retry";
  ASSERT_FALSE(c->Connect());

  const std::string topic = Unique("tw/async/");
  Options so = Opt("tcp://127.0.0.1:" + Env("TW_MQTT_PORT"));
  so.inline_handlers = true;  // arrival order
  auto sub = Make(so);
  ASSERT_FALSE(sub->Connect());
  Inbox in;
  ASSERT_FALSE(sub->Subscribe(topic, 2, [&](const std::string& t, const std::string& p) { in.Add(t, p); }));
  Outcomes out;
  for (int i = 0; i < 300; ++i) c->PublishAsync(topic, std::to_string(i), i % 3, false, out.Done());
  ASSERT_TRUE(WaitFor([&] { return out.Count() == 300; })) << out.Count();
  EXPECT_FALSE(out.inline_call.load());
  for (const auto& [err, retry] : out.got) EXPECT_EQ(err, "");
  ASSERT_TRUE(WaitFor([&] { return in.size() >= 300; })) << in.size();
  {
    std::lock_guard lk(in.mu);
    ASSERT_EQ(in.got.size(), 300u);
    // In order within each QoS (the broker may deliver QoS 2 after a later QoS 0).
    int last[3] = {-1, -1, -1};
    for (const auto& [t, p] : in.got) {
      int i = std::stoi(p);
      EXPECT_GT(i, last[i % 3]) << p;
      last[i % 3] = i;
    }
  }

  Outcomes bad;
  c->PublishAsync("a/#", "x", 1, false, bad.Done());  // refused by the library
  c->Disconnect(0ms);
  c->PublishAsync(topic, "x", 1, false, bad.Done());
  ASSERT_TRUE(WaitFor([&] { return bad.Count() == 2; }));
  EXPECT_NE(bad.got[0].first, "");
  EXPECT_FALSE(bad.got[0].second);
  EXPECT_EQ(bad.got[1].first, "MQTT 客户端已关闭");
  EXPECT_FALSE(bad.got[1].second);
}

// Publishes in flight when the connection goes come back with "retry"
// (over tcp and over WebSocket, where the library fails them first and
// reports the loss after); a client connecting in the background keeps
// trying until the broker is there, and says so after each accepted CONNECT.
TEST(PublishAsync, InFlightPublishesComeBackForRetryAndBackgroundConnectRetries) {
  for (bool websockets : {false, true}) {
    SCOPED_TRACE(websockets ? "ws" : "tcp");
    twtest::PrivateBroker broker(websockets);
    Options o = Opt(broker.url());
    o.reconnect_min = 100ms;
    o.reconnect_max = 200ms;
    std::atomic<int> connected{0}, failed{0};
    o.on_connected = [&] { ++connected; };
    o.on_connect_failed = [&](const svc::Error& e) {
      EXPECT_TRUE(e);
      ++failed;
    };
    auto c = Make(o);
    c->ConnectInBackground();
    ASSERT_TRUE(WaitFor([&] { return failed.load() >= 2; }));
    EXPECT_EQ(connected.load(), 0);
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitFor([&] { return connected.load() == 1; }));

    // SIGSTOP keeps the socket open while nothing is acknowledged.
    broker.Pause();
    Outcomes out;
    for (int i = 0; i < 5; ++i) c->PublishAsync("t", "x", 1, false, out.Done());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(out.Count(), 0u);
    broker.Stop();
    ASSERT_TRUE(WaitFor([&] { return out.Count() == 5; }));
    for (const auto& [err, retry] : out.got) {
      EXPECT_NE(err, "");
      EXPECT_TRUE(retry);
    }
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitFor([&] { return connected.load() == 2; }));
    Outcomes again;
    c->PublishAsync("t", "x", 1, false, again.Done());
    ASSERT_TRUE(WaitFor([&] { return again.Count() == 1; }));
    EXPECT_EQ(again.got[0].first, "");
  }
}

// A broker that takes the connection but never acknowledges a QoS 1
// publish: after stall_timeout the client drops the connection (reported
// as lost) and the publish comes back for retry.
TEST(PublishAsync, StallWatchdogReconnects) {
  ScriptedBroker mute(std::string("\x20\x02\x00\x00", 4));
  Options o = Opt(mute.url());
  o.stall_timeout = 1s;
  o.reconnect_min = 10s;
  std::mutex mu;
  std::string cause;
  o.on_connection_lost = [&](const svc::Error& e) {
    std::lock_guard lk(mu);
    cause = e.text();
  };
  auto c = Make(o);
  ASSERT_FALSE(c->Connect());
  Outcomes out;
  c->PublishAsync("t", "x", 1, false, out.Done());
  ASSERT_TRUE(WaitFor([&] { return out.Count() == 1; }, 10s));
  EXPECT_TRUE(out.got[0].second);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return cause == "MQTT 发布确认超时";
  }));
}

// The same over WebSocket, against a real broker stopped with SIGSTOP: the
// client disconnects, the publish comes back for retry, and the client
// connects again by itself once the broker answers.
TEST(PublishAsync, StallWatchdogReconnectsOverWebSocket) {
  twtest::PrivateBroker broker(true);
  ASSERT_TRUE(broker.Start());
  Options o = Opt(broker.url());
  o.stall_timeout = 1s;
  o.reconnect_min = 200ms;
  o.reconnect_max = 400ms;
  o.connect_timeout = 1s;
  std::mutex mu;
  std::string cause;
  std::atomic<int> connected{0};
  o.on_connected = [&] { ++connected; };
  o.on_connection_lost = [&](const svc::Error& e) {
    std::lock_guard lk(mu);
    cause = e.text();
  };
  auto c = Make(o);
  ASSERT_FALSE(c->Connect());
  ASSERT_TRUE(WaitFor([&] { return connected.load() == 1; }));
  broker.Pause();
  Outcomes out;
  c->PublishAsync("t", "x", 1, false, out.Done());
  ASSERT_TRUE(WaitFor([&] { return out.Count() == 1; }, 10s));
  EXPECT_NE(out.got[0].first, "");
  EXPECT_TRUE(out.got[0].second);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return cause == "MQTT 发布确认超时";
  }));
  EXPECT_FALSE(c->IsConnected());
  broker.Resume();
  ASSERT_TRUE(WaitFor([&] { return connected.load() == 2; }, 15s));
  Outcomes again;
  c->PublishAsync("t", "x", 1, false, again.Done());
  ASSERT_TRUE(WaitFor([&] { return again.Count() == 1; }));
  EXPECT_EQ(again.got[0].first, "");
}

// The framing of the tcp and unix engine: QoS 2 both ways, payloads whose
// length takes one, two and three bytes, one larger than a read, all
// arriving once and in order; a packet the protocol does not know ends the
// connection instead of being guessed at.
TEST(Framing, EveryQosAndSizeArrivesWholeAndGarbageEndsTheConnection) {
  for (const std::string& url : {"tcp://127.0.0.1:" + Env("TW_MQTT_PORT"), "unix://" + Env("TW_MQTT_SOCK")}) {
    SCOPED_TRACE(url);
    Options so = Opt(url);
    so.inline_handlers = true;  // handlers on the pool may finish out of order
    auto sub = Make(so);
    auto pub = Make(Opt(url));
    ASSERT_FALSE(sub->Connect());
    ASSERT_FALSE(pub->Connect());
    const std::string topic = Unique("tw/f/");
    Inbox in;
    ASSERT_FALSE(sub->Subscribe(topic, 2, [&](const std::string& t, const std::string& p) { in.Add(t, p); }));
    const std::vector<std::string> payloads = {"", "a", std::string(200, 'b'), std::string(20000, 'c'),
                                               std::string(300000, 'd')};
    for (int qos : {0, 1, 2}) {
      for (const auto& p : payloads) ASSERT_FALSE(pub->Publish(topic, p, qos, false, svc::mqtt::Clock::now() + 5s));
    }
    const size_t want = 3 * payloads.size();
    ASSERT_TRUE(WaitFor([&] { return in.size() >= want; }, 10s)) << in.size();
    std::this_thread::sleep_for(200ms);
    std::lock_guard lk(in.mu);
    ASSERT_EQ(in.got.size(), want);
    for (size_t i = 0; i < want; ++i) EXPECT_EQ(in.got[i].second, payloads[i % payloads.size()]) << i;
  }
  // CONNACK, then a packet of the reserved type 15.
  ScriptedBroker odd(std::string("\x20\x02\x00\x00\xf0\x00", 6));
  Options o = Opt(odd.url());
  std::atomic<bool> lost{false};
  o.auto_reconnect = false;
  o.on_connection_lost = [&](const svc::Error&) { lost = true; };
  auto c = Make(o);
  // The bad packet may arrive with the CONNACK: the connect succeeds and
  // the connection is lost right after.
  if (!c->Connect()) {
    EXPECT_TRUE(WaitFor([&] { return lost.load(); }, 5s));
  }
  EXPECT_FALSE(c->IsConnected());
}

// A host name is looked up off the io thread, within the connect time-out.
TEST(Connect, ByHostName) {
  auto c = Make(Opt("tcp://localhost:" + Env("TW_MQTT_PORT")));
  EXPECT_FALSE(c->Connect());
  EXPECT_TRUE(c->IsConnected());
}

}  // namespace
