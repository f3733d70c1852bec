// The delivery pipeline of one gateway record.
//
// Each record owns an ordered, bounded queue. The bus side only offers
// messages (never waits); everything else happens on the record's strand,
// one step at a time, on the engine's shared worker pool: rendering the
// template, handing the bytes to the record's sender, and handling the
// sender's answer. No thread is held while a record waits for its broker,
// so a slow template, a silent broker or a full queue costs only that
// record.
//
// Every message ends in exactly one outcome, counted in Stats: published
// (QoS 0 written), acknowledged (QoS 1/2), or dropped with a reason. While
// the sender answers Retry (its client is not connected) messages wait in
// the queue, within the bounds of Limits, and go out in order once Kick is
// called (the client connected again) or at the next probe. A message sent
// again after a lost connection may reach the broker twice; none is lost
// silently.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/model/data_message.h"
#include "service/tools/error.h"

namespace svc::template_ {
class Prepared;
class Value;
}

namespace svc::gateway {

namespace internal {
class ReadingCache;
}

using Clock = std::chrono::steady_clock;

// Why a message was dropped.
enum class Drop { QueueFull, Expired, RenderError, Refused, Stopped };
inline constexpr int kDropReasons = 5;
const char* DropName(Drop d);

struct Limits {
  size_t max_messages = 10000;      // messages waiting in the queue
  size_t max_bytes = 8 << 20;       // their bytes (a message not yet rendered counts kUnrenderedBytes)
  std::chrono::milliseconds max_age{std::chrono::minutes(2)};  // older messages are dropped, not sent
  size_t window = 32;               // messages handed to the sender and not yet answered
  std::chrono::milliseconds probe{std::chrono::seconds(2)};  // retry after Retry without a Kick
};
inline constexpr size_t kUnrenderedBytes = 256;

// Upper bounds (seconds) of the delivery time buckets: from a message's
// arrival to its publish written (QoS 0) or acknowledged (QoS 1/2).
inline constexpr std::array<double, 13> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,    0.25,  0.5,    1,     2.5,  10};

struct Stats {
  std::atomic<uint64_t> in{0};
  std::atomic<uint64_t> published{0};     // QoS 0: written
  std::atomic<uint64_t> acknowledged{0};  // QoS 1/2: acknowledged by the broker
  std::array<std::atomic<uint64_t>, kDropReasons> dropped{};
  std::atomic<uint64_t> retried{0};       // sent again after a lost connection
  std::atomic<uint64_t> queued{0};        // waiting in the queue now
  std::atomic<uint64_t> retrying{0};      // waiting to be sent again now
  std::atomic<uint64_t> in_flight{0};     // handed to the sender now
  std::atomic<uint64_t> queued_bytes{0};  // bytes waiting in the queue now
  std::atomic<uint64_t> connects{0};      // connections the record's client made (see CountConnect)
  // Delivery times: one count per bucket of kLatencyBounds (not
  // cumulative), the last for longer ones; their sum in microseconds.
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> latency{};
  std::atomic<uint64_t> latency_sum_us{0};

  uint64_t Dropped(Drop d) const { return dropped[static_cast<int>(d)].load(); }
  uint64_t DroppedTotal() const;
};

// The sender's answer for one message.
enum class SendResult {
  Published,     // QoS 0 written
  Acknowledged,  // QoS 1/2 acknowledged
  Retry,         // not sent (or not acknowledged) for want of a connection: keep it and try again
  Failed,        // refused for good; err says why
};
using SendDone = std::function<void(SendResult, const Error& err)>;
// Publishes one rendered message; calls done exactly once, from any thread,
// possibly inside this call. done may come until the sender's client is
// closed: close the clients before the engine is destroyed. uid is set for
// a realData record without a template: the payload is the node's message
// as plain JSON, carrying that uid (so the sender need not decode it to
// learn it); it is empty for a rendered template and an interval batch.
using SendFn = std::function<void(const std::string& payload, const std::string& uid, SendDone done)>;

struct RecordConfig {
  std::string name;
  std::string template_text;
  bool real_data = true;  // false: an interval record
  Limits limits;
  // The sender only starts a publish and never waits (it answers later,
  // through done). A realData record without a template then runs on the
  // engine's io context (EngineOptions::io) when there is one: its work per
  // message is short and bounded, and a message from the bus reaches the
  // sender without a thread hand-over.
  bool sender_never_waits = false;
};

// Renders msg as a record of cfg would, without sending it: a realData
// record renders the message, an interval record the batch of its
// readings. For previews.
Result<std::string> RenderOnce(const RecordConfig& cfg, const model::DataMessage& msg);

// One message as the template records of its node share it: converted into
// the template language's value once, by the first record that renders it,
// and only read after that, by every record, from any thread. It keeps no
// bus delivery hold.
class MessageValue {
 public:
  explicit MessageValue(std::shared_ptr<const model::DataMessage> msg);
  ~MessageValue();
  MessageValue(const MessageValue&) = delete;
  MessageValue& operator=(const MessageValue&) = delete;

