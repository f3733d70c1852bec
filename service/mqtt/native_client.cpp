// MQTT 3.1.1 over TCP, TLS and unix sockets, spoken by this file on the
// shared Asio io_context.
//
// Why not libmosquitto here: it reads a packet in three or four system
// calls (command byte, each length byte, body) plus one that finds the
// socket empty, and writes every packet with a call of its own (and one
// more byte to an internal wake-up socket). On a forwarder that is most of
// its cost per message. This engine reads whatever the socket holds into
// one buffer and takes every complete packet out of it, and gathers the
// packets queued while a handler runs (a burst read from the bus) into one
// write. TLS is Asio's OpenSSL stream over the same socket.
//
// Every member below the public calls runs on the client's strand.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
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
using Socket = asio::generic::stream_protocol::socket;
using TlsStream = asio::ssl::stream<Socket>;

constexpr char kNotConnected[] = "MQTT 客户端未连接";
constexpr char kConnLost[] = "MQTT 连接已断开";
constexpr char kClosed[] = "MQTT 客户端已关闭";

// How many QoS 0 messages may be queued and not yet written before a
// blocking publish waits for its write.
constexpr int kMaxQueuedQos0 = 1024;
// The largest body an MQTT packet can carry.
constexpr size_t kMaxBody = 268435455;
// QoS 1/2 publishes sent and not acknowledged when the caller sets no window.
constexpr size_t kDefaultWindow = 20;
// Packet identifiers are 16 bits; some stay free for subscriptions.
constexpr size_t kMaxWindow = 65000;
// Keep-alive, ping and stall checks run this often.
constexpr milliseconds kMiscInterval{1000};
// Packets handled per turn on the io thread before other work gets a turn.
constexpr int kPacketsPerTurn = 64;
// The read buffer starts small (most clients only read acknowledgements)
// and doubles, up to kReadMax, while reads keep filling it; a packet
// larger than that gets room of its own size.
constexpr size_t kReadChunk = 4 * 1024;
constexpr size_t kReadMax = 1024 * 1024;

// Packet types (the high nibble of the first byte).
enum : uint8_t {
  kConnect = 1, kConnack, kPublish, kPuback, kPubrec, kPubrel, kPubcomp,
  kSubscribe, kSuback, kUnsubscribe, kUnsuback, kPingreq, kPingresp, kDisconnect
};

Error LibError(int rc) { return Error(std::string("MQTT 错误: ") + mosquitto_strerror(rc)); }
Error NetError(const boost::system::error_code& ec) { return Error("MQTT 网络错误: " + ec.message()); }

void PutU16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

void PutString(std::string& out, std::string_view s) {
  PutU16(out, s.size());
  out.append(s);
}

// The fixed header: the first byte, then the body's length in one to four
// bytes of seven bits each.
void PutHead(std::string& out, uint8_t first, size_t body) {
  out.push_back(static_cast<char>(first));
  do {
    auto b = static_cast<uint8_t>(body % 128);
    body /= 128;
    if (body > 0) b |= 128;
    out.push_back(static_cast<char>(b));
  } while (body > 0);
}

// A packet of type first carrying only a packet identifier (PUBACK,
// PUBREC, PUBREL, PUBCOMP).
void PutAck(std::string& out, uint8_t first, uint16_t id) {
  PutHead(out, first, 2);
  PutU16(out, id);
}

uint16_t GetU16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}

// What the broker would refuse is refused to the caller first, with the
// same text either engine gives.
Error CheckTopic(std::string_view topic) {
  if (int rc = mosquitto_pub_topic_check2(topic.data(), topic.size()); rc != MOSQ_ERR_SUCCESS) return LibError(rc);
  if (int rc = mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())); rc != MOSQ_ERR_SUCCESS) {
    return LibError(rc);
  }
  return Error();
}

