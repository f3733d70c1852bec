/*
 * Runs one AMQP connection with a single channel on an owner thread and lets other threads use it.
 * The public methods queue a closure through Run, wake that thread through an eventfd and block
 * until the outcome is there; between such tasks the same loop reads deliveries and sends
 * acknowledgements and heartbeats. Deliveries are posted to their consumer's strand on a shared
 * pool, and when the last copy of a manual delivery's hold goes, its tag travels back to the owner
 * thread to be acknowledged. Start must come before the first operation, and a connection once
 * closed stays closed.
 */
#include "service/mq/rabbit/connection.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "service/logger/logger.h"

namespace svc::mq::rabbit {
namespace {

namespace asio = boost::asio;

// All operations share this channel, so an error for which the broker closes it, such as
// redeclaring a queue with other properties, ends all consumers of the connection together.
constexpr amqp_channel_t kChannel = 1;
// Most deliveries one wake-up of the owner thread reads before it looks at
// its task queue again.
constexpr int kReadBurst = 256;
// The owner thread wakes at least this often to service heartbeats.
constexpr int kPollMillis = 1000;

// The delivery tasks of every consumer of the process run here, each
// consumer on a strand of its own. Never destroyed (threads may still run
// while exit() is called).
asio::thread_pool& DeliveryPool() {
  // Four threads serve the consumers of all connections: four handlers that block at once hold up
  // every other consumer in the process.
  static asio::thread_pool* pool = new asio::thread_pool(4);
  return *pool;
}

// Only a view: the characters must stay alive until the library call that takes it returns. Str is
// the opposite direction and copies, because the library reuses its memory.
amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Str(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

Error ServerClose(uint16_t code, amqp_bytes_t text) {
  return Error(Sprintf("Exception (%d) Reason: %q", code, Str(text)));
}

Error LibraryError(int status) { return Error(std::string("AMQP: ") + amqp_error_string2(status)); }

// Held by shared_ptr so that tasks already posted keep it alive after it has left consumers_. The
// strand runs its handler calls one at a time and in the order they were posted.
struct Consumer {
  Consumer(std::string q, std::string t, ConsumeOptions o, std::function<void(const Delivery&)> h)
      : queue(std::move(q)),
        tag(std::move(t)),
        opts(std::move(o)),
        handler(std::move(h)),
        strand(asio::make_strand(DeliveryPool())) {}
  const std::string queue;
  const std::string tag;
  const ConsumeOptions opts;
  const std::function<void(const Delivery&)> handler;
  asio::strand<asio::thread_pool::executor_type> strand;
};

}  // namespace

// Must be owned by a shared_ptr, since Deliver hands out weak references to it. The public
// operations below expect to run on the owner thread, reached through Run; Released, Run and
// IsClosed may be called from other threads.
class Connection::Impl : public std::enable_shared_from_this<Connection::Impl> {
 public:
  // A delivery's hold: acknowledges the delivery when it goes.
  struct Unacked {
    Unacked(std::weak_ptr<Impl> c, uint64_t e, uint64_t t) : conn(std::move(c)), epoch(e), tag(t) {}
    // A hold that outlives the connection finds nothing to lock and does nothing; the broker
    // requeues unacknowledged messages itself when a connection ends.
    ~Unacked() {
      if (auto c = conn.lock()) c->Released(epoch, tag);
    }
    Unacked(const Unacked&) = delete;
    Unacked& operator=(const Unacked&) = delete;
    std::weak_ptr<Impl> conn;
    uint64_t epoch, tag;
  };

  // Takes over the logged-in connection; the destructor destroys it.
  explicit Impl(amqp_connection_state_t conn) : conn_(conn) {}

  // Released holds (see Delivery::hold), from any thread: acknowledged by
  // the owner thread at its next turn.
  void Released(uint64_t channel_epoch, uint64_t delivery_tag) {
    bool first;
    {
      // mu_ is not recursive, so no delivery may be destroyed while it is held: its last hold
      // would come back here.
      std::lock_guard lk(mu_);
      if (!accepting_) return;
      // Only the entry that makes the list non-empty wakes the owner thread. Acknowledge takes the
      // whole list at once, so a hundred releases before its next turn cost one wake-up.
      first = released_.empty();
      released_.emplace_back(channel_epoch, delivery_tag);
    }
    if (first) Wake();
  }

