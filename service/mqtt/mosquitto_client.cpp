// libmosquitto driven by the shared Asio io_context.
//
// Every call into a client's struct mosquitto happens on that client's
// strand, so the library sees one thread at a time. The socket is watched
// through a dup() of libmosquitto's descriptor: the library may close its
// own descriptor at any time (on errors, on reconnect), and a dup keeps our
// epoll registration tied to a descriptor only we close.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "service/logger/logger.h"
#include "service/mqtt/internal/backends.h"
#include "service/mqtt/internal/runtime.h"

namespace svc::mqtt::internal {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr char kNotConnected[] = "MQTT 客户端未连接";
constexpr char kConnLost[] = "MQTT 连接已断开";
constexpr char kClosed[] = "MQTT 客户端已关闭";

// How many QoS 0 messages of one client may be queued and not yet written
// before a publish waits for its write.
constexpr int kMaxQueuedQos0 = 1024;
// The largest payload an MQTT packet can carry.
constexpr size_t kMaxPayload = 268435455;

// How many packets one readiness event may read before others get a turn.
constexpr int kReadBurst = 64;
// libmosquitto's keep-alive and housekeeping step runs this often.
constexpr milliseconds kMiscInterval{1000};

std::once_flag g_lib_init;

Error MosqError(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return Error(std::string("MQTT 网络错误: ") + strerror(errno));
  return Error(std::string("MQTT 错误: ") + mosquitto_strerror(rc));
}

// Handlers are shared between the subscription table and the messages in
// flight, so a message never copies its handler.
using HandlerPtr = std::shared_ptr<const MessageHandler>;

class Impl : public std::enable_shared_from_this<Impl> {
 public:
  enum class State { Idle, Connecting, Connected, Reconnecting, Closed };

  Impl(Options opts, Address addr)
      : opts_(std::move(opts)),
        addr_(std::move(addr)),
        strand_(asio::make_strand(IoContext())),
        misc_timer_(strand_),
        connect_timer_(strand_),
        reconnect_timer_(strand_) {}

  ~Impl() {
    if (m_) mosquitto_destroy(m_);
  }

  Error Init() {
    std::call_once(g_lib_init, [] { mosquitto_lib_init(); });
    m_ = mosquitto_new(ClientId(), true, this);
    if (!m_) return Error(std::string("MQTT 客户端创建失败: ") + strerror(errno));
    return ApplyOptions();
  }

  const char* ClientId() const { return opts_.client_id.empty() ? nullptr : opts_.client_id.c_str(); }

  // Host names are looked up by the connect call itself; those calls go to
  // the blocking pool so that a slow resolver never holds up the io thread.
  bool NeedsLookup() const {
    if (addr_.transport == Address::Transport::Unix) return false;
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, addr_.host.c_str(), buf) != 1 && inet_pton(AF_INET6, addr_.host.c_str(), buf) != 1;
  }

  // Everything set on a fresh struct mosquitto (again after every
  // mosquitto_reinitialise).
  Error ApplyOptions() {
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    if (opts_.max_inflight > 0) mosquitto_int_option(m_, MOSQ_OPT_SEND_MAXIMUM, opts_.max_inflight);
    if (!opts_.username.empty()) {
      // A user name alone is a valid login; a password is sent only with one.
      int rc = mosquitto_username_pw_set(m_, opts_.username.c_str(),
                                         opts_.password.empty() ? nullptr : opts_.password.c_str());
      if (rc != MOSQ_ERR_SUCCESS) return MosqError(rc);
    }
    if (addr_.transport == Address::Transport::Tls) {
      // The system's trusted roots (OpenSSL default paths, which honour
      // SSL_CERT_FILE); the library checks the host name as well.
      int rc = mosquitto_int_option(m_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m_, SSL_VERIFY_PEER, nullptr, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) return MosqError(rc);
    }
    mosquitto_connect_callback_set(m_, &Impl::OnConnect);
    mosquitto_disconnect_callback_set(m_, &Impl::OnDisconnect);
    mosquitto_publish_callback_set(m_, &Impl::OnPublish);
    mosquitto_subscribe_callback_set(m_, &Impl::OnSubscribe);
    mosquitto_unsubscribe_callback_set(m_, &Impl::OnUnsubscribe);
    mosquitto_message_callback_set(m_, &Impl::OnMessage);
    return Error();
  }

