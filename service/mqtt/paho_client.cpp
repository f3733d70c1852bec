// Paho C async for ws and wss (libmosquitto has no WebSocket client).
//
// Paho runs its own two threads for all its clients and calls us back on
// them, sometimes holding its own lock; every callback only completes a
// waiter or hands a message to the worker pool. Our lock is never held
// while calling into Paho (that would deadlock against such a callback), so
// a completion may arrive before the call that caused it has registered its
// waiter: it is then parked in early_ and picked up by that call.
//
// When a connection ends (lost, or dropped by the stall watchdog), Paho
// fails every call still waiting for the broker with
// MQTTASYNC_OPERATION_INCOMPLETE before it reports the loss; those answers
// mean "not sent for want of a connection" and come back for retry. Paho
// numbers its calls afresh on every connection, so answers parked in early_
// are forgotten at each accepted CONNECT.
//
// Stall watchdog (Options::stall_timeout): a connected client whose oldest
// unacknowledged QoS 1/2 publish is older than the time-out disconnects and
// connects again with the reconnect back-off. Paho has no call that drops a
// connection and lets its own reconnect run, so the client makes that
// reconnect itself.
#include <MQTTAsync.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "service/logger/logger.h"
#include "service/mqtt/internal/backends.h"
#include "service/mqtt/internal/runtime.h"

namespace svc::mqtt::internal {
namespace {

using std::chrono::milliseconds;
using HandlerPtr = std::shared_ptr<const MessageHandler>;

constexpr char kNotConnected[] = "MQTT 客户端未连接";
constexpr char kClosed[] = "MQTT 客户端已关闭";
constexpr char kConnLost[] = "MQTT 连接已断开";

Error PahoError(int rc) { return Error(std::string("MQTT 错误: ") + MQTTAsync_strerror(rc)); }

Error FailureError(MQTTAsync_failureData* d) {
  if (!d) return Error("MQTT 错误");
  if (d->message) return Error(std::string("MQTT 错误: ") + d->message);
  return PahoError(d->code);
}

int Seconds(milliseconds ms) { return static_cast<int>((ms.count() + 999) / 1000); }

// How a call Paho has accepted is finished: the error (none on success)
// and whether the connection went away under it.
using Completion = std::function<void(Error, bool retry)>;

class Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Options opts, Address addr)
      : opts_(std::move(opts)), addr_(std::move(addr)), retry_timer_(IoContext()), stall_timer_(IoContext()) {}

  ~Impl() {
    if (h_) MQTTAsync_destroy(&h_);
  }

  Error Init() {
    std::string uri = (addr_.transport == Address::Transport::Wss ? "wss://" : "ws://");
    uri += addr_.host.find(':') != std::string::npos ? "[" + addr_.host + "]" : addr_.host;
    uri += ":" + std::to_string(addr_.port) + addr_.path;
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
    co.MQTTVersion = MQTTVERSION_3_1_1;
    co.sendWhileDisconnected = 0;  // no buffering while disconnected
    int rc = MQTTAsync_createWithOptions(&h_, uri.c_str(), opts_.client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                         nullptr, &co);
    if (rc != MQTTASYNC_SUCCESS) return PahoError(rc);
    rc = MQTTAsync_setCallbacks(h_, this, &Impl::OnLost, &Impl::OnMessage, nullptr);
    if (rc == MQTTASYNC_SUCCESS) rc = MQTTAsync_setConnected(h_, this, &Impl::OnReconnected);
    if (rc != MQTTASYNC_SUCCESS) return PahoError(rc);
    return Error();
  }