  ~Impl() {
    // The order matters: the owner thread uses conn_ and wake_fd_ until it ends, so both are freed
    // only after the join. Without a successful Start there is no thread to join.
    Stop();
    if (owner_.joinable()) owner_.join();
    amqp_destroy_connection(conn_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Error Start() {
    // The counter keeps a wake-up that comes before the owner thread reaches poll, so none is
    // lost.
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return Error(std::string("eventfd: ") + strerror(errno));
    owner_ = std::thread([this] { Loop(); });
    return Error();
  }

  // Runs f on the owner thread and returns its outcome.
  template <typename R, typename F>
  R Run(F f) {
    // Blocks until the owner thread has run f, so it must not be called on that thread, which
    // would wait for itself. The promise is shared because std::function needs a copyable callable
    // and a promise can only be moved.
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    {
      std::lock_guard lk(mu_);
      if (!accepting_) return R(closed_err_);
      tasks_.emplace_back([p, f = std::move(f), this]() mutable {
        // The connection may close between queueing and running. The promise must still be set, or
        // the caller would wait forever.
        if (conn_closed_) {
          p->set_value(R(conn_err_));
          return;
        }
        p->set_value(f());
      });
    }
    Wake();
    return fut.get();
  }

  // ---- the operations, run on the owner thread ----

  Error OpenChannel() {
    amqp_channel_open(conn_, kChannel);
    Error err = Check(amqp_get_rpc_reply(conn_));
    if (!err) {
      channel_open_ = true;
      // Delivery tags count anew on a new channel.
      ++channel_epoch_;
      // Holds of the old channel may still be released later. Their tag 5 carries the old epoch,
      // so Acknowledge drops it instead of acknowledging the new channel's 5.
      unacked_.clear();
    }
    return err;
  }

  Error RequireChannel() {
    // Prefers the recorded reason, so a caller learns why the channel ended even if that happened
    // between two operations.
    if (!channel_open_) return channel_err_ ? channel_err_ : Error("AMQP: channel is not open");
    return Error();
  }

  Result<std::string> QueueDeclare(const std::string& name, bool durable, bool auto_delete, bool exclusive) {
    if (Error e = RequireChannel()) return e;
    // The library takes exclusive before auto_delete, the reverse of this method's parameters.
    // With an empty name the broker picks one, which is why the name is read from the answer; ok
    // may be null until Check has passed.
    auto* ok = amqp_queue_declare(conn_, kChannel, Bytes(name), false, durable, exclusive, auto_delete,
                                  amqp_empty_table);
    if (Error e = Check(amqp_get_rpc_reply(conn_))) return e;
    return Str(ok->queue);
  }

  Error ExchangeDeclare(const std::string& name, const std::string& kind, bool durable, bool auto_delete,
                        bool internal) {
    if (Error e = RequireChannel()) return e;
    amqp_exchange_declare(conn_, kChannel, Bytes(name), Bytes(kind), false, durable, auto_delete, internal,
                          amqp_empty_table);
    return Check(amqp_get_rpc_reply(conn_));
  }

  Error QueueBind(const std::string& queue, const std::string& exchange, const std::string& key) {
    if (Error e = RequireChannel()) return e;
    amqp_queue_bind(conn_, kChannel, Bytes(queue), Bytes(exchange), Bytes(key), amqp_empty_table);
    return Check(amqp_get_rpc_reply(conn_));
  }

  Error Qos(uint16_t count, uint32_t size, bool global) {
    if (Error e = RequireChannel()) return e;
    // The library expects the size before the count.
    amqp_basic_qos(conn_, kChannel, size, count, global);
    return Check(amqp_get_rpc_reply(conn_));
  }

  Error Consume(const std::string& queue, const std::string& tag, ConsumeOptions opts,
                std::function<void(const Delivery&)> handler) {
    if (Error e = RequireChannel()) return e;
    if (consumers_.count(tag)) return Error("AMQP: consumer tag in use: " + tag);
    // Kept after a cancel: deliveries of the consumer may still be read.
    manual_ack_[tag] = !opts.no_ack;
    amqp_basic_consume(conn_, kChannel, Bytes(queue), Bytes(tag), false, opts.no_ack, opts.exclusive,
                       amqp_empty_table);
    if (Error e = Check(amqp_get_rpc_reply(conn_))) return e;
    // Registered only after the broker agreed. Deliveries that arrived during the wait stay in the
    // library until Pump reads them on this same thread, so they find the consumer.
    consumers_[tag] = std::make_shared<Consumer>(queue, tag, std::move(opts), std::move(handler));
    return Error();
  }

  Error Cancel(const std::string& tag) {
    if (Error e = RequireChannel()) return e;
    amqp_basic_cancel_t req{};
    req.consumer_tag = Bytes(tag);
    // No answer is awaited, so the owner thread is not held up. Messages already on their way
    // still arrive; Target finds no consumer for them.
    req.nowait = 1;
    int rc = amqp_send_method(conn_, kChannel, AMQP_BASIC_CANCEL_METHOD, &req);
    if (rc < 0) return SocketFailed(rc);
    EndConsumer(tag);
    return Error();
  }

  Error Publish(const std::string& exchange, const std::string& key, std::string_view body,
                const std::string& content_type, uint8_t delivery_mode) {
    if (Error e = RequireChannel()) return e;
    amqp_basic_properties_t props{};
    // Only properties whose flag is set are sent.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = Bytes(content_type);
    props.delivery_mode = delivery_mode;
    // Success means that the message was written out, not that the broker took it. If the exchange
    // does not exist, the broker closes the channel afterwards, which HandleFrame or a later
    // operation notices.
    int rc = amqp_basic_publish(conn_, kChannel, Bytes(exchange), Bytes(key), false, false, &props, Bytes(body));
    if (rc < 0) return SocketFailed(rc);
    return Error();
  }

  Error CloseChannel() {
    if (!channel_open_) return Error("AMQP: channel is not open");
    Error err = Check(amqp_channel_close(conn_, kChannel, AMQP_REPLY_SUCCESS));
    // Closed from here on whatever the broker answered. Deliveries not acknowledged by now, even
    // if their hold is already released, go back to the queue on the broker's side.
    channel_open_ = false;
    channel_err_ = Error("AMQP: channel closed");
    EndAll();
    return err;
  }

  Error CloseConnection() {
    Error err = Check(amqp_connection_close(conn_, AMQP_REPLY_SUCCESS));
    // Has no effect if Check has already recorded a failure as the reason.
    ConnClosed(Error("AMQP: connection closed"));
    return err;
  }

  bool IsClosed() const { return conn_closed_.load(); }

 private:
  // Several wake-ups before the next read add up in the counter and count as one. A failed write
  // is ignored.
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Asks the owner thread to end (used by the destructor).
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    if (wake_fd_ >= 0) Wake();
  }

  // Turns an RPC reply into an error and applies what the broker did: a
  // channel.close or connection.close is answered and recorded; a socket
  // failure closes the connection.
  Error Check(const amqp_rpc_reply_t& r) {
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return Error();
      case AMQP_RESPONSE_NONE:
        return Error("AMQP: missing RPC reply");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        Error err = LibraryError(r.library_error);
        // After a timeout the connection is kept and only this request fails; other library errors
        // count as its loss.
        if (r.library_error != AMQP_STATUS_TIMEOUT) ConnClosed(err);
        return err;
      }
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
          Error err = ServerClose(m->reply_code, m->reply_text);
          ChannelClosedByBroker(err);
          return err;
        }
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
          Error err = ServerClose(m->reply_code, m->reply_text);
          // Connection-level methods travel on channel 0. The answer has to go out before
          // ConnClosed, after which the loop no longer touches the socket.
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          ConnClosed(err);
          return err;
        }
        return Error(Sprintf("AMQP: unexpected server reply %d", static_cast<int>(r.reply.id)));
    }
    return Error("AMQP: unknown reply");
  }

  Error SocketFailed(int rc) {
    Error err = LibraryError(rc);
    ConnClosed(err);
    return err;
  }

  void ChannelClosedByBroker(const Error& err) {
    amqp_channel_close_ok_t ok{};
    // The broker frees the channel number only once it has this answer; OpenChannel needs the same
    // number again.
    amqp_send_method(conn_, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    channel_open_ = false;
    channel_err_ = err;
    EndAll();
  }

  void ConnClosed(const Error& err) {
    // The first reason wins: later failures are mostly consequences of it and must not replace it,
    // nor end the consumers twice.
    if (conn_closed_) return;
    conn_err_ = err;
    channel_open_ = false;
    if (!channel_err_) channel_err_ = err;
    conn_closed_ = true;
    {
      std::lock_guard lk(mu_);
      // A second copy of the reason for Run, which reads it on the callers' threads under the
      // lock; conn_err_ stays with the owner thread.
      closed_err_ = err;
    }
    EndAll();
  }

  void EndConsumer(const std::string& tag) {
    auto it = consumers_.find(tag);
    if (it == consumers_.end()) return;
    auto c = std::move(it->second);
    // When called from EndAll, tag refers to the key of this very entry, so it must not be read
    // after the erase.
    consumers_.erase(it);
    // Posted to the consumer's own strand, so on_end runs after the deliveries posted before it.
    // The entry is already gone from the map, so it runs once for each registration.
    if (c->opts.on_end) asio::post(c->strand, [c] { c->opts.on_end(); });
  }

  void EndAll() {
    while (!consumers_.empty()) EndConsumer(consumers_.begin()->first);
  }

  // The consumer a delivery belongs to (see ConsumeOptions::route_by_key).
  std::shared_ptr<Consumer> Target(const Delivery& d) {
    auto it = consumers_.find(d.consumer_tag);
    if (it == consumers_.end()) return nullptr;  // cancelled meanwhile
    const auto& c = it->second;
    // Example: consumers "a" and "b" share a queue and "a" routes by key. If the broker hands "a"
    // a message with key "b", it goes to "b". With key "c" and no such consumer on that queue,
    // nobody gets it.
    if (!c->opts.route_by_key || d.routing_key == c->tag) return c;
    auto owner = consumers_.find(d.routing_key);
    if (owner != consumers_.end() && owner->second->queue == c->queue) return owner->second;
    return nullptr;
  }

  void Deliver(Delivery d, uint64_t delivery_tag) {
    auto mode = manual_ack_.find(d.consumer_tag);
    if (mode != manual_ack_.end() && mode->second) {
      // Released when the last copy goes, here (no consumer) or wherever
      // the handler kept it.
      unacked_.insert(delivery_tag);
      last_delivery_tag_ = delivery_tag;
      // Made before the consumer is looked up: if there is none, d goes at the return below, the
      // hold is released, and the message is acknowledged rather than left pending.
      d.hold = std::make_shared<const Unacked>(weak_from_this(), channel_epoch_, delivery_tag);
    }
    auto c = Target(d);
    if (!c) {
      logger::Debugf("AMQP 投递无消费者, routingKey=%s", d.routing_key);
      return;
    }
    // The task owns the delivery, so the hold goes when the handler is done, unless the handler
    // kept a copy. A handler that throws a std::exception also ends with the message acknowledged.
    asio::post(c->strand, [c, d = std::move(d)] {
      try {
        c->handler(d);
      } catch (const std::exception& e) {
        logger::Errorf("AMQP 消息处理异常: %s", std::string(e.what()));
      }
    });
  }

  // A frame that is not a delivery: the broker closing things, or
  // cancelling a consumer (its queue was deleted).
  void HandleFrame() {
    amqp_frame_t frame;
    timeval zero{0, 0};
    // The zero timeout makes this take a frame that is already there and never wait for one.
    int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) return;
    if (rc != AMQP_STATUS_OK) {
      ConnClosed(LibraryError(rc));
      return;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    switch (frame.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        ChannelClosedByBroker(ServerClose(m->reply_code, m->reply_text));
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        Error err = ServerClose(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        ConnClosed(err);
        break;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
        EndConsumer(Str(m->consumer_tag));
        break;
      }
      default:
        break;  // cancel-ok, returns (mandatory is never set), ...
    }
  }

  // rabbitmq-c services heartbeats only inside its blocking waits, and the
  // owner thread never blocks in the library: send ours every half
  // interval, and count the broker's silence for two intervals as a dead
  // connection.
  void Heartbeat() {
    int hb = amqp_get_heartbeat(conn_);
    if (hb <= 0) return;
    auto now = std::chrono::steady_clock::now();
    // hb is in seconds, so hb * 500 is half of it in milliseconds. With an interval of 30, a
    // heartbeat is due 15 s after the last one, and more than 60 s of silence ends the connection.
    if (now - last_sent_ >= std::chrono::milliseconds(hb * 500)) {
      amqp_frame_t f{};
      f.frame_type = AMQP_FRAME_HEARTBEAT;
      f.channel = 0;
      int rc = amqp_send_frame(conn_, &f);
      if (rc != AMQP_STATUS_OK) {
        ConnClosed(LibraryError(rc));
        return;
      }
      last_sent_ = now;
    }
    if (now - last_read_ > std::chrono::seconds(2 * hb)) ConnClosed(LibraryError(AMQP_STATUS_HEARTBEAT_TIMEOUT));
  }

  // Reads what the socket holds: deliveries, other frames, heartbeats.
  void Pump() {
    for (int i = 0; i < kReadBurst && !conn_closed_; ++i) {
      // Lets the library reuse the memory of earlier frames, so nothing may still point into it;
      // Str has copied what Deliver received.
      amqp_maybe_release_buffers(conn_);
      amqp_envelope_t env;
      timeval zero{0, 0};
      amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &zero, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        Deliver(Delivery{Str(env.consumer_tag), Str(env.exchange), Str(env.routing_key), Str(env.message.body), {}},
                env.delivery_tag);
        amqp_destroy_envelope(&env);
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        if (r.library_error == AMQP_STATUS_TIMEOUT) return;
        // The next frame is not a delivery and stays queued in the library. HandleFrame has to
        // take it out, or each further read would stop at it again.
        if (r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
          HandleFrame();
          continue;
        }
        ConnClosed(LibraryError(r.library_error));
        return;
      }
      Check(r);
      return;
    }
  }

  // Acknowledges the released deliveries of the current channel: every
  // delivery up to the lowest one still held in one frame (multiple), the
  // ones above it one by one, so a message held long never holds up the
  // acknowledgement of later ones.
  void Acknowledge() {
    std::vector<std::pair<uint64_t, uint64_t>> batch;
    {
      std::lock_guard lk(mu_);
      if (released_.empty()) return;
      // Swapped out so that threads releasing holds wait only for the swap, not for the network.
      batch.swap(released_);
    }
    if (conn_closed_ || !channel_open_) return;
    std::vector<uint64_t> tags;
    tags.reserve(batch.size());
    for (auto [epoch, tag] : batch) {
      // The epoch test comes first, as an old tag could equal one that is now pending. erase then
      // reports whether the tag was still open, so none is acknowledged twice.
      if (epoch == channel_epoch_ && unacked_.erase(tag)) tags.push_back(tag);
    }
    if (tags.empty()) return;
    std::sort(tags.begin(), tags.end());
    // Example: 1 to 6 were delivered and 1, 2, 3 and 5 released. The lowest held is 4, so floor is
    // 3: one frame acknowledges up to 3, and 5 follows alone. With nothing held, one frame covers
    // them all.
    const uint64_t floor = unacked_.empty() ? last_delivery_tag_ : *unacked_.begin() - 1;
    auto above = std::upper_bound(tags.begin(), tags.end(), floor);
    int rc = AMQP_STATUS_OK;
    // Sends the highest released tag up to floor, not floor itself, which may have been
    // acknowledged earlier: if 4 goes next while 6 is held, floor is 5, but 4 is sent.
    if (above != tags.begin()) rc = amqp_basic_ack(conn_, kChannel, *(above - 1), true);
    for (auto it = above; it != tags.end() && rc == AMQP_STATUS_OK; ++it) rc = amqp_basic_ack(conn_, kChannel, *it, false);
    if (rc != AMQP_STATUS_OK) ConnClosed(LibraryError(rc));
  }

  void RunTasks() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lk(mu_);
      // The tasks run without the lock, because some of them reach ConnClosed, which takes it, and
      // callers can queue more meanwhile.
      batch.swap(tasks_);
    }
    for (auto& t : batch) t();
    // An operation that got its answer proves the broker alive (its
    // heartbeats may have been read inside that wait).
    if (!batch.empty()) last_read_ = std::chrono::steady_clock::now();
  }

  // Tasks and acknowledgements come before the stop test, so what was queued before the destructor
  // ran is still carried out. After the connection closes, the loop goes on only to answer callers
  // with the error.
  void Loop() {
    for (;;) {
      RunTasks();
      Acknowledge();
      bool stop;
      {
        std::lock_guard lk(mu_);
        stop = stop_ && tasks_.empty();
      }
      if (stop) break;
      // poll sees only the socket. Data the library has already read would otherwise lie there for
      // up to kPollMillis, for instance after a full burst.
      bool buffered = !conn_closed_ && (amqp_data_in_buffer(conn_) || amqp_frames_enqueued(conn_));
      // poll skips a negative descriptor, which leaves just the wake-up once the connection is
      // closed.
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {conn_closed_ ? -1 : amqp_get_sockfd(conn_), POLLIN, 0}};
      ::poll(fds, 2, buffered ? 0 : kPollMillis);
      if (fds[0].revents & POLLIN) {
        // Sets the counter back to zero; without it poll would return at once every time.
        uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
      if (fds[1].revents || buffered) last_read_ = std::chrono::steady_clock::now();
      if (!conn_closed_) Pump();
      if (!conn_closed_) Heartbeat();
    }
    // Nothing runs any more: fail what is still queued.
    std::deque<std::function<void()>> rest;
    {
      std::lock_guard lk(mu_);
      // Cleared in the same locked step that takes the remaining tasks, so no task can slip in
      // afterwards and leave its caller waiting.
      accepting_ = false;
      if (!closed_err_) closed_err_ = Error("AMQP: connection closed");
      rest.swap(tasks_);
    }
    // Has to come before the remaining tasks run: they see the closed flag and answer with the
    // error instead of using the connection.
    if (!conn_closed_) ConnClosed(Error("AMQP: connection closed"));
    for (auto& t : rest) t();
  }

  amqp_connection_state_t conn_;
  int wake_fd_ = -1;
  std::chrono::steady_clock::time_point last_sent_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_read_ = std::chrono::steady_clock::now();
  std::thread owner_;

  std::mutex mu_;  // guards tasks_, stop_, accepting_, closed_err_
  std::deque<std::function<void()>> tasks_;
  // Also under mu_: other threads add to it and the owner thread empties it.
  std::vector<std::pair<uint64_t, uint64_t>> released_;  // (channel epoch, delivery tag)
  bool stop_ = false;
  bool accepting_ = true;
  Error closed_err_;

  // Owner thread only (conn_closed_ is also read by IsClosed).
  std::atomic<bool> conn_closed_{false};
  Error conn_err_;
  bool channel_open_ = false;
  Error channel_err_;
  std::unordered_map<std::string, std::shared_ptr<Consumer>> consumers_;
  // Entries stay after their consumer ends; using a tag again overwrites its entry.
  std::unordered_map<std::string, bool> manual_ack_;  // by consumer tag
  uint64_t channel_epoch_ = 0;
  std::set<uint64_t> unacked_;  // manual deliveries of this channel not yet acknowledged
  // Not reset with a new channel. It is used only after a tag of the current channel was released,
  // and the delivery of that tag has set it by then.
  uint64_t last_delivery_tag_ = 0;
};