  Error Connect() {
    auto w = std::make_shared<Waiter>();
    asio::post(strand_, [self = shared_from_this(), w] {
      if (self->state_ != State::Idle) {
        w->Complete(Error("MQTT 客户端已连接过"));
        return;
      }
      self->connect_waiter_ = w;
      self->SetState(State::Connecting);
      self->StartConnect();
    });
    return w->Wait(std::nullopt, "");
  }

  void ConnectInBackground() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->state_ != State::Idle) return;
      self->keep_trying_ = true;
      self->SetState(State::Connecting);
      self->StartConnect();
    });
  }

  // Dispatched, as PublishQueued: from the io thread with the strand free
  // (a plain JSON record's pump) the packet is written right here, saving a
  // trip through the io_context's queue per message. done may then run
  // before this returns.
  void PublishAsync(std::string topic, std::string payload, int qos, bool retain, PublishDone done) {
    asio::dispatch(strand_, [self = shared_from_this(), topic = std::move(topic), payload = std::move(payload), qos,
                         retain, done = std::move(done)]() mutable {
      State st = self->state_;
      if (st != State::Connected) {
        done(Error(st == State::Closed ? kClosed : kNotConnected), st != State::Closed);
        return;
      }
      int id = 0;
      int rc = mosquitto_publish(self->m_, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                 retain);
      if (rc != MOSQ_ERR_SUCCESS) {
        done(MosqError(rc), rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST);
        return;
      }
      if (self->published_now_ == id) {
        self->published_now_ = -1;
        done(Error(), false);
      } else {
        self->pending_.insert_or_assign(id, Pending{std::move(done), qos, Clock::now()});
      }
      self->Arm();
    });
  }

  Error Publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                std::optional<Clock::time_point> deadline) {
    // QoS 0 is handed to the connection without waiting for the write, up
    // to kMaxQueuedQos0 messages not yet written; beyond that the caller
    // waits for its write, so a slow broker slows its publisher down instead
    // of growing the queue.
    if (qos == 0 && queued_qos0_.load() < kMaxQueuedQos0) return PublishQueued(topic, payload, retain);
    ++in_flight_;
    Error err = PublishAndWait(topic, payload, qos, retain, deadline);
    --in_flight_;
    return err;
  }

  // A QoS 0 publish that returns once the message is queued on the strand.
  // What the strand would refuse is checked here first, so the caller still
  // learns of a closed client or an unusable topic.
  Error PublishQueued(std::string_view topic, std::string_view payload, bool retain) {
    State st = state_.load();
    if (st != State::Connected) return Error(st == State::Closed ? kClosed : kNotConnected);
    if (int rc = mosquitto_pub_topic_check2(topic.data(), topic.size()); rc != MOSQ_ERR_SUCCESS) return MosqError(rc);
    if (int rc = mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())); rc != MOSQ_ERR_SUCCESS) {
      return MosqError(rc);
    }
    if (payload.size() > kMaxPayload) return MosqError(MOSQ_ERR_PAYLOAD_SIZE);
    ++queued_qos0_;
    ++in_flight_;
    // Dispatched: called on the io thread (from an inline handler) while the
    // strand is free, the write happens right here, before the handler reads
    // the next message; from any other thread, or behind earlier messages of
    // this client still queued, it waits its turn on the strand.
    asio::dispatch(strand_, [self = shared_from_this(), topic = std::string(topic),
                             payload = std::string(payload), retain] {
      if (self->state_ != State::Connected) {
        // Lost or closed after the caller's check: dropped like any QoS 0
        // message of a connection that went away.
        self->QueuedDone();
        return;
      }
      int id = 0;
      int rc = mosquitto_publish(self->m_, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                                 retain);
      if (rc != MOSQ_ERR_SUCCESS) {
        logger::Warnf("MQTT %s: %s", self->opts_.client_id, MosqError(rc).text());
        self->QueuedDone();
        return;
      }
      if (self->published_now_ == id) {
        self->published_now_ = -1;
        self->QueuedDone();
      } else {
        self->queued_ids_.insert(id);
      }
      self->Arm();
    });
    return Error();
  }

  Error PublishAndWait(std::string_view topic, std::string_view payload, int qos, bool retain,
                       std::optional<Clock::time_point> deadline) {
    auto w = std::make_shared<Waiter>();
    auto mid = std::make_shared<int>(-1);
    asio::post(strand_, [self = shared_from_this(), w, mid, topic = std::string(topic),
                         payload = std::string(payload), qos, retain] {
      State st = self->state_;
      if (st != State::Connected) {
        w->Complete(Error(st == State::Closed ? kClosed : kNotConnected));
        return;
      }
      int id = 0;
      int rc = mosquitto_publish(self->m_, &id, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), qos, retain);
      if (rc != MOSQ_ERR_SUCCESS) {
        w->Complete(MosqError(rc));
        return;
      }
      *mid = id;
      // The publish callback may already have run inside mosquitto_publish
      // (QoS 0 written at once); then there is nothing left to wait for.
      if (self->published_now_ == id) {
        self->published_now_ = -1;
        w->Complete();
      } else {
        self->pub_waiters_[id] = w;
      }
      self->Arm();
    });
    Error err = w->Wait(deadline, "MQTT 发布超时");
    if (err && !w->done()) {
      // Timed out: forget the waiter so the table does not grow.
      asio::post(strand_, [self = shared_from_this(), mid] {
        if (*mid >= 0) self->pub_waiters_.erase(*mid);
      });
    }
    return err;
  }

  Error Subscribe(const std::string& filter, int qos, MessageHandler handler) {
    return SubscribeMany({{filter, std::move(handler)}}, qos).front();
  }

  Error Unsubscribe(const std::string& filter) { return UnsubscribeMany({filter}).front(); }

  std::vector<Error> SubscribeMany(const std::vector<Client::Subscription>& subs, int qos) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::vector<std::pair<std::string, HandlerPtr>> todo;
    for (const auto& [filter, handler] : subs) {
      waiters.push_back(std::make_shared<Waiter>());
      todo.emplace_back(filter, std::make_shared<const MessageHandler>(handler));
    }
    asio::post(strand_, [self = shared_from_this(), waiters, todo = std::move(todo), qos] {
      for (size_t i = 0; i < todo.size(); ++i) {
        const auto& [filter, h] = todo[i];
        if (self->state_ != State::Connected) {
          waiters[i]->Complete(Error(self->state_ == State::Closed ? kClosed : kNotConnected));
          continue;
        }
        int id = 0;
        int rc = mosquitto_subscribe(self->m_, &id, filter.c_str(), qos);
        if (rc != MOSQ_ERR_SUCCESS) {
          waiters[i]->Complete(MosqError(rc));
          continue;
        }
        self->AddHandler(filter, h);
        self->sub_waiters_[id] = {waiters[i], filter};
      }
      self->Arm();
    });
    return WaitAll(waiters);
  }

  std::vector<Error> UnsubscribeMany(const std::vector<std::string>& filters) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    for (size_t i = 0; i < filters.size(); ++i) waiters.push_back(std::make_shared<Waiter>());
    asio::post(strand_, [self = shared_from_this(), waiters, filters] {
      for (size_t i = 0; i < filters.size(); ++i) {
        self->RemoveHandler(filters[i]);
        if (self->state_ != State::Connected) {
          waiters[i]->Complete(Error(self->state_ == State::Closed ? kClosed : kNotConnected));
          continue;
        }
        int id = 0;
        int rc = mosquitto_unsubscribe(self->m_, &id, filters[i].c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
          waiters[i]->Complete(MosqError(rc));
          continue;
        }
        self->unsub_waiters_[id] = waiters[i];
      }
      self->Arm();
    });
    return WaitAll(waiters);
  }

  static std::vector<Error> WaitAll(const std::vector<std::shared_ptr<Waiter>>& waiters) {
    std::vector<Error> out;
    out.reserve(waiters.size());
    for (const auto& w : waiters) out.push_back(w->Wait(std::nullopt, ""));
    return out;
  }

  void Disconnect(milliseconds quiesce) {
    auto deadline = Clock::now() + quiesce;
    // Let publishes in flight finish, within the quiesce time.
    while (quiesce.count() > 0 && in_flight_.load() > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    auto w = std::make_shared<Waiter>();
    asio::post(strand_, [self = shared_from_this(), w] {
      self->Close();
      w->Complete();
    });
    w->Wait(std::nullopt, "");
  }

  bool IsConnected() const { return state_.load() == State::Connected; }

  bool PublishWaits(int qos) const { return qos != 0 || queued_qos0_.load() >= kMaxQueuedQos0; }

 private:
  // ---- everything below runs on strand_ ----

  void SetState(State s) { state_.store(s); }

  // Every attempt starts from a fresh struct mosquitto: the library would
  // otherwise resend, after a reconnect, the QoS 1/2 messages it still
  // holds, which the callers (told the connection was lost) send again
  // themselves.
  void StartConnect() {
    if (resolving_) {
      // An earlier attempt's connect call has not returned yet.
      ScheduleReconnect();
      return;
    }
    if (connected_before_ || attempts_ > 0) {
      DetachSocket();
      mosquitto_reinitialise(m_, ClientId(), true, this);
      if (Error err = ApplyOptions()) {
        ConnectFailed(err);
        return;
      }
    }
    const uint64_t attempt = ++attempts_;
    attempt_active_ = true;
    connack_error_.reset();
    // The time-out covers the host name lookup too.
    connect_timer_.expires_after(opts_.connect_timeout);
    connect_timer_.async_wait([self = shared_from_this(), attempt](boost::system::error_code ec) {
      if (ec || attempt != self->attempts_ || !self->attempt_active_) return;
      self->DetachSocket();
      self->ConnectFailed(Error("MQTT 连接超时"));
    });
    auto call = [self = shared_from_this()] {
      return mosquitto_connect_bind_async(self->m_, self->addr_.host.c_str(), self->addr_.port,
                                          static_cast<int>(self->opts_.keep_alive.count()), nullptr);
    };
    if (!NeedsLookup()) {
      ConnectCalled(call(), attempt);
      return;
    }
    // Nothing else touches m_ while the connect call runs there: the client
    // is not connected and has no socket until ConnectCalled.
    resolving_ = true;
    Blocking([self = shared_from_this(), call, attempt] {
      int rc = call();
      asio::post(self->strand_, [self, rc, attempt] {
        self->resolving_ = false;
        self->ConnectCalled(rc, attempt);
      });
    });
  }

  void ConnectCalled(int rc, uint64_t attempt) {
    // Timed out or closed meanwhile: the next attempt starts afresh.
    if (attempt != attempts_ || !attempt_active_ || state_ == State::Closed) return;
    if (rc != MOSQ_ERR_SUCCESS) {
      ConnectFailed(MosqError(rc));
      return;
    }
    if (Error err = AttachSocket()) {
      ConnectFailed(err);
      return;
    }
    Arm();
  }

  // The first connect reports to its caller; a reconnect (or a connect in
  // the background) tries again later.
  void ConnectFailed(const Error& err) {
    attempt_active_ = false;
    connect_timer_.cancel();
    if (state_ == State::Connecting && keep_trying_) {
      SetState(State::Reconnecting);
      backoff_ = opts_.reconnect_min;
    }
    if (state_ == State::Reconnecting && opts_.on_connect_failed) {
      Dispatch([cb = opts_.on_connect_failed, err] { cb(err); });
    }
    if (state_ == State::Connecting) {
      SetState(State::Idle);
      if (connect_waiter_) connect_waiter_->Complete(err);
      connect_waiter_.reset();
      // Idle clients may not Connect again; keep them closed.
      SetState(State::Closed);
      return;
    }
    if (state_ == State::Reconnecting) ScheduleReconnect();
  }

  void ScheduleReconnect() {
    reconnect_timer_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, opts_.reconnect_max);
    reconnect_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->state_ != State::Reconnecting) return;
      self->StartConnect();
    });
  }

  Error AttachSocket() {
    DetachSocket();
    int fd = mosquitto_socket(m_);
    if (fd < 0) return Error(kNotConnected);
    int mine = ::dup(fd);
    if (mine < 0) return Error(std::string("MQTT dup: ") + strerror(errno));
    sock_.emplace(strand_, mine);
    ++gen_;
    read_armed_ = write_armed_ = false;
    if (!misc_running_) {
      misc_running_ = true;
      ScheduleMisc();
    }
    return Error();
  }

  void DetachSocket() {
    if (!sock_) return;
    boost::system::error_code ec;
    sock_->close(ec);
    sock_.reset();
    ++gen_;
    read_armed_ = write_armed_ = false;
  }

  void ScheduleMisc() {
    misc_timer_.expires_after(kMiscInterval);
    misc_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->state_ == State::Closed) {
        self->misc_running_ = false;
        return;
      }
      const bool live = self->sock_ && self->state_ == State::Connected && !self->ping_expired_ &&
                        !self->stall_expired_;
      if (live && (self->PingOverdue() || self->Stalled())) {
        // Shut the socket down under the library: its next read fails and
        // it closes the connection itself, which then counts as lost.
        if (self->PingOverdue()) {
          self->ping_expired_ = true;
        } else {
          self->stall_expired_ = true;
          logger::Warnf("MQTT %s: 发布确认超时, 重新连接", self->opts_.client_id);
        }
        ::shutdown(self->sock_->native_handle(), SHUT_RDWR);
        self->Arm();
      } else if (self->sock_) {
        int rc = mosquitto_loop_misc(self->m_);
        if (rc != MOSQ_ERR_SUCCESS) self->LoopError(rc);
        self->Arm();
      }
      self->ScheduleMisc();
    });
  }

  // libmosquitto sends a PINGREQ once nothing came in for keep_alive; the
  // broker answers at once. Silence for keep_alive + ping_timeout (plus one
  // housekeeping step) thus means a ping went unanswered.
  bool PingOverdue() const {
    return opts_.keep_alive.count() > 0 &&
           Clock::now() - last_in_ > opts_.keep_alive + opts_.ping_timeout + kMiscInterval;
  }

  // The oldest unacknowledged QoS 1/2 publish is older than stall_timeout.
  // The window of publishes in flight is small, so a scan is cheap.
  bool Stalled() const {
    if (opts_.stall_timeout.count() <= 0) return false;
    const auto limit = Clock::now() - opts_.stall_timeout;
    for (const auto& [id, p] : pending_) {
      if (p.qos > 0 && p.sent < limit) return true;
    }
    return false;
  }

  void Arm() {
    if (!sock_) return;
    if (!read_armed_) {
      read_armed_ = true;
      sock_->async_wait(asio::posix::stream_descriptor::wait_read,
                        [self = shared_from_this(), gen = gen_](boost::system::error_code ec) {
                          if (gen != self->gen_) return;
                          self->read_armed_ = false;
                          if (ec) return;
                          self->OnReadable();
                        });
    }
    if (!write_armed_ && mosquitto_want_write(m_)) {
      write_armed_ = true;
      sock_->async_wait(asio::posix::stream_descriptor::wait_write,
                        [self = shared_from_this(), gen = gen_](boost::system::error_code ec) {
                          if (gen != self->gen_) return;
                          self->write_armed_ = false;
                          if (ec) return;
                          int rc = mosquitto_loop_write(self->m_, 1);
                          if (rc != MOSQ_ERR_SUCCESS) {
                            self->LoopError(rc);
                            return;
                          }
                          self->Arm();
                        });
    }
  }

  // Whether the last loop step left the socket drained. libmosquitto reads
  // one packet per step, its parts with plain reads, and a read that found
  // nothing leaves EAGAIN; the step's own callbacks may leave errno set too,
  // so this is a guess either way. A wrong guess is harmless: one more step
  // reads nothing, or re-arming re-registers the descriptor, which reports
  // data still waiting at once.
  bool Drained(int err) {
    // TLS: whole records may already sit decrypted inside OpenSSL with no
    // readiness left on the socket.
    if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(m_)); ssl && SSL_pending(ssl) > 0) return false;
    return err == EAGAIN || err == EWOULDBLOCK;
  }

  void OnReadable() {
    last_in_ = Clock::now();
    for (int i = 0; i < kReadBurst; ++i) {
      errno = 0;
      int rc = mosquitto_loop_read(m_, 1);
      int err = errno;
      if (rc != MOSQ_ERR_SUCCESS) {
        LoopError(rc);
        return;
      }
      if (!sock_ || Drained(err)) break;
    }
    Arm();
  }

  // A loop step failed: libmosquitto has closed its socket and, when the
  // connection had been up, called the disconnect callback.
  void LoopError(int rc) {
    if (sock_ && mosquitto_socket(m_) >= 0) {
      // The library kept the connection: a packet-level error only.
      logger::Debugf("MQTT %s: %s", opts_.client_id, MosqError(rc).text());
      Arm();
      return;
    }
    if (attempt_active_) {
      DetachSocket();
      ConnectFailed(connack_error_ ? *connack_error_ : MosqError(rc));
      return;
    }
    // The disconnect callback has already handled a lost connection.
    if (state_ == State::Connected) Lost(MosqError(rc));
    DetachSocket();
  }

  void Lost(Error err) {
    if (ping_expired_) {
      err = Error("MQTT ping 超时");
      ping_expired_ = false;
    }
    if (stall_expired_) {
      err = Error("MQTT 发布确认超时");
      stall_expired_ = false;
    }
    // The state changes first: whoever hears of the loss (the callback, the
    // publishes failed below) sees a client that is no longer connected.
    SetState(opts_.auto_reconnect ? State::Reconnecting : State::Closed);
    DetachSocket();
    FailPending(Error(kConnLost), true);
    if (opts_.on_connection_lost) {
      Dispatch([cb = opts_.on_connection_lost, err] { cb(err); });
    }
    if (opts_.auto_reconnect) {
      backoff_ = opts_.reconnect_min;
      ScheduleReconnect();
    } else {
      misc_timer_.cancel();
    }
  }

  // A queued QoS 0 message is written or dropped.
  void QueuedDone() {
    --queued_qos0_;
    --in_flight_;
  }

  void FailPending(const Error& err, bool retry) {
    for (auto& [id, w] : pub_waiters_) w->Complete(err);
    pub_waiters_.clear();
    // The callbacks may publish again (and find the client not connected);
    // take the table first.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) p.done(err, retry);
    // Queued QoS 0 messages the library had not written are gone with the
    // connection.
    for (size_t i = 0; i < queued_ids_.size(); ++i) QueuedDone();
    queued_ids_.clear();
    for (auto& [id, s] : sub_waiters_) s.waiter->Complete(err);
    sub_waiters_.clear();
    for (auto& [id, w] : unsub_waiters_) w->Complete(err);
    unsub_waiters_.clear();
  }

  void Close() {
    if (state_ == State::Closed && !sock_) return;
    State was = state_;
    SetState(State::Closed);
    connect_timer_.cancel();
    reconnect_timer_.cancel();
    misc_timer_.cancel();
    if (was == State::Connected && sock_) {
      mosquitto_disconnect(m_);
      // Push the DISCONNECT out now; the socket is non-blocking and nearly
      // empty, so this does not wait.
      for (int i = 0; i < 4 && mosquitto_want_write(m_); ++i) {
        if (mosquitto_loop_write(m_, 1) != MOSQ_ERR_SUCCESS) break;
      }
    }
    DetachSocket();
    FailPending(Error(kClosed), false);
    if (connect_waiter_) connect_waiter_->Complete(Error(kClosed));
    connect_waiter_.reset();
    exact_.clear();
    wild_.clear();
  }

  void AddHandler(const std::string& filter, const HandlerPtr& h) {
    if (filter.find_first_of("+#") == std::string::npos) {
      exact_[filter] = h;
      return;
    }
    for (auto& [f, old] : wild_) {
      if (f == filter) {
        old = h;
        return;
      }
    }
    wild_.emplace_back(filter, h);
  }

  void RemoveHandler(const std::string& filter) {
    exact_.erase(filter);
    std::erase_if(wild_, [&](const auto& e) { return e.first == filter; });
  }

  // ---- libmosquitto callbacks: called inside loop steps, on the strand ----

  static Impl* Self(void* obj) { return static_cast<Impl*>(obj); }

  static void OnConnect(mosquitto*, void* obj, int rc) {
    Impl* self = Self(obj);
    if (rc != 0) {
      // The broker refused; the library closes the connection next.
      self->connack_error_ = Error(std::string("MQTT 连接被拒绝: ") + mosquitto_connack_string(rc));
      return;
    }
    self->attempt_active_ = false;
    self->last_in_ = Clock::now();
    self->connect_timer_.cancel();
    self->backoff_ = self->opts_.reconnect_min;
    self->connected_before_ = true;
    self->SetState(State::Connected);
    if (self->connect_waiter_) self->connect_waiter_->Complete();
    self->connect_waiter_.reset();
    if (self->opts_.on_connected) Dispatch(self->opts_.on_connected);
  }

  static void OnDisconnect(mosquitto*, void* obj, int rc) {
    Impl* self = Self(obj);
    if (self->state_ == State::Connected && rc != 0) self->Lost(MosqError(rc));
  }

  static void OnPublish(mosquitto*, void* obj, int mid) {
    Impl* self = Self(obj);
    if (auto it = self->pending_.find(mid); it != self->pending_.end()) {
      PublishDone done = std::move(it->second.done);
      self->pending_.erase(it);
      done(Error(), false);
      return;
    }
    if (self->queued_ids_.erase(mid) > 0) {
      self->QueuedDone();
      return;
    }
    auto it = self->pub_waiters_.find(mid);
    if (it == self->pub_waiters_.end()) {
      self->published_now_ = mid;
      return;
    }
    it->second->Complete();
    self->pub_waiters_.erase(it);
  }

  static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    Impl* self = Self(obj);
    auto it = self->sub_waiters_.find(mid);
    if (it == self->sub_waiters_.end()) return;
    if (count < 1 || granted[0] == 0x80) {
      self->RemoveHandler(it->second.filter);
      it->second.waiter->Complete(Error("MQTT 订阅被拒绝: " + it->second.filter));
    } else {
      it->second.waiter->Complete();
    }
    self->sub_waiters_.erase(it);
  }

  static void OnUnsubscribe(mosquitto*, void* obj, int mid) {
    Impl* self = Self(obj);
    auto it = self->unsub_waiters_.find(mid);
    if (it == self->unsub_waiters_.end()) return;
    it->second->Complete();
    self->unsub_waiters_.erase(it);
  }

  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
    Impl* self = Self(obj);
    const std::string topic(msg->topic);
    const std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    auto deliver = [&](const HandlerPtr& h) {
      if (self->opts_.inline_handlers) {
        RunHandler([&] { (*h)(topic, payload); });
        return;
      }
      Dispatch([h, topic, payload] { (*h)(topic, payload); });
    };
    if (auto it = self->exact_.find(topic); it != self->exact_.end()) deliver(it->second);
    for (auto& [f, h] : self->wild_) {
      if (TopicMatches(f, topic)) deliver(h);
    }
  }

  struct Pending {  // an asynchronous publish handed to the library
    PublishDone done;
    int qos;
    Clock::time_point sent;
  };

  struct SubWait {
    std::shared_ptr<Waiter> waiter;
    std::string filter;
  };

  const Options opts_;
  const Address addr_;
  mosquitto* m_ = nullptr;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer misc_timer_;
  asio::steady_timer connect_timer_;
  asio::steady_timer reconnect_timer_;
  std::optional<asio::posix::stream_descriptor> sock_;
  uint64_t gen_ = 0;                 // bumped whenever sock_ changes
  bool attempt_active_ = false;      // a connect is under way, no CONNACK yet
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool misc_running_ = false;
  std::atomic<State> state_{State::Idle};
  Clock::time_point last_in_;        // last time the socket had something to read
  bool ping_expired_ = false;
  bool stall_expired_ = false;
  bool keep_trying_ = false;       // connecting in the background: retry a failed first attempt
  bool connected_before_ = false;
  bool resolving_ = false;         // a connect call runs on the blocking pool
  uint64_t attempts_ = 0;          // connect attempts started; identifies the current one
  std::unordered_map<int, Pending> pending_;  // asynchronous publishes by message id
  milliseconds backoff_{1000};
  std::shared_ptr<Waiter> connect_waiter_;
  std::optional<Error> connack_error_;
  int published_now_ = -1;
  std::unordered_map<int, std::shared_ptr<Waiter>> pub_waiters_;
  std::unordered_map<int, SubWait> sub_waiters_;
  std::unordered_map<int, std::shared_ptr<Waiter>> unsub_waiters_;
  std::unordered_map<std::string, HandlerPtr> exact_;
  std::vector<std::pair<std::string, HandlerPtr>> wild_;
  std::atomic<int> in_flight_{0};  // publishes waiting or queued, for the quiesce time
  std::atomic<int> queued_qos0_{0};  // QoS 0 messages queued and not yet written
  std::unordered_set<int> queued_ids_;  // their message ids once handed to the library
};


}  // namespace

Result<std::unique_ptr<Client>> NewMosquittoClient(Options opts, Address addr) {
  if (addr.transport == Address::Transport::Unix) addr.port = 0;  // libmosquitto: port 0 = unix socket
  auto impl = std::make_shared<Impl>(std::move(opts), std::move(addr));
  if (Error err = impl->Init()) return err;
  return std::unique_ptr<Client>(std::make_unique<ForwardingClient<std::shared_ptr<Impl>>>(std::move(impl)));
}

}  // namespace svc::mqtt::internal
