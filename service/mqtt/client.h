// The MQTT 3.1.1 client layer shared by the platform bus connection and the
// outside brokers.
//
// This folder (service/mqtt) is the client library only: it speaks the
// protocol to any broker and knows nothing of the platform. Its two users
// are the platform bus connection (service/mq/mqtt, one of the buses of
// service/mq) and the program's controller, which makes one client per
// outside broker.
//
// One interface, two engines behind it, picked by the broker address:
//   tcp://host:port, mqtt://host:port          plain TCP      (this library's own)
//   ssl:// tls:// tcps:// mqtts://host:port    TLS            (this library's own)
//   unix:///path/to/socket                     unix socket    (this library's own)
//   ws://host:port[/path], wss://host:port[/path]  WebSocket  (Paho C async)
// The tcp, TLS and unix clients of the process are driven by one shared
// Asio io_context on one io thread; Paho runs its own two shared threads.
// The own engine reads whatever a socket holds at once and writes the
// packets queued meanwhile in one call (see native_client.cpp for why).
// Incoming messages are handed to one shared worker pool: a message never
// gets a thread of its own, and two messages (even of one topic) may be
// handled at the same time and finish in either order. A client made with
// inline_handlers calls its handlers on its own io thread instead, one at a
// time in arrival order, saving the hand-over to the pool.
//
// Connection behaviour: protocol level 4 only, clean session, keep-alive,
// in-memory session state, no will. TLS always verifies the broker's
// certificate and host name against the system's trusted roots (OpenSSL's
// default paths, so SSL_CERT_FILE / SSL_CERT_DIR are honoured); there is no
// way to turn verification off.
//
// After a successful Connect, a lost connection calls on_connection_lost
// (on the worker pool) and, when auto_reconnect is on, the client reconnects
// by itself, waiting reconnect_min before the first attempt and doubling the
// wait after every failed attempt up to reconnect_max. Subscriptions are not
// re-sent after a reconnect. A failed first Connect does not reconnect;
// ConnectInBackground keeps trying with the same back-off instead.
// Host names are looked up off the io thread, within the connect time-out.
//
// Thread safety: every member function may be called from any thread,
// except that nothing may wait on the client layer's own io threads (a
// blocking call there would wait on itself): there, only a Publish for
// which PublishWaits answered false may be made. Message handlers run on
// the worker pool and may call Publish/Subscribe/Unsubscribe, except inline
// handlers (see Options::inline_handlers).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/tools/error.h"

namespace boost::asio {
class io_context;
}

namespace svc::mqtt {

using Clock = std::chrono::steady_clock;

// Called with the topic a message arrived on and its payload, unchanged.
using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

struct Options {
  std::string url;         // broker address, see above
  std::string client_id;
  std::string username;    // sent whenever non-empty
  std::string password;    // sent only with a user name
  std::chrono::seconds keep_alive{60};
  // A keep-alive ping unanswered this long counts as a lost connection
  // (tcp, unix and TLS; over ws/wss Paho allows keep_alive for it).
  std::chrono::seconds ping_timeout{10};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  bool auto_reconnect = true;
  std::chrono::milliseconds reconnect_min{std::chrono::seconds(1)};
  std::chrono::milliseconds reconnect_max{std::chrono::minutes(10)};
  // Called once per loss of an established connection, with the cause.
  std::function<void(const Error&)> on_connection_lost;
  // Message handlers run on the client's io thread, in arrival order, not
  // on the worker pool. Such a handler must be quick and must not wait for
  // anything of the client layer: no Subscribe or Unsubscribe, and a
  // Publish only where PublishWaits answers false.
  bool inline_handlers = false;
  // Called (on the worker pool) after every accepted CONNECT, the first and
  // every reconnect.
  std::function<void()> on_connected;
  // Called (on the worker pool) for every failed connect attempt made by
  // ConnectInBackground or a reconnect, with the cause.
  std::function<void(const Error&)> on_connect_failed;
  // A connected client whose oldest unacknowledged QoS 1/2 publish is older
  // than this drops the connection and reconnects (the broker has stopped
  // answering while the socket stays open). Zero: never.
  std::chrono::milliseconds stall_timeout{0};
  // QoS 1/2 publishes sent and not yet acknowledged at a time; more wait in
  // the client until acknowledgements come back. Zero: the engine's
  // default (20 for tcp, unix and TLS, 65535 over ws/wss). A window smaller than the
  // publisher's own stalls it whenever the broker's answers are a few
  // milliseconds late.
  int max_inflight = 0;
};

// The outcome of an asynchronous publish. retry is true when the message
// did not go out (or was not acknowledged) because the connection is not
// up: it may be sent again once the client is connected (for QoS 1/2 the
// broker may then see it twice). retry is false for a final refusal (a bad
// topic, a payload too large, a closed client).
using PublishDone = std::function<void(const Error& err, bool retry)>;

class Client {
 public:
  virtual ~Client() = default;