  const template_::Value& Get() const;

 private:
  std::shared_ptr<const model::DataMessage> msg_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<const template_::Value> value_;
};

// Offers one message to the records on this thread (the publisher calls
// their sinks in the offering thread): while the scope lives, Record::Offer
// of that message takes its shared MessageValue, made at the first request.
// Without a scope (or for another message) a record converts the message
// itself.
class MessageValueScope {
 public:
  // msg: the message without its delivery hold (what the value may keep).
  explicit MessageValueScope(std::shared_ptr<const model::DataMessage> msg);
  ~MessageValueScope();
  MessageValueScope(const MessageValueScope&) = delete;
  MessageValueScope& operator=(const MessageValueScope&) = delete;

  // The shared value of m when m is the message of this thread's scope.
  static std::shared_ptr<const MessageValue> For(const model::DataMessage* m);

 private:
  std::shared_ptr<const model::DataMessage> msg_;
  std::shared_ptr<const MessageValue> value_;
  MessageValueScope* prev_;
};

class Record : public std::enable_shared_from_this<Record> {
 public:
  // The record keeps io alive: it may outlive the engine (a client's late
  // answer still holds it), and its strand and timer need their context.
  Record(std::shared_ptr<boost::asio::io_context> io, RecordConfig cfg, SendFn send);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  const std::string& name() const { return cfg_.name; }
  bool real_data() const { return cfg_.real_data; }
  const Stats& stats() const { return stats_; }

  // From the bus side; never waits. A realData record queues the message,
  // an interval record stores its readings for the next Tick.
  void Offer(const std::shared_ptr<const model::DataMessage>& m);
  // Interval records: renders the readings collected since the last tick
  // and queues the result (on the strand; returns at once).
  void Tick();
  // The sender can take messages again (its client connected): go on now
  // instead of at the next probe.
  void Kick();
  // What the status shows beside the counters: how long the oldest queued
  // message has waited (zero for none), and the last error with its time
  // (empty text for none).
  Clock::duration OldestQueued();
  struct LastError {
    std::string text;
    std::chrono::system_clock::time_point at;
  };
  LastError LastFailure() const;
  // From the sender's side: a failure the record's figures should show
  // (a failed connect, a lost connection), and each connection made.
  void NoteError(const std::string& text);
  void CountConnect() { ++stats_.connects; }

  // Stops taking messages and gives the queue until deadline to go out;
  // what is left is dropped (counted, one log line). Waits; call from a
  // thread that may wait, never from the engine's pool.
  void Drain(Clock::time_point deadline);

 private:
  struct Item {
    std::shared_ptr<const model::DataMessage> msg;  // realData, until rendered
    std::shared_ptr<const MessageValue> value;      // its shared value, if the template may use one
    std::string payload;                            // rendered
    std::string uid;                                // plain JSON: the node it came from
    bool rendered = false;
    Clock::time_point queued;
    size_t bytes = 0;
  };

  bool Push(Item item);           // under mu_; true: the caller starts the pump
  void Schedule();                // posts Pump unless one is pending
  void Pump();                    // on the strand
  bool Render(Item& item, Clock::time_point now);  // on the strand; now: when it starts
  void OnDone(uint64_t seq, SendResult r, const Error& err, Item item);  // Retry or Failed, on the strand
  void SetWaiting(bool on);       // on the strand
  void CountDrop(Drop d, uint64_t n = 1);
  void LogDrops(bool force);

  std::shared_ptr<boost::asio::io_context> io_;  // declared first: destroyed last
  RecordConfig cfg_;
  SendFn send_;
  std::shared_ptr<const template_::Prepared> prepared_;
  bool shares_value_ = false;  // prepared_ never changes the data it renders
  Error parse_error_;
  std::shared_ptr<internal::ReadingCache> cache_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer probe_;
  Stats stats_;

  void Observe(Clock::duration took);

  mutable std::mutex err_mu_;  // guards last_error_
  LastError last_error_;

  std::mutex mu_;  // guards the queue and the flags below it
  std::condition_variable cv_;
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  bool scheduled_ = false;   // a Pump is posted
  bool closed_ = false;      // draining or stopped: no new messages
  bool stopped_ = false;     // drained: nothing is sent any more
  bool drain_given_up_ = false;  // a costly render failed while draining: the rest is dropped

  // Strand-only state.
  uint64_t next_seq_ = 0;
  std::map<uint64_t, Item> retry_;      // answered Retry: sent again first, in order
  bool waiting_ = false;                // the sender answered Retry: wait for Kick or the probe
  std::atomic<bool> waiting_flag_{false};  // waiting_, for Offer
  std::array<uint64_t, kDropReasons> unlogged_{};
  Clock::time_point last_drop_log_{};
};

}  // namespace svc::gateway