  Error Connect() {
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard lk(mu_);
      if (connect_waiter_ || connected_once_ || keep_trying_) return Error("MQTT 客户端已连接过");
      connect_waiter_ = w;
    }
    if (Error err = StartConnect()) {
      std::lock_guard lk(mu_);
      connect_waiter_.reset();
      return err;
    }
    // Paho bounds the attempt by connectTimeout; the extra second only
    // guards against a callback that never comes.
    return w->Wait(Clock::now() + opts_.connect_timeout + std::chrono::seconds(1), "MQTT 连接超时");
  }

  void ConnectInBackground() {
    {
      std::lock_guard lk(mu_);
      if (connect_waiter_ || connected_once_ || keep_trying_) return;
      keep_trying_ = true;
      backoff_ = opts_.reconnect_min;
    }
    if (Error err = StartConnect()) RetryLater(err);
  }

  // One connect attempt; its answer comes to OnConnectOk / OnConnectFail.
  Error StartConnect() {
    if (closed_.load()) return Error(kClosed);
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
    o.keepAliveInterval = static_cast<int>(opts_.keep_alive.count());
    o.cleansession = 1;
    o.connectTimeout = Seconds(opts_.connect_timeout);
    o.MQTTVersion = MQTTVERSION_3_1_1;
    o.automaticReconnect = opts_.auto_reconnect ? 1 : 0;
    o.minRetryInterval = Seconds(opts_.reconnect_min);
    o.maxRetryInterval = Seconds(opts_.reconnect_max);
    if (!opts_.username.empty()) {
      // A user name alone is a valid login; a password is sent only with one.
      o.username = opts_.username.c_str();
      if (!opts_.password.empty()) o.password = opts_.password.c_str();
    }
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (addr_.transport == Address::Transport::Wss) {
      // No trust store given: OpenSSL's default paths (SSL_CERT_FILE).
      ssl.enableServerCertAuth = 1;
      ssl.verify = 1;
      o.ssl = &ssl;
    }
    o.onSuccess = &Impl::OnConnectOk;
    o.onFailure = &Impl::OnConnectFail;
    o.context = this;
    int rc = MQTTAsync_connect(h_, &o);
    if (rc != MQTTASYNC_SUCCESS) return PahoError(rc);
    return Error();
  }

  // A failed attempt of a background connect: report it and try again
  // after the back-off.
  void RetryLater(const Error& err) {
    if (closed_.load()) return;
    if (opts_.on_connect_failed) Dispatch([cb = opts_.on_connect_failed, err] { cb(err); });
    std::chrono::milliseconds wait;
    {
      std::lock_guard lk(mu_);
      wait = backoff_;
      backoff_ = std::min(backoff_ * 2, opts_.reconnect_max);
    }
    std::lock_guard tl(timer_mu_);
    retry_timer_.expires_after(wait);
    retry_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_.load()) return;
      if (Error e = self->StartConnect()) self->RetryLater(e);
    });
  }

  void PublishAsync(std::string topic, std::string payload, int qos, bool retain, PublishDone done) {
    // done is never called inside this call: every answer goes through the
    // worker pool.
    auto finish = [done = std::move(done)](Error err, bool retry) {
      Dispatch([done, err = std::move(err), retry] { done(err, retry); });
    };
    if (closed_.load()) {
      finish(Error(kClosed), false);
      return;
    }
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess = &Impl::OnOk;
    ro.onFailure = &Impl::OnFail;
    ro.context = this;
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = payload.data();
    m.payloadlen = static_cast<int>(payload.size());
    m.qos = qos;
    m.retained = retain ? 1 : 0;
    int rc = MQTTAsync_sendMessage(h_, topic.c_str(), &m, &ro);
    if (rc == MQTTASYNC_DISCONNECTED) {
      finish(Error(kNotConnected), true);
      return;
    }
    if (rc != MQTTASYNC_SUCCESS) {
      finish(PahoError(rc), false);
      return;
    }
    Register(ro.token, std::move(finish), qos > 0);
  }

  Error Publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                std::optional<Clock::time_point> deadline) {
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess = &Impl::OnOk;
    ro.onFailure = &Impl::OnFail;
    ro.context = this;
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    m.qos = qos;
    m.retained = retain ? 1 : 0;
    std::string t(topic);
    auto w = std::make_shared<Waiter>();
    if (closed_.load()) return Error("MQTT 客户端已关闭");
    int rc = MQTTAsync_sendMessage(h_, t.c_str(), &m, &ro);
    if (rc == MQTTASYNC_DISCONNECTED) return Error(kNotConnected);
    if (rc != MQTTASYNC_SUCCESS) return PahoError(rc);
    int token = ro.token;
    Register(token, Complete(w), qos > 0);
    Error err = w->Wait(deadline, "MQTT 发布超时");
    if (err && !w->done()) {
      std::lock_guard lk(mu_);
      waiters_.erase(token);
    }
    return err;
  }

  Error Subscribe(const std::string& filter, int qos, MessageHandler handler) {
    auto h = std::make_shared<const MessageHandler>(std::move(handler));
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess = &Impl::OnSubOk;
    ro.onFailure = &Impl::OnFail;
    ro.context = this;
    auto w = std::make_shared<Waiter>();
    if (closed_.load()) return Error("MQTT 客户端已关闭");
    {
      std::lock_guard lk(mu_);
      handlers_[filter] = h;
    }
    int rc = MQTTAsync_subscribe(h_, filter.c_str(), qos, &ro);
    Error err;
    if (rc != MQTTASYNC_SUCCESS) {
      err = rc == MQTTASYNC_DISCONNECTED ? Error(kNotConnected) : PahoError(rc);
    } else {
      Register(ro.token, Complete(w));
      err = w->Wait(std::nullopt, "");
    }
    if (err) {
      std::lock_guard lk(mu_);
      if (auto it = handlers_.find(filter); it != handlers_.end() && it->second == h) handlers_.erase(it);
    }
    return err;
  }

  Error Unsubscribe(const std::string& filter) {
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess = &Impl::OnOk;
    ro.onFailure = &Impl::OnFail;
    ro.context = this;
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard lk(mu_);
      handlers_.erase(filter);
    }
    if (closed_.load()) return Error("MQTT 客户端已关闭");
    int rc = MQTTAsync_unsubscribe(h_, filter.c_str(), &ro);
    if (rc != MQTTASYNC_SUCCESS) return rc == MQTTASYNC_DISCONNECTED ? Error(kNotConnected) : PahoError(rc);
    Register(ro.token, Complete(w));
    return w->Wait(std::nullopt, "");
  }

  void Disconnect(milliseconds quiesce) {
    if (closed_.exchange(true)) return;
    {
      std::lock_guard tl(timer_mu_);
      retry_timer_.cancel();
      stall_timer_.cancel();
    }
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard lk(mu_);
      disconnect_waiter_ = w;
    }
    MQTTAsync_disconnectOptions o = MQTTAsync_disconnectOptions_initializer;
    o.timeout = static_cast<int>(quiesce.count());
    o.onSuccess = &Impl::OnDisconnected;
    o.onFailure = &Impl::OnDisconnectFail;
    o.context = this;
    if (MQTTAsync_disconnect(h_, &o) != MQTTASYNC_SUCCESS) w->Complete();
    w->Wait(Clock::now() + quiesce + std::chrono::seconds(2), "");
    std::unordered_map<int, Completion> pending;
    {
      std::lock_guard lk(mu_);
      disconnect_waiter_.reset();
      pending = std::move(waiters_);
      waiters_.clear();
      early_.clear();
      unacked_.clear();
      handlers_.clear();
    }
    for (auto& [t, c] : pending) c(Error(kClosed), false);
  }

  bool IsConnected() const { return h_ && MQTTAsync_isConnected(h_); }

  // Every publish waits for Paho's completion callback.
  bool PublishWaits(int) const { return true; }

 private:
  static Impl* Self(void* ctx) { return static_cast<Impl*>(ctx); }

  static Completion Complete(const std::shared_ptr<Waiter>& w) {
    return [w](Error err, bool) { w->Complete(std::move(err)); };
  }

  // Registers how a call Paho has accepted is finished, or finishes it at
  // once when its answer came first. A call awaiting the broker's
  // acknowledgement (acked: a QoS 1/2 publish) is watched for stalls.
  void Register(int token, Completion c, bool acked = false) {
    std::unique_lock lk(mu_);
    if (auto it = early_.find(token); it != early_.end()) {
      auto [err, retry] = std::move(it->second);
      early_.erase(it);
      lk.unlock();
      c(std::move(err), retry);
      return;
    }
    waiters_[token] = std::move(c);
    if (acked) unacked_[token] = Clock::now();
  }

  void Finish(int token, Error err, bool retry = false) {
    Completion w;
    {
      std::lock_guard lk(mu_);
      unacked_.erase(token);
      auto it = waiters_.find(token);
      if (it == waiters_.end()) {
        if (!closed_.load()) early_[token] = {std::move(err), retry};
        return;
      }
      w = std::move(it->second);
      waiters_.erase(it);
    }
    w(std::move(err), retry);
  }

  static void OnOk(void* ctx, MQTTAsync_successData* d) { Self(ctx)->Finish(d ? d->token : 0, Error()); }
  static void OnSubOk(void* ctx, MQTTAsync_successData* d) {
    if (d && d->alt.qos == 0x80) {
      Self(ctx)->Finish(d->token, Error("MQTT 订阅被拒绝"));
      return;
    }
    Self(ctx)->Finish(d ? d->token : 0, Error());
  }
  static void OnFail(void* ctx, MQTTAsync_failureData* d) {
    // A call cut short by the end of its connection did not go out for
    // want of a connection: the caller may send it again.
    const bool cut = d && (d->code == MQTTASYNC_OPERATION_INCOMPLETE || d->code == MQTTASYNC_DISCONNECTED);
    Self(ctx)->Finish(d ? d->token : 0, cut ? Error(kConnLost) : FailureError(d), cut);
  }

  // Starts the stall watchdog (once; it runs until the client is closed).
  void WatchStalls() {
    if (opts_.stall_timeout.count() <= 0 || watching_.exchange(true)) return;
    ScheduleStallCheck();
  }

  void ScheduleStallCheck() {
    const auto every = std::clamp<milliseconds>(opts_.stall_timeout / 4, milliseconds(50), milliseconds(1000));
    std::lock_guard tl(timer_mu_);
    stall_timer_.expires_after(every);
    stall_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_.load()) return;
      self->CheckStall();
      self->ScheduleStallCheck();
    });
  }

  void CheckStall() {
    {
      std::lock_guard lk(mu_);
      if (reconnecting_ || unacked_.empty()) return;
      const auto limit = Clock::now() - opts_.stall_timeout;
      bool stalled = false;
      for (const auto& [token, sent] : unacked_) stalled = stalled || sent < limit;
      if (!stalled) return;
      reconnecting_ = true;
      backoff_ = opts_.reconnect_min;
    }
    logger::Warnf("MQTT %s: 发布确认超时, 重新连接", opts_.client_id);
    // Paho fails the calls in flight (they come back for retry), then
    // answers the disconnect; the reconnect starts from there.
    MQTTAsync_disconnectOptions o = MQTTAsync_disconnectOptions_initializer;
    o.timeout = 0;
    o.onSuccess = &Impl::OnStallDropped;
    o.onFailure = &Impl::OnStallDropFailed;
    o.context = this;
    if (MQTTAsync_disconnect(h_, &o) != MQTTASYNC_SUCCESS) AfterStallDrop();
  }

  void AfterStallDrop() {
    if (closed_.load()) return;
    {
      std::lock_guard lk(mu_);
      unacked_.clear();
    }
    if (opts_.on_connection_lost) Dispatch([cb = opts_.on_connection_lost] { cb(Error("MQTT 发布确认超时")); });
    if (Error e = StartConnect()) RetryLater(e);
  }
  static void OnStallDropped(void* ctx, MQTTAsync_successData*) { Self(ctx)->AfterStallDrop(); }
  static void OnStallDropFailed(void* ctx, MQTTAsync_failureData*) { Self(ctx)->AfterStallDrop(); }

  void FinishConnect(Error err) {
    std::shared_ptr<Waiter> w;
    bool retry = false;
    {
      std::lock_guard lk(mu_);
      if (!err) {
        connected_once_ = true;
        reconnecting_ = false;
        backoff_ = opts_.reconnect_min;
      }
      w = std::move(connect_waiter_);
      retry = err && ((keep_trying_ && !connected_once_) || reconnecting_);
    }
    if (w) w->Complete(err);
    if (!err) WatchStalls();
    if (retry) RetryLater(err);
  }
  static void OnConnectOk(void* ctx, MQTTAsync_successData*) { Self(ctx)->FinishConnect(Error()); }
  static void OnConnectFail(void* ctx, MQTTAsync_failureData* d) { Self(ctx)->FinishConnect(FailureError(d)); }

  void FinishDisconnect() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(mu_);
      w = std::move(disconnect_waiter_);
    }
    if (w) w->Complete();
  }
  static void OnDisconnected(void* ctx, MQTTAsync_successData*) { Self(ctx)->FinishDisconnect(); }
  static void OnDisconnectFail(void* ctx, MQTTAsync_failureData*) { Self(ctx)->FinishDisconnect(); }

  static void OnLost(void* ctx, char* cause) {
    Impl* self = Self(ctx);
    Error err(kConnLost + (cause ? std::string(": ") + cause : std::string()));
    std::vector<Completion> pending;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_.load()) return;
      for (auto& [t, w] : self->waiters_) pending.push_back(std::move(w));
      self->waiters_.clear();
      self->unacked_.clear();
    }
    for (auto& w : pending) w(err, true);
    if (self->opts_.on_connection_lost) Dispatch([cb = self->opts_.on_connection_lost, err] { cb(err); });
  }

  // Called by Paho after every accepted CONNECT, the first one included,
  // before any answer on the new connection.
  static void OnReconnected(void* ctx, char*) {
    Impl* self = Self(ctx);
    {
      // Tokens start again on the new connection: an answer parked from
      // the old one must not finish a new call.
      std::lock_guard lk(self->mu_);
      self->early_.clear();
    }
    if (self->opts_.on_connected && !self->closed_.load()) Dispatch(self->opts_.on_connected);
  }

  static int OnMessage(void* ctx, char* topic_name, int topic_len, MQTTAsync_message* msg) {
    Impl* self = Self(ctx);
    std::string topic = topic_len > 0 ? std::string(topic_name, static_cast<size_t>(topic_len)) : std::string(topic_name);
    std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    MQTTAsync_freeMessage(&msg);
    MQTTAsync_free(topic_name);
    std::vector<HandlerPtr> targets;
    {
      std::lock_guard lk(self->mu_);
      for (auto& [f, h] : self->handlers_) {
        if (TopicMatches(f, topic)) targets.push_back(h);
      }
    }
    for (auto& h : targets) {
      if (self->opts_.inline_handlers) {
        RunHandler([&] { (*h)(topic, payload); });
      } else {
        Dispatch([h, topic, payload] { (*h)(topic, payload); });
      }
    }
    return 1;
  }

  const Options opts_;
  const Address addr_;
  MQTTAsync h_ = nullptr;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;  // guards everything below; never held across a call into Paho
  bool connected_once_ = false;
  bool keep_trying_ = false;  // ConnectInBackground: retry a failed first attempt
  bool reconnecting_ = false;  // dropped by the stall watchdog: connecting again
  milliseconds backoff_{1000};
  std::shared_ptr<Waiter> connect_waiter_;
  std::shared_ptr<Waiter> disconnect_waiter_;
  std::unordered_map<int, Completion> waiters_;  // by Paho token
  std::unordered_map<int, std::pair<Error, bool>> early_;  // answers (and retry) that beat their waiter
  std::unordered_map<int, Clock::time_point> unacked_;     // QoS 1/2 publishes in flight: when sent
  std::unordered_map<std::string, HandlerPtr> handlers_;
  std::atomic<bool> watching_{false};
  std::mutex timer_mu_;  // the timers are not safe for concurrent use
  boost::asio::steady_timer retry_timer_;
  boost::asio::steady_timer stall_timer_;
};


}  // namespace

Result<std::unique_ptr<Client>> NewPahoClient(Options opts, Address addr) {
  auto impl = std::make_shared<Impl>(std::move(opts), std::move(addr));
  if (Error err = impl->Init()) return err;
  return std::unique_ptr<Client>(std::make_unique<ForwardingClient<std::shared_ptr<Impl>>>(std::move(impl)));
}

}  // namespace svc::mqtt::internal