  // Connects and waits for the broker's answer, at most connect_timeout.
  // Called once per client.
  virtual Error Connect() = 0;

  // Starts connecting and returns at once; a failed attempt is retried with
  // the reconnect back-off until one succeeds or the client is closed. Use
  // instead of Connect, once per client.
  virtual void ConnectInBackground() = 0;

  // Publishes and waits for completion: for QoS 0 until the message is
  // queued on the connection (a tcp, TLS or unix client queues up to 1,024
  // unwritten messages, then waits for the write), for QoS 1 and 2 until
  // the broker acknowledged it. Messages of one calling thread go out in
  // the order of the calls.
  // With a deadline the wait ends there with an error (the message may
  // still go out later). While the client is not connected every publish
  // fails (nothing is buffered here; callers that must not lose messages
  // keep them and use PublishAsync).
  virtual Error Publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                        std::optional<Clock::time_point> deadline = std::nullopt) = 0;

  // Publishes without waiting. done is called exactly once: when the
  // message is written (QoS 0) or acknowledged (QoS 1 and 2), or with the
  // error that ended it (see PublishDone). It runs on a thread of the
  // client layer and must be quick and must not wait for the client. Called
  // from any other thread, done never runs inside this call; called from
  // the client layer's io thread (an inline handler, or work running there),
  // the message may be written at once and done may run before this
  // returns. Messages go out in the order of the calls; any number may be
  // in flight (the caller bounds its own window).
  virtual void PublishAsync(std::string topic, std::string payload, int qos, bool retain, PublishDone done) = 0;

  // Whether a Publish of this QoS now would wait for the network: true for
  // QoS 1 and 2, for ws/wss clients, and for QoS 0 once 1,024 messages are
  // queued unwritten. A publish from the thread that asked (the only one
  // publishing on this client) keeps the answer false until it is made.
  virtual bool PublishWaits(int qos) const = 0;

  // Subscribes and waits for the broker's acknowledgement (or the loss of
  // the connection). Messages matching the filter go to handler from the
  // acknowledgement on; a message matching several filters of this client
  // goes to each of their handlers.
  virtual Error Subscribe(const std::string& topic_filter, int qos, MessageHandler handler) = 0;

  // Removes the handler at once, then unsubscribes and waits for the
  // acknowledgement. Messages already handed to the worker pool still run.
  virtual Error Unsubscribe(const std::string& topic_filter) = 0;

  // Subscribe and Unsubscribe for many filters at once: a tcp, TLS or unix
  // client sends every request back to back and then waits for all the
  // acknowledgements (one round trip instead of one per filter); others
  // go one by one. One result per filter, in order.
  using Subscription = std::pair<std::string, MessageHandler>;
  virtual std::vector<Error> SubscribeMany(const std::vector<Subscription>& subs, int qos);
  virtual std::vector<Error> UnsubscribeMany(const std::vector<std::string>& topic_filters);

  // Waits up to quiesce for publishes in flight, then disconnects. No
  // connection-lost call and no reconnect follow. Idempotent; the
  // destructor disconnects with no quiesce time.
  virtual void Disconnect(std::chrono::milliseconds quiesce) = 0;

  virtual bool IsConnected() const = 0;
};

// Makes a client for opts.url (not connected yet). Fails on an address that
// names no known scheme, host or port.
Result<std::unique_ptr<Client>> NewClient(Options opts);

// A broker address split into its parts.
struct Address {
  enum class Transport { Tcp, Tls, Unix, Ws, Wss };
  Transport transport = Transport::Tcp;
  std::string host;   // host name or address; the socket path for Unix
  int port = 0;       // 0 for Unix
  std::string path;   // ws/wss: the request path ("/mqtt" when not given)
};
Result<Address> ParseAddress(std::string_view url);

// The io_context (one thread) that drives every tcp, TLS and unix client,
// the platform bus's included. Work that is short and never waits may run
// on it beside the clients: a message read from the bus and published on an
// outside client then never changes threads. Started on first use; kept
// alive by the pointer after Shutdown (stopped, it runs nothing more).
std::shared_ptr<boost::asio::io_context> SharedIoContext();

// Stops the shared io threads and the worker pool and joins them. For the
// end of the process, after every client is gone; the layer starts again on
// the next NewClient.
void Shutdown();

}  // namespace svc::mqtt
