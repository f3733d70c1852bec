#include "service/pubsub/publisher.h"

#include <algorithm>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

namespace svc::pubsub {

// One Publish call waiting for room in one or more full queues. It sits on
// the publishing thread's stack and is registered with each of those queues
// until the offer to that queue is done; a reader that frees a slot signals
// it. Lock order: a queue's lock, then a waiter's lock.
struct Subscriber::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
};

// ---- Subscriber ----

Subscriber::Subscriber(size_t capacity) : ring_(std::max<size_t>(capacity, 1)) {}

bool Subscriber::TryPushLocked(const Message& m) {
  if (closed_) return true;  // gone: nothing more to deliver
  if (size_ == ring_.size() || !overflow_.empty()) return false;
  ring_[(head_ + size_) % ring_.size()] = m;
  ++size_;
  if (reader_waiting_) cv_.notify_one();
  return true;
}

bool Subscriber::Deliver(const Message& m) {
  if (sink_) {
    sink_(m);
    return true;
  }
  std::lock_guard lk(mu_);
  return TryPushLocked(m);
}

void Subscriber::Offer(const Message& m, std::chrono::nanoseconds wait) {
  if (Deliver(m)) return;
  std::lock_guard lk(mu_);
  if (closed_) return;
  const auto now = Clock::now();
  // Offers whose time is up give way; deadlines grow along the overflow.
  while (!overflow_.empty() && overflow_.front().deadline < now) {
    overflow_.pop_front();
    ++dropped_;
  }
  if (TryPushLocked(m)) {
    // Room freed since Deliver looked.
  } else if (wait <= std::chrono::nanoseconds::zero()) {
    ++dropped_;
  } else {
    overflow_.push_back(Waiting{m, now + std::chrono::duration_cast<Clock::duration>(wait)});
  }
}

void Subscriber::RemoveWaiterLocked(Waiter* w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

Message Subscriber::PopLocked() {
  Message m = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --size_;
  // The oldest waiting offer takes the room; those whose time is up are
  // dropped on the way.
  if (!overflow_.empty()) {
    const auto now = Clock::now();
    while (!overflow_.empty() && size_ < ring_.size()) {
      Waiting w = std::move(overflow_.front());
      overflow_.pop_front();
      if (w.deadline < now) {
        ++dropped_;
        continue;
      }
      ring_[(head_ + size_) % ring_.size()] = std::move(w.msg);
      ++size_;
    }
  }
  for (Waiter* w : waiters_) {
    std::lock_guard wl(w->mu);
    w->signalled = true;
    w->cv.notify_one();
  }
  return m;
}

void Subscriber::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  overflow_.clear();  // never got room
  cv_.notify_all();
  for (Waiter* w : waiters_) {
    std::lock_guard wl(w->mu);
    w->signalled = true;
    w->cv.notify_one();
  }
}

Subscriber::Received Subscriber::TryReceive() {
  std::lock_guard lk(mu_);
  if (size_ > 0) return {Status::Message, PopLocked()};
  if (closed_) return {Status::Closed, nullptr};
  return {Status::TimedOut, nullptr};
}

Subscriber::Received Subscriber::Receive() { return ReceiveImpl(nullptr, nullptr); }

Subscriber::Received Subscriber::Receive(const Context& ctx) { return ReceiveImpl(&ctx, nullptr); }

Subscriber::Received Subscriber::ReceiveUntil(const Context* ctx, Clock::time_point deadline) {
  return ReceiveImpl(ctx, &deadline);
}

Subscriber::Received Subscriber::ReceiveImpl(const Context* ctx, const Clock::time_point* deadline) {
  {
    std::lock_guard lk(mu_);
    if (size_ > 0) return {Status::Message, PopLocked()};
    if (closed_) return {Status::Closed, nullptr};
  }
  // The cancellation callback only wakes this reader; whether the context is
  // cancelled is read under the queue's lock, so no wake-up is lost. It is
  // registered without holding the lock because on a cancelled context it
  // runs at once.
  Context::CallbackId cb = 0;
  if (ctx) {
    cb = ctx->OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }
  Received r{Status::TimedOut, nullptr};
  {
    std::unique_lock lk(mu_);
    auto ready = [&] { return size_ > 0 || closed_ || (ctx && ctx->Cancelled()); };
    reader_waiting_ = true;
    if (deadline) {
      cv_.wait_until(lk, *deadline, ready);
    } else {
      cv_.wait(lk, ready);
    }
    reader_waiting_ = false;
    if (size_ > 0) {
      r = {Status::Message, PopLocked()};
    } else if (closed_) {
      r = {Status::Closed, nullptr};
    } else if (ctx && ctx->Cancelled()) {
      r = {Status::Cancelled, nullptr};
    }
  }
  // Waits for a callback that is running right now, so it never touches
  // this queue after the subscriber is gone.
  if (cb) ctx->RemoveCallback(cb);
  return r;
}

size_t Subscriber::Queued() const {
  std::lock_guard lk(mu_);
  return size_;
}

bool Subscriber::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

uint64_t Subscriber::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

// ---- Publisher::RwLock ----

