// In-process fan-out of real-time data messages.
//
// Receivers subscribe and get a bounded queue of their own; the bus side
// publishes each message once and the publisher offers it to every
// subscriber that wants it. A subscriber whose queue is full holds up a
// Publish for at most the publish time-out; then the message is dropped for
// that subscriber only (counted in Subscriber::Dropped).
//
// Subscribers come in two kinds:
//   - SubscribeUids: wants the messages whose Uid is in a list. These are
//     indexed by uid, so Publish finds them with one hash lookup.
//   - SubscribeTopic / Subscribe: a general filter (TopicFunc) or none. These
//     are asked one by one for every message.
// and are read in one of two ways:
//   - by a reading thread of their own (Receive and friends);
//   - through a Sink (SubscribeUids with a sink): every message is handed
//     to it on the publishing thread; nothing is queued for it, and it
//     never holds up a publish beyond its own (never-waiting) call.
//
// Offer is the publish for a thread that must never wait (a network
// thread): a message that finds a queue full waits in that queue's
// overflow instead, behind those already waiting, and takes the first room
// that frees within the time-out; otherwise it is dropped then.
//
// A message travels as a shared pointer to an immutable DataMessage, so it is
// never copied per subscriber.
//
// Ordering: messages published (or offered) one after another by one
// thread reach every subscriber in that order (Publish returns only when
// every offer has finished; Offer queues behind the overflow). Concurrent
// publishers have no order between them, and may call one sink at once.
//
// Thread safety: every member of Publisher may be called from any thread.
// Publish calls share a read lock; SubscribeTopic, SubscribeUids, Evict and
// Close take the write lock and therefore wait for the Publish calls in
// progress. The lock prefers writers: a waiting Evict keeps new Publish calls
// out, so a steady stream of messages cannot starve it. A Subscriber has one
// reading thread; its Receive calls must not run concurrently.
#pragma once

#include <deque>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/model/data_message.h"
#include "service/tools/context.h"

namespace svc::pubsub {

using Message = std::shared_ptr<const model::DataMessage>;
// A filter: true to deliver the message to this subscriber. Called once per
// message and subscriber, under the publisher's read lock: it must be quick
// and must not call the publisher.
using TopicFunc = std::function<bool(const model::DataMessage&)>;

// Takes the messages of a subscriber without a reading thread of its own.
// Called on the publishing thread under the publisher's read lock: it must
// never wait and must not call the publisher.
using Sink = std::function<void(const Message&)>;

// The bounded queue of one subscriber, read by exactly one thread (unused
// when the subscriber has a Sink).
class Subscriber {
 public:
  enum class Status { Message, Closed, Cancelled, TimedOut };
  struct Received {
    Status status;
    Message msg;  // set when status is Message
  };
  using Clock = std::chrono::steady_clock;