Error CheckFilter(const std::string& filter) {
  if (int rc = mosquitto_sub_topic_check2(filter.data(), filter.size()); rc != MOSQ_ERR_SUCCESS) {
    return LibError(rc);
  }
  if (int rc = mosquitto_validate_utf8(filter.data(), static_cast<int>(filter.size())); rc != MOSQ_ERR_SUCCESS) {
    return LibError(rc);
  }
  return Error();
}

// A client identifier for a client made without one: brokers may refuse
// an empty one.
std::string RandomClientId() {
  static const char kDigits[] = "0123456789abcdef";
  std::random_device rd;
  std::string id = "tw-";
  for (int i = 0; i < 16; ++i) id.push_back(kDigits[rd() % 16]);
  return id;
}

using HandlerPtr = std::shared_ptr<const MessageHandler>;

class Impl : public std::enable_shared_from_this<Impl> {
 public:
  enum class State { Idle, Connecting, Connected, Reconnecting, Closed };

  Impl(Options opts, Address addr)
      : opts_(std::move(opts)),
        addr_(std::move(addr)),
        client_id_(opts_.client_id.empty() ? RandomClientId() : opts_.client_id),
        window_(opts_.max_inflight > 0 ? std::min<size_t>(static_cast<size_t>(opts_.max_inflight), kMaxWindow)
                                     : kDefaultWindow),
        strand_(asio::make_strand(IoContext())),
        resolver_(strand_),
        misc_timer_(strand_),
        connect_timer_(strand_),
        reconnect_timer_(strand_) {}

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

  // Dispatched: from the io thread with the strand free the packet is
  // queued right here (and written once the running handler is done), and
  // done may run before this returns.
  void PublishAsync(std::string topic, std::string payload, int qos, bool retain, PublishDone done) {
    asio::dispatch(strand_, [self = shared_from_this(), topic = std::move(topic), payload = std::move(payload), qos,
                             retain, done = std::move(done)]() mutable {
      self->StartPublish(Outgoing{std::move(topic), std::move(payload), qos, retain, std::move(done)});
    });
  }