void Publisher::RwLock::lock_shared() {
  std::unique_lock lk(mu_);
  readers_cv_.wait(lk, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void Publisher::RwLock::unlock_shared() {
  std::lock_guard lk(mu_);
  if (--readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
}

void Publisher::RwLock::lock() {
  std::unique_lock lk(mu_);
  ++writers_waiting_;
  writers_cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void Publisher::RwLock::unlock() {
  std::lock_guard lk(mu_);
  writer_ = false;
  if (writers_waiting_ > 0) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

// ---- Publisher ----

Publisher::Publisher(std::chrono::nanoseconds publishTimeout, size_t buffer)
    : timeout_(publishTimeout), buffer_(std::max<size_t>(buffer, 1)) {}

Publisher::~Publisher() { Close(); }

std::shared_ptr<Subscriber> Publisher::Subscribe() { return SubscribeTopic(nullptr); }

std::shared_ptr<Subscriber> Publisher::SubscribeTopic(TopicFunc topic) {
  Entry e;
  e.filter = std::move(topic);
  return Add(std::move(e));
}

std::shared_ptr<Subscriber> Publisher::SubscribeUids(const std::vector<std::string>& uids) {
  return SubscribeUids(uids, nullptr);
}

std::shared_ptr<Subscriber> Publisher::SubscribeUids(const std::vector<std::string>& uids, Sink sink) {
  Entry e;
  e.indexed = true;
  std::unordered_set<std::string_view> seen;
  seen.reserve(uids.size());
  for (const auto& u : uids) {
    if (seen.insert(u).second) e.uids.push_back(u);
  }
  return Add(std::move(e), std::move(sink));
}

std::shared_ptr<Subscriber> Publisher::Add(Entry e, Sink sink) {
  auto sub = std::make_shared<Subscriber>(buffer_);
  sub->sink_ = std::move(sink);
  e.sub = sub;
  std::lock_guard lk(m_);
  auto [it, inserted] = subscribers_.emplace(sub.get(), std::move(e));
  (void)inserted;
  const Entry& entry = it->second;
  if (entry.indexed) {
    for (const auto& u : entry.uids) by_uid_[u].push_back(sub.get());
  } else {
    general_.push_back(&entry);
  }
  return sub;
}

void Publisher::RemoveLocked(Subscriber* s) {
  auto it = subscribers_.find(s);
  if (it == subscribers_.end()) return;
  const Entry& e = it->second;
  if (e.indexed) {
    for (const auto& u : e.uids) {
      auto bucket = by_uid_.find(u);
      if (bucket == by_uid_.end()) continue;
      auto& subs = bucket->second;
      subs.erase(std::remove(subs.begin(), subs.end(), s), subs.end());
      if (subs.empty()) by_uid_.erase(bucket);
    }
  } else {
    general_.erase(std::remove(general_.begin(), general_.end(), &e), general_.end());
  }
  subscribers_.erase(it);
}

void Publisher::Evict(const std::shared_ptr<Subscriber>& sub) {
  if (!sub) return;
  std::lock_guard lk(m_);
  if (subscribers_.count(sub.get()) == 0) return;
  RemoveLocked(sub.get());
  sub->Close();
}

void Publisher::Close() {
  std::lock_guard lk(m_);
  for (auto& [s, e] : subscribers_) e.sub->Close();
  subscribers_.clear();
  by_uid_.clear();
  general_.clear();
}

size_t Publisher::SubscriberCount() const {
  std::shared_lock lk(m_);
  return subscribers_.size();
}

template <typename Fn>
void Publisher::ForEachTarget(const model::DataMessage& v, Fn&& fn) {
  if (!by_uid_.empty()) {
    auto it = by_uid_.find(v.Uid);
    if (it != by_uid_.end()) {
      for (Subscriber* s : it->second) fn(s);
    }
  }
  for (const Entry* e : general_) {
    if (e->filter && !e->filter(v)) continue;
    fn(e->sub.get());
  }
}

void Publisher::Publish(Message v) {
  if (!v) return;
  std::shared_lock lk(m_);
  // Offers that found the queue full; empty (and unallocated) on the usual
  // path where every queue has room.
  std::vector<Subscriber*> full;
  ForEachTarget(*v, [&](Subscriber* s) {
    if (!s->Deliver(v)) full.push_back(s);
  });
  if (!full.empty()) WaitForRoom(v, full);
}

void Publisher::Offer(Message v) {
  if (!v) return;
  std::shared_lock lk(m_);
  ForEachTarget(*v, [&](Subscriber* s) { s->Offer(v, timeout_); });
}

// Waits for room in every full queue at once, all against one deadline, as
// if each offer had its own timer started when Publish began its offers.
void Publisher::WaitForRoom(const Message& v, std::vector<Subscriber*>& full) {
  if (timeout_ <= std::chrono::nanoseconds::zero()) {
    for (Subscriber* s : full) {
      std::lock_guard sl(s->mu_);
      ++s->dropped_;
    }
    return;
  }
  const auto deadline = Subscriber::Clock::now() + timeout_;
  Subscriber::Waiter w;
  // Register with every queue that is still full; one that made room in the
  // meantime takes the message now.
  std::erase_if(full, [&](Subscriber* s) {
    std::lock_guard sl(s->mu_);
    if (s->TryPushLocked(v)) return true;
    s->waiters_.push_back(&w);
    return false;
  });
  while (!full.empty()) {
    bool timed_out;
    {
      std::unique_lock wl(w.mu);
      timed_out = !w.cv.wait_until(wl, deadline, [&] { return w.signalled; });
      w.signalled = false;
    }
    std::erase_if(full, [&](Subscriber* s) {
      std::lock_guard sl(s->mu_);
      if (!s->TryPushLocked(v)) {
        if (!timed_out) return false;
        ++s->dropped_;
      }
      s->RemoveWaiterLocked(&w);
      return true;
    });
  }
}

}  // namespace svc::pubsub