// Connects and logs in on the calling thread, then starts the owner thread. The channel is not
// open yet: the caller has to call OpenChannel before other channel operations.
Result<std::shared_ptr<Connection>> Connection::Open(const ConnectOptions& o) {
  amqp_connection_state_t conn = amqp_new_connection();
  if (!conn) return Error("AMQP: out of memory");
  // The socket belongs to conn, so destroying conn on the failure paths frees both.
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (!sock) {
    amqp_destroy_connection(conn);
    return Error("AMQP: socket");
  }
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. The limit applies to
  // the TCP connect and again to the login, so both together may take longer.
  timeval tv{static_cast<time_t>(o.connect_timeout.count() / 1000),
             static_cast<suseconds_t>((o.connect_timeout.count() % 1000) * 1000)};
  amqp_set_handshake_timeout(conn, &tv);
  int rc = amqp_socket_open_noblock(sock, o.host.c_str(), o.port, &tv);
  if (rc != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    return Error(Sprintf("dial tcp %s:%d: %s", o.host, o.port, std::string(amqp_error_string2(rc))));
  }
  // Channel limit 0 and the common frame size leave both to the broker's
  // proposal; the heartbeat is ours unless the broker asks for less.
  amqp_table_entry_t name_entry{};
  name_entry.key = amqp_cstring_bytes("connection_name");
  name_entry.value.kind = AMQP_FIELD_KIND_UTF8;
  name_entry.value.value.bytes = Bytes(o.connection_name);
  // The count 0 leaves the name out. Table, entry and name are only borrowed, so they must live
  // until the login returns.
  amqp_table_t props{o.connection_name.empty() ? 0 : 1, &name_entry};
  amqp_rpc_reply_t r =
      amqp_login_with_properties(conn, o.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, o.heartbeat_seconds, &props,
                                 AMQP_SASL_METHOD_PLAIN, o.username.c_str(), o.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    Error err;
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      // Copies the text, which lies in memory that goes with conn below.
      err = ServerClose(m->reply_code, m->reply_text);
    } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      err = LibraryError(r.library_error);
    } else {
      err = Error("AMQP: login failed");
    }
    amqp_destroy_connection(conn);
    return err;
  }
  auto impl = std::make_shared<Impl>(conn);
  // Impl owns conn by now, so its destructor cleans up if Start fails.
  if (Error err = impl->Start()) return err;
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() = default;