  Error Publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                std::optional<Clock::time_point> deadline) {
    // QoS 0 is handed to the connection without waiting for the write, up
    // to kMaxQueuedQos0 messages not yet written; beyond that the caller
    // waits for its write, so a slow broker slows its publisher down.
    if (qos == 0 && queued_qos0_.load() < kMaxQueuedQos0) return PublishQueued(topic, payload, retain);
    ++in_flight_;
    auto w = std::make_shared<Waiter>();
    PublishAsync(std::string(topic), std::string(payload), qos, retain,
                 [w](const Error& err, bool) { w->Complete(err); });
    Error err = w->Wait(deadline, "MQTT 发布超时");
    --in_flight_;
    return err;
  }

  Error PublishQueued(std::string_view topic, std::string_view payload, bool retain) {
    State st = state_.load();
    if (st != State::Connected) return Error(st == State::Closed ? kClosed : kNotConnected);
    if (Error err = CheckTopic(topic)) return err;
    if (payload.size() > kMaxBody) return LibError(MOSQ_ERR_PAYLOAD_SIZE);
    ++queued_qos0_;
    ++in_flight_;
    PublishAsync(std::string(topic), std::string(payload), 0, retain, [self = shared_from_this()](const Error&, bool) {
      --self->queued_qos0_;
      --self->in_flight_;
    });
    return Error();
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
        if (Error err = CheckFilter(filter); err || qos < 0 || qos > 2) {
          waiters[i]->Complete(err ? err : LibError(MOSQ_ERR_INVAL));
          continue;
        }
        const uint16_t id = self->NextId();
        PutHead(self->out_, 0x82, 2 + 2 + filter.size() + 1);
        PutU16(self->out_, id);
        PutString(self->out_, filter);
        self->out_.push_back(static_cast<char>(qos));
        self->AddHandler(filter, h);
        self->sub_waiters_[id] = {waiters[i], filter};
      }
      self->Flush();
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
        if (Error err = CheckFilter(filters[i])) {
          waiters[i]->Complete(err);
          continue;
        }
        const uint16_t id = self->NextId();
        PutHead(self->out_, 0xa2, 2 + 2 + filters[i].size());
        PutU16(self->out_, id);
        PutString(self->out_, filters[i]);
        self->unsub_waiters_[id] = waiters[i];
      }
      self->Flush();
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
  struct Outgoing {
    std::string topic;
    std::string payload;
    int qos;
    bool retain;
    PublishDone done;
  };
  struct Pending {  // a QoS 1/2 publish sent and not yet acknowledged
    PublishDone done;
    Clock::time_point sent;
  };
  struct SubWait {
    std::shared_ptr<Waiter> waiter;
    std::string filter;
  };

  void SetState(State s) { state_.store(s); }

  // ---- connecting ----

  void StartConnect() {
    DropSocket();
    const uint64_t attempt = ++attempts_;
    attempt_active_ = true;
    connect_timer_.expires_after(opts_.connect_timeout);
    connect_timer_.async_wait([self = shared_from_this(), attempt](boost::system::error_code ec) {
      if (ec || attempt != self->attempts_ || !self->attempt_active_) return;
      self->resolver_.cancel();
      self->DropSocket();
      self->ConnectFailed(Error("MQTT 连接超时"));
    });
    if (addr_.transport == Address::Transport::Unix) {
      asio::generic::stream_protocol::endpoint ep;
      try {
        ep = asio::local::stream_protocol::endpoint(addr_.host);
      } catch (const boost::system::system_error& e) {
        ConnectFailed(NetError(e.code()));
        return;
      }
      ConnectTo({ep}, attempt);
      return;
    }
    // The lookup runs on Asio's own resolver thread, never on the io thread,
    // and within the connect time-out.
    resolver_.async_resolve(
        addr_.host, std::to_string(addr_.port),
        [self = shared_from_this(), attempt](boost::system::error_code ec, asio::ip::tcp::resolver::results_type r) {
          if (attempt != self->attempts_ || !self->attempt_active_ || self->state_ == State::Closed) return;
          if (ec) {
            self->ConnectFailed(Error("MQTT 网络错误: " + self->addr_.host + ": " + ec.message()));
            return;
          }
          std::vector<asio::generic::stream_protocol::endpoint> eps;
          for (const auto& e : r) eps.emplace_back(e.endpoint());
          self->ConnectTo(std::move(eps), attempt);
        });
  }

  void ConnectTo(std::vector<asio::generic::stream_protocol::endpoint> eps, uint64_t attempt) {
    if (addr_.transport == Address::Transport::Tls) {
      if (Error err = StartTls()) return ConnectFailed(err);
    } else {
      sock_.emplace(strand_);
    }
    ++gen_;
    asio::async_connect(Lowest(), eps,
                        [self = shared_from_this(), attempt, gen = gen_](boost::system::error_code ec, const auto&) {
                          if (gen != self->gen_ || attempt != self->attempts_ || !self->attempt_active_) return;
                          if (ec) {
                            self->DropSocket();
                            self->ConnectFailed(NetError(ec));
                            return;
                          }
                          if (!self->tls_) return self->SendConnect();
                          self->tls_->async_handshake(
                              asio::ssl::stream_base::client,
                              [self, attempt, gen](boost::system::error_code ec) {
                                if (gen != self->gen_ || attempt != self->attempts_ || !self->attempt_active_) return;
                                if (ec) {
                                  self->DropSocket();
                                  self->ConnectFailed(Error("MQTT TLS 错误: " + ec.message()));
                                  return;
                                }
                                self->SendConnect();
                              });
                        });
  }

  // A TLS stream that trusts the system's roots (OpenSSL's default paths,
  // so SSL_CERT_FILE and SSL_CERT_DIR are honoured, read when the client
  // first connects) and checks the broker's name against its certificate.
  Error StartTls() {
    try {
      if (!tls_ctx_) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        ctx->set_default_verify_paths();
        ctx->set_verify_mode(asio::ssl::verify_peer);
        tls_ctx_ = std::move(ctx);
      }
      tls_.emplace(strand_, *tls_ctx_);
      tls_->set_verify_callback(asio::ssl::host_name_verification(addr_.host));
      // The server name is sent for a host name, not for an address.
      unsigned char buf[sizeof(in6_addr)];
      const bool literal =
          inet_pton(AF_INET, addr_.host.c_str(), buf) == 1 || inet_pton(AF_INET6, addr_.host.c_str(), buf) == 1;
      if (!literal) SSL_set_tlsext_host_name(tls_->native_handle(), addr_.host.c_str());
    } catch (const boost::system::system_error& e) {
      tls_.reset();
      return Error("MQTT TLS 错误: " + e.code().message());
    }
    return Error();
  }

  // The connection's socket, under TLS or not.
  Socket& Lowest() { return tls_ ? tls_->next_layer() : *sock_; }
  bool Open() const { return sock_.has_value() || tls_.has_value(); }

  // Runs fn with the stream the protocol is spoken on.
  template <typename Fn>
  void WithStream(Fn&& fn) {
    if (tls_) {
      fn(*tls_);
    } else {
      fn(*sock_);
    }
  }

  void SendConnect() {
    if (addr_.transport != Address::Transport::Unix) {
      int one = 1;
      ::setsockopt(Lowest().native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    boost::system::error_code ec;
    Lowest().non_blocking(true, ec);
    const bool user = !opts_.username.empty();
    // A user name alone is a valid login; a password is sent only with one.
    const bool pass = user && !opts_.password.empty();
    uint8_t flags = 0x02;  // clean session
    if (user) flags |= 0x80;
    if (pass) flags |= 0x40;
    std::string body;
    PutString(body, "MQTT");
    body.push_back(4);  // protocol level: 3.1.1
    body.push_back(static_cast<char>(flags));
    PutU16(body, static_cast<size_t>(std::min<int64_t>(opts_.keep_alive.count(), 65535)));
    PutString(body, client_id_);
    if (user) PutString(body, opts_.username);
    if (pass) PutString(body, opts_.password);
    out_.clear();
    PutHead(out_, kConnect << 4, body.size());
    out_ += body;
    in_.assign(kReadChunk, 0);
    have_ = 0;
    last_in_ = last_out_ = Clock::now();
    ping_sent_.reset();
    Read();
    Flush();
  }

  // CONNACK: accepted, or refused with the broker's reason.
  void OnConnack(std::string_view body) {
    if (!attempt_active_ || body.size() < 2) return Fail(LibError(MOSQ_ERR_PROTOCOL));
    const int rc = static_cast<uint8_t>(body[1]);
    if (rc != 0) {
      Error err(std::string("MQTT 连接被拒绝: ") + mosquitto_connack_string(rc));
      DropSocket();
      ConnectFailed(err);
      return;
    }
    attempt_active_ = false;
    connect_timer_.cancel();
    backoff_ = opts_.reconnect_min;
    SetState(State::Connected);
    if (!misc_running_) {
      misc_running_ = true;
      ScheduleMisc();
    }
    if (connect_waiter_) connect_waiter_->Complete();
    connect_waiter_.reset();
    if (opts_.on_connected) Dispatch(opts_.on_connected);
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
      if (connect_waiter_) connect_waiter_->Complete(err);
      connect_waiter_.reset();
      // A client whose first Connect failed stays closed.
      SetState(State::Closed);
      FailAll(Error(kClosed), false);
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

  // ---- the connection's bytes ----

  void Read() {
    if (have_ == in_.size() || (read_full_ && in_.size() < kReadMax)) in_.resize(in_.size() * 2);
    read_full_ = false;
    WithStream([&](auto& stream) {
      stream.async_read_some(asio::buffer(in_.data() + have_, in_.size() - have_),
                             [self = shared_from_this(), gen = gen_](boost::system::error_code ec, size_t n) {
                               if (gen != self->gen_) return;
                               if (ec) {
                                 return self->Fail(ec == asio::error::eof ? LibError(MOSQ_ERR_CONN_LOST)
                                                                          : NetError(ec));
                               }
                               self->read_full_ = self->have_ + n == self->in_.size();
                               self->have_ += n;
                               self->last_in_ = Clock::now();
                               self->TakePackets();
                             });
    });
  }

  // Handles every complete packet in the buffer, keeps the rest, and reads
  // on. Packets queued meanwhile (acknowledgements, publishes made by
  // inline handlers) go out in one write.
  void TakePackets() {
    const uint64_t gen = gen_;
    size_t at = 0;
    int handled = 0;
    in_read_handler_ = true;
    while (at < have_) {
      if (handled++ == kPacketsPerTurn) {
        // A long burst gives other work a turn: the writes its inline
        // handlers started on other clients complete in between.
        in_read_handler_ = false;
        std::memmove(in_.data(), in_.data() + at, have_ - at);
        have_ -= at;
        asio::post(strand_, [self = shared_from_this(), gen] {
          if (gen == self->gen_) self->TakePackets();
        });
        Flush();
        return;
      }
      size_t len = 0, i = at + 1;
      int shift = 0;
      bool whole = false;
      while (i < have_ && shift < 28) {
        const auto b = static_cast<uint8_t>(in_[i++]);
        len |= static_cast<size_t>(b & 127) << shift;
        shift += 7;
        if ((b & 128) == 0) {
          whole = true;
          break;
        }
      }
      if (!whole) {
        if (shift >= 28) {
          in_read_handler_ = false;
          return Fail(LibError(MOSQ_ERR_PROTOCOL));
        }
        break;
      }
      if (have_ - i < len) {
        // Room for the whole packet, so the next reads can complete it.
        if (i - at + len > in_.size()) in_.resize(i - at + len);
        break;
      }
      const auto first = static_cast<uint8_t>(in_[at]);
      at = i + len;
      Handle(first, std::string_view(in_.data() + i, len));
      // The connection went away inside the handler.
      if (gen != gen_) {
        in_read_handler_ = false;
        return;
      }
    }
    in_read_handler_ = false;
    if (at > 0) {
      std::memmove(in_.data(), in_.data() + at, have_ - at);
      have_ -= at;
    }
    Read();
    Flush();
  }

  void Handle(uint8_t first, std::string_view body) {
    switch (first >> 4) {
      case kConnack: return OnConnack(body);
      case kPublish: return OnIncoming(first, body);
      case kPuback:
      case kPubcomp:
        if (body.size() < 2) return Fail(LibError(MOSQ_ERR_PROTOCOL));
        return Acknowledged(GetU16(body, 0));
      case kPubrec:
        if (body.size() < 2) return Fail(LibError(MOSQ_ERR_PROTOCOL));
        PutAck(out_, (kPubrel << 4) | 0x02, GetU16(body, 0));
        return;
      case kPubrel:
        if (body.size() < 2) return Fail(LibError(MOSQ_ERR_PROTOCOL));
        incoming_qos2_.erase(GetU16(body, 0));
        PutAck(out_, kPubcomp << 4, GetU16(body, 0));
        return;
      case kSuback: return OnSuback(body);
      case kUnsuback:
        if (body.size() < 2) return Fail(LibError(MOSQ_ERR_PROTOCOL));
        if (auto it = unsub_waiters_.find(GetU16(body, 0)); it != unsub_waiters_.end()) {
          it->second->Complete();
          unsub_waiters_.erase(it);
        }
        return;
      case kPingresp: ping_sent_.reset(); return;
      default: return Fail(LibError(MOSQ_ERR_PROTOCOL));
    }
  }

  void OnIncoming(uint8_t first, std::string_view body) {
    const int qos = (first >> 1) & 3;
    if (body.size() < 2) return Fail(LibError(MOSQ_ERR_PROTOCOL));
    const size_t tlen = GetU16(body, 0);
    const size_t head = 2 + tlen + (qos > 0 ? 2 : 0);
    if (qos > 2 || body.size() < head) return Fail(LibError(MOSQ_ERR_PROTOCOL));
    const std::string topic(body.substr(2, tlen));
    if (qos == 1) PutAck(out_, kPuback << 4, GetU16(body, 2 + tlen));
    if (qos == 2) {
      const uint16_t id = GetU16(body, 2 + tlen);
      PutAck(out_, kPubrec << 4, id);
      // A resent QoS 2 message is handed on only once.
      if (!incoming_qos2_.insert(id).second) return;
    }
    const std::string payload(body.substr(head));
    auto deliver = [&](const HandlerPtr& h) {
      if (opts_.inline_handlers) {
        RunHandler([&] { (*h)(topic, payload); });
        return;
      }
      Dispatch([h, topic, payload] { (*h)(topic, payload); });
    };
    if (auto it = exact_.find(topic); it != exact_.end()) deliver(it->second);
    for (auto& [f, h] : wild_) {
      if (TopicMatches(f, topic)) deliver(h);
    }
  }

  void OnSuback(std::string_view body) {
    if (body.size() < 2) return Fail(LibError(MOSQ_ERR_PROTOCOL));
    auto it = sub_waiters_.find(GetU16(body, 0));
    if (it == sub_waiters_.end()) return;
    if (body.size() < 3 || static_cast<uint8_t>(body[2]) == 0x80) {
      RemoveHandler(it->second.filter);
      it->second.waiter->Complete(Error("MQTT 订阅被拒绝: " + it->second.filter));
    } else {
      it->second.waiter->Complete();
    }
    sub_waiters_.erase(it);
  }

  // Writes what is queued, all of it in one call where the socket takes
  // it. Called at the end of every step that queues packets: the packets
  // one read's handling queued share the write.
  void Flush() {
    if (writing_ || out_.empty() || !Open()) return;
    if (!tls_) {
      // Straight into the socket, without a completion to run later (the
      // socket is non-blocking); what it does not take goes out below.
      boost::system::error_code ec;
      const size_t n = sock_->write_some(asio::buffer(out_), ec);
      last_out_ = Clock::now();
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        // Ended where the connection's loss is handled: the read fails next.
        sock_->shutdown(Socket::shutdown_both, ec);
        return;
      }
      if (n == out_.size()) {
        out_.clear();
        // QoS 0 publishes are done once written; the table is taken first,
        // as a callback may publish again.
        auto done = std::move(queued_qos0_done_);
        queued_qos0_done_.clear();
        for (auto& d : done) d(Error(), false);
        return;
      }
      out_.erase(0, n);
    }
    writing_ = true;
    wbuf_.swap(out_);
    out_.clear();
    written_qos0_.swap(queued_qos0_done_);
    queued_qos0_done_.clear();
    last_out_ = Clock::now();
    WithStream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(wbuf_),
                        [self = shared_from_this(), gen = gen_](boost::system::error_code ec, size_t) {
                          if (gen != self->gen_) return;
                          self->writing_ = false;
                          if (ec) return self->Fail(NetError(ec));
                          // QoS 0 publishes are done once written.
                          auto done = std::move(self->written_qos0_);
                          self->written_qos0_.clear();
                          for (auto& d : done) d(Error(), false);
                          self->Flush();
                        });
    });
  }

  // ---- publishing ----

  void StartPublish(Outgoing m) {
    if (state_ != State::Connected) {
      m.done(Error(state_ == State::Closed ? kClosed : kNotConnected), state_ != State::Closed);
      return;
    }
    if (Error err = CheckTopic(m.topic)) return m.done(err, false);
    if (m.qos < 0 || m.qos > 2) return m.done(LibError(MOSQ_ERR_INVAL), false);
    if (m.payload.size() + m.topic.size() + 4 > kMaxBody) return m.done(LibError(MOSQ_ERR_PAYLOAD_SIZE), false);
    if (m.qos > 0 && (pending_.size() >= window_ || !held_.empty())) {
      // Past the window: waits here for an acknowledgement to free a slot.
      held_.push_back(std::move(m));
      return;
    }
    Send(std::move(m));
    // Written right away, unless this runs inside the handling of a read
    // (then with the packets it queues) or a write is under way: its
    // completion comes after the running handler, so the publishes this
    // handler makes meanwhile share the next write.
    if (!in_read_handler_) Flush();
  }

  void Send(Outgoing m) {
    const size_t id_len = m.qos > 0 ? 2 : 0;
    PutHead(out_, static_cast<uint8_t>(kPublish << 4 | m.qos << 1 | (m.retain ? 1 : 0)),
            2 + m.topic.size() + id_len + m.payload.size());
    PutString(out_, m.topic);
    if (m.qos == 0) {
      out_ += m.payload;
      queued_qos0_done_.push_back(std::move(m.done));
      return;
    }
    const uint16_t id = NextId();
    PutU16(out_, id);
    out_ += m.payload;
    pending_.emplace(id, Pending{std::move(m.done), Clock::now()});
  }

  void Acknowledged(uint16_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    PublishDone done = std::move(it->second.done);
    pending_.erase(it);
    done(Error(), false);
    while (!held_.empty() && pending_.size() < window_ && state_ == State::Connected) {
      Outgoing m = std::move(held_.front());
      held_.pop_front();
      Send(std::move(m));
    }
  }

  // A packet identifier not in use (0 is not one).
  uint16_t NextId() {
    for (;;) {
      if (++last_id_ == 0) last_id_ = 1;
      if (!pending_.count(last_id_) && !sub_waiters_.count(last_id_) && !unsub_waiters_.count(last_id_)) {
        return last_id_;
      }
    }
  }

  // ---- keep-alive and stalls ----

  void ScheduleMisc() {
    misc_timer_.expires_after(kMiscInterval);
    misc_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->state_ == State::Closed) {
        self->misc_running_ = false;
        return;
      }
      self->Housekeeping();
      self->ScheduleMisc();
    });
  }

  void Housekeeping() {
    if (state_ != State::Connected || !Open()) return;
    const auto now = Clock::now();
    const auto ka = opts_.keep_alive;
    if (ka.count() > 0) {
      if (ping_sent_ && now - *ping_sent_ > opts_.ping_timeout) return Fail(Error("MQTT ping 超时"));
      // A packet must go out within the keep-alive, and silence from the
      // broker for that long is checked with a ping.
      if (!ping_sent_ && (now - last_out_ >= ka - kMiscInterval || now - last_in_ >= ka)) {
        ping_sent_ = now;
        PutHead(out_, kPingreq << 4, 0);
        Flush();
      }
    }
    if (opts_.stall_timeout.count() > 0) {
      const auto limit = now - opts_.stall_timeout;
      for (const auto& [id, p] : pending_) {
        if (p.sent < limit) {
          logger::Warnf("MQTT %s: 发布确认超时, 重新连接", opts_.client_id);
          return Fail(Error("MQTT 发布确认超时"));
        }
      }
    }
  }

  // ---- losing the connection ----

  // The connection failed: while connecting, the attempt failed; once
  // connected, the connection is lost.
  void Fail(const Error& err) {
    if (attempt_active_) {
      DropSocket();
      ConnectFailed(err);
      return;
    }
    if (state_ != State::Connected) {
      DropSocket();
      return;
    }
    SetState(opts_.auto_reconnect ? State::Reconnecting : State::Closed);
    DropSocket();
    FailAll(Error(kConnLost), true);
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

  void DropSocket() {
    if (Open()) {
      boost::system::error_code ec;
      Lowest().close(ec);
      sock_.reset();
      tls_.reset();
    }
    ++gen_;
    writing_ = false;
    out_.clear();
    wbuf_.clear();
    have_ = 0;
    ping_sent_.reset();
    incoming_qos2_.clear();
  }

  // Every publish and request still open ends with err. The callbacks may
  // publish again (and find the client not connected): the tables are
  // taken first.
  void FailAll(const Error& err, bool retry) {
    auto pending = std::move(pending_);
    pending_.clear();
    auto held = std::move(held_);
    held_.clear();
    auto written = std::move(written_qos0_);
    written_qos0_.clear();
    auto queued = std::move(queued_qos0_done_);
    queued_qos0_done_.clear();
    for (auto& [id, p] : pending) p.done(err, retry);
    for (auto& m : held) m.done(err, retry);
    for (auto& d : written) d(err, retry);
    for (auto& d : queued) d(err, retry);
    for (auto& [id, s] : sub_waiters_) s.waiter->Complete(err);
    sub_waiters_.clear();
    for (auto& [id, w] : unsub_waiters_) w->Complete(err);
    unsub_waiters_.clear();
  }

  void Close() {
    if (state_ == State::Closed && !Open()) return;
    const State was = state_;
    SetState(State::Closed);
    connect_timer_.cancel();
    reconnect_timer_.cancel();
    misc_timer_.cancel();
    resolver_.cancel();
    if (was == State::Connected && Open() && !writing_) {
      // What is queued, then DISCONNECT, pushed out without waiting: the
      // socket is nearly empty after the quiesce time.
      PutHead(out_, kDisconnect << 4, 0);
      boost::system::error_code ec;
      Lowest().non_blocking(true, ec);
      WithStream([&](auto& stream) { asio::write(stream, asio::buffer(out_), ec); });
    }
    attempt_active_ = false;
    DropSocket();
    FailAll(Error(kClosed), false);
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

  const Options opts_;
  const Address addr_;
  const std::string client_id_;
  const size_t window_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer misc_timer_;
  asio::steady_timer connect_timer_;
  asio::steady_timer reconnect_timer_;
  std::optional<Socket> sock_;                     // tcp and unix
  std::unique_ptr<asio::ssl::context> tls_ctx_;    // TLS: made at the first connect
  std::optional<TlsStream> tls_;
  uint64_t gen_ = 0;  // bumped whenever the socket goes; stale handlers see it
  std::atomic<State> state_{State::Idle};
  bool attempt_active_ = false;  // a connect is under way, no CONNACK yet
  bool keep_trying_ = false;     // connecting in the background: retry a failed first attempt
  bool misc_running_ = false;
  uint64_t attempts_ = 0;
  milliseconds backoff_{1000};
  std::shared_ptr<Waiter> connect_waiter_;

  std::vector<char> in_;  // bytes read and not yet handled: in_[0, have_)
  size_t have_ = 0;
  bool read_full_ = false;  // the last read filled the buffer: a bigger one reads more at once
  bool in_read_handler_ = false;
  std::string out_;   // packets queued for the next write
  std::string wbuf_;  // the write under way
  bool writing_ = false;
  std::vector<PublishDone> queued_qos0_done_;  // QoS 0 publishes in out_
  std::vector<PublishDone> written_qos0_;      // QoS 0 publishes in wbuf_
  Clock::time_point last_in_, last_out_;
  std::optional<Clock::time_point> ping_sent_;

  uint16_t last_id_ = 0;
  std::unordered_map<uint16_t, Pending> pending_;
  std::deque<Outgoing> held_;  // QoS 1/2 publishes waiting for a slot in the window
  std::unordered_set<uint16_t> incoming_qos2_;
  std::unordered_map<uint16_t, SubWait> sub_waiters_;
  std::unordered_map<uint16_t, std::shared_ptr<Waiter>> unsub_waiters_;
  std::unordered_map<std::string, HandlerPtr> exact_;
  std::vector<std::pair<std::string, HandlerPtr>> wild_;
  std::atomic<int> in_flight_{0};    // publishes waiting or queued, for the quiesce time
  std::atomic<int> queued_qos0_{0};  // blocking QoS 0 publishes queued and not yet written
};

}  // namespace

Result<std::unique_ptr<Client>> NewNativeClient(Options opts, Address addr) {
  auto impl = std::make_shared<Impl>(std::move(opts), std::move(addr));
  return std::unique_ptr<Client>(std::make_unique<ForwardingClient<std::shared_ptr<Impl>>>(std::move(impl)));
}

}  // namespace svc::mqtt::internal