  explicit Subscriber(size_t capacity);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Takes the next message, waiting for one. Closed once the queue was
  // closed (evicted or publisher closed) and everything queued before was
  // taken.
  Received Receive();
  // The same, but also ends with Cancelled when ctx is cancelled. When a
  // message is queued and ctx is cancelled, either may be reported.
  Received Receive(const Context& ctx);
  // The same with a deadline; TimedOut when it passes first.
  Received ReceiveUntil(const Context* ctx, Clock::time_point deadline);
  template <typename Rep, typename Period>
  Received ReceiveFor(std::chrono::duration<Rep, Period> d, const Context* ctx = nullptr) {
    return ReceiveUntil(ctx, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  // Takes a queued message without waiting; TimedOut when none is queued
  // and the queue is open.
  Received TryReceive();

  // Messages waiting in the queue.
  size_t Queued() const;
  bool IsClosed() const;
  // Messages dropped for this subscriber because its queue stayed full.
  uint64_t Dropped() const;

 private:
  friend class Publisher;
  struct Waiter;
  struct Waiting {  // an offered message waiting for room
    Message msg;
    Clock::time_point deadline;
  };

  // Publisher side, called under the publisher's read lock.
  // Queues m when there is room and nothing waits in the overflow.
  bool TryPushLocked(const Message& m);
  // Hands m over without waiting: to the sink, or into the queue. False
  // when the queue is full (or its overflow is not empty).
  bool Deliver(const Message& m);
  // Deliver, or else into the overflow for at most wait.
  void Offer(const Message& m, std::chrono::nanoseconds wait);
  void RemoveWaiterLocked(Waiter* w);
  void Close();
  Message PopLocked();
  Received ReceiveImpl(const Context* ctx, const Clock::time_point* deadline);

  mutable std::mutex mu_;
  std::condition_variable cv_;  // the reader waits here
  std::vector<Message> ring_;   // fixed capacity ring buffer
  size_t head_ = 0;
  size_t size_ = 0;
  bool closed_ = false;
  bool reader_waiting_ = false;
  std::vector<Waiter*> waiters_;        // publishers waiting for room
  std::deque<Waiting> overflow_;        // offers waiting for room, oldest first
  uint64_t dropped_ = 0;
  Sink sink_;  // set before the first message, never changed
};

class Publisher {
 public:
  // publishTimeout: how long one offer may wait for room in a full queue (at
  // zero or less a full queue drops at once); buffer: every queue's capacity
  // (at least one message).
  Publisher(std::chrono::nanoseconds publishTimeout, size_t buffer);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Every message.
  std::shared_ptr<Subscriber> Subscribe();
  // The messages the filter accepts; every message when topic is empty.
  std::shared_ptr<Subscriber> SubscribeTopic(TopicFunc topic);
  // The messages whose Uid equals one of uids (byte for byte). A uid listed
  // twice still delivers each message once. An empty list receives nothing.
  std::shared_ptr<Subscriber> SubscribeUids(const std::vector<std::string>& uids);
  // The same, each message going to sink instead of a queue. Once Evict
  // (or Close) returned, sink is not called any more.
  std::shared_ptr<Subscriber> SubscribeUids(const std::vector<std::string>& uids, Sink sink);

  // Removes the subscriber and closes its queue, after the Publish calls in
  // progress have finished. A subscriber that is not (or no longer)
  // subscribed is left as it is.
  void Evict(const std::shared_ptr<Subscriber>& sub);

  // Offers v to every subscriber that wants it and returns when every offer
  // has been taken or has timed out.
  void Publish(Message v);
  void Publish(model::DataMessage v) { Publish(std::make_shared<const model::DataMessage>(std::move(v))); }

  // Offers v to every subscriber that wants it without waiting: where a
  // queue is full, v waits in its overflow and is dropped for that
  // subscriber when no room came within the publish time-out.
  void Offer(Message v);

  // Removes every subscriber and closes every queue. The publisher stays
  // usable.
  void Close();

  size_t SubscriberCount() const;

 private:
  struct Entry {
    std::shared_ptr<Subscriber> sub;
    TopicFunc filter;               // general subscribers only
    std::vector<std::string> uids;  // indexed subscribers: distinct uids
    bool indexed = false;
  };
  // A readers-writer lock that lets a waiting writer in before new readers.
  class RwLock {
   public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

   private:
    std::mutex mu_;
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writer_ = false;
  };

  std::shared_ptr<Subscriber> Add(Entry e, Sink sink = nullptr);
  void RemoveLocked(Subscriber* s);
  void WaitForRoom(const Message& v, std::vector<Subscriber*>& full);
  // Calls fn for every subscriber that wants v; under the read lock.
  template <typename Fn>
  void ForEachTarget(const model::DataMessage& v, Fn&& fn);

  const std::chrono::nanoseconds timeout_;
  const size_t buffer_;
  mutable RwLock m_;
  // All subscribers, and the two ways Publish finds them.
  std::unordered_map<Subscriber*, Entry> subscribers_;
  std::unordered_map<std::string, std::vector<Subscriber*>> by_uid_;
  std::vector<const Entry*> general_;
};

}  // namespace svc::pubsub