Error Connection::OpenChannel() {
  // A raw pointer is enough here and below, as the caller waits in Run while impl_ keeps the
  // object alive. A shared one could be dropped last on the owner thread, which would then join
  // itself.
  return impl_->Run<Error>([i = impl_.get()] { return i->OpenChannel(); });
}
Result<std::string> Connection::QueueDeclare(const std::string& name, bool durable, bool auto_delete, bool exclusive) {
  return impl_->Run<Result<std::string>>(
      [=, i = impl_.get()] { return i->QueueDeclare(name, durable, auto_delete, exclusive); });
}
Error Connection::ExchangeDeclare(const std::string& name, const std::string& kind, bool durable, bool auto_delete,
                                  bool internal) {
  return impl_->Run<Error>(
      [=, i = impl_.get()] { return i->ExchangeDeclare(name, kind, durable, auto_delete, internal); });
}
Error Connection::QueueBind(const std::string& queue, const std::string& exchange, const std::string& key) {
  return impl_->Run<Error>([=, i = impl_.get()] { return i->QueueBind(queue, exchange, key); });
}
Error Connection::Qos(uint16_t prefetch_count, uint32_t prefetch_size, bool global) {
  return impl_->Run<Error>([=, i = impl_.get()] { return i->Qos(prefetch_count, prefetch_size, global); });
}
Error Connection::Consume(const std::string& queue, const std::string& tag, ConsumeOptions opts,
                          std::function<void(const Delivery&)> handler) {
  // mutable, so that the captured copies can be moved on into the consumer.
  return impl_->Run<Error>([=, i = impl_.get()]() mutable {
    return i->Consume(queue, tag, std::move(opts), std::move(handler));
  });
}
Error Connection::Cancel(const std::string& tag) {
  return impl_->Run<Error>([=, i = impl_.get()] { return i->Cancel(tag); });
}
Error Connection::Publish(const std::string& exchange, const std::string& key, std::string_view body,
                          const std::string& content_type, uint8_t delivery_mode) {
  // Captures the view, not the bytes of body: they stay valid because the caller does not return
  // before the task has run.
  return impl_->Run<Error>([=, i = impl_.get()] {
    return i->Publish(exchange, key, body, content_type, delivery_mode);
  });
}
Error Connection::CloseChannel() {
  return impl_->Run<Error>([i = impl_.get()] { return i->CloseChannel(); });
}
Error Connection::CloseConnection() {
  return impl_->Run<Error>([i = impl_.get()] { return i->CloseConnection(); });
}
// Reads the flag directly instead of queueing, so it never blocks; a lost connection shows only
// once the owner thread has noticed it.
bool Connection::IsClosed() const { return impl_->IsClosed(); }

}  // namespace svc::mq::rabbit
