#include "service/gateway/record.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>

#include "service/gateway/internal/reading_cache.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/template/bus/bus.h"
#include "service/template/funcs/library.h"
#include "service/template/template.h"
#include "service/template/value.h"

namespace svc::gateway {

namespace asio = boost::asio;

namespace {
// Work queued on the engine's pool holds a record weakly: the record keeps
// the pool's context alive, so a strong hold from its queue would keep
// both alive for ever once the pool stopped. A record nobody owns any more
// has nothing left to do.
template <typename Fn>
auto WeakCall(std::weak_ptr<Record> weak, Fn fn) {
  return [weak = std::move(weak), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  };
}

// Drops of one record are logged at most this often (with the counts since
// the last line), so a record stuck behind a dead broker cannot flood the log.
constexpr auto kDropLogEvery = std::chrono::seconds(10);
// The longest one Pump keeps the strand before it lets other work run.
constexpr auto kPumpSlice = std::chrono::milliseconds(20);
}  // namespace

const char* DropName(Drop d) {
  switch (d) {
    case Drop::QueueFull: return "queue_full";
    case Drop::Expired: return "expired";
    case Drop::RenderError: return "render_error";
    case Drop::Refused: return "refused";
    case Drop::Stopped: return "stopped";
  }
  return "unknown";
}

uint64_t Stats::DroppedTotal() const {
  uint64_t n = 0;
  for (const auto& d : dropped) n += d.load();
  return n;
}

Result<std::string> RenderOnce(const RecordConfig& cfg, const model::DataMessage& msg) {
  if (cfg.real_data) {
    if (cfg.template_text.empty()) return json::Encode(msg);
    auto t = template_::Prepared::Parse(cfg.name, cfg.template_text, template_::LibraryFuncs());
    if (!t) return t.error();
    return (*t)->Execute(template_::FromDataMessage(msg));
  }
  internal::ReadingCache cache;
  cache.Store(msg);
  std::vector<model::RealTimeData> list = cache.TakeAll();
  if (cfg.template_text.empty()) return json::Encode(list);
  auto t = template_::Prepared::Parse(cfg.name, cfg.template_text, template_::LibraryFuncs());
  if (!t) return t.error();
  return (*t)->Execute(template_::FromReadings(list));
}

MessageValue::MessageValue(std::shared_ptr<const model::DataMessage> msg) : msg_(std::move(msg)) {}
MessageValue::~MessageValue() = default;

const template_::Value& MessageValue::Get() const {
  std::call_once(once_, [this] { value_ = std::make_unique<const template_::Value>(template_::FromDataMessage(*msg_)); });
  return *value_;
}

namespace {
thread_local MessageValueScope* current_scope = nullptr;
}  // namespace

MessageValueScope::MessageValueScope(std::shared_ptr<const model::DataMessage> msg)
    : msg_(std::move(msg)), prev_(current_scope) {
  current_scope = this;
}

MessageValueScope::~MessageValueScope() { current_scope = prev_; }

std::shared_ptr<const MessageValue> MessageValueScope::For(const model::DataMessage* m) {
  MessageValueScope* s = current_scope;
  if (s == nullptr || m == nullptr || s->msg_.get() != m) return nullptr;
  if (!s->value_) s->value_ = std::make_shared<const MessageValue>(s->msg_);
  return s->value_;
}

Record::Record(std::shared_ptr<asio::io_context> io, RecordConfig cfg, SendFn send)
    : io_(std::move(io)),
      cfg_(std::move(cfg)),
      send_(std::move(send)),
      strand_(asio::make_strand(*io_)),
      probe_(strand_) {
  if (!cfg_.template_text.empty()) {
    auto t = template_::Prepared::Parse(cfg_.name, cfg_.template_text, template_::LibraryFuncs());
    if (t) {
      prepared_ = std::move(*t);
      // A template that may change its data gets a conversion of its own.
      shares_value_ = !prepared_->MutatesData();
    } else {
      // Reported at every rendering, as a fresh parse would report it.
      parse_error_ = t.error();
    }
  }
  if (!cfg_.real_data) cache_ = std::make_shared<internal::ReadingCache>();
  if (cfg_.limits.window == 0) cfg_.limits.window = 1;
}

Record::~Record() = default;

void Record::Offer(const std::shared_ptr<const model::DataMessage>& m) {
  if (cache_) {
    // Storing a reading never waits; the batch is rendered at the tick.
    std::lock_guard lk(mu_);
    if (!closed_) cache_->Store(*m);
    return;
  }
  ++stats_.in;
  Item item;
  // While the broker is away the record keeps a copy of its own: the
  // message may carry the hold of its bus delivery, which must not wait
  // for an outage (the bus would stop for every record of the node). Nor
  // does it keep the shared converted value through an outage: a long
  // queue of them would cost more memory than the messages.
  const bool waiting = waiting_flag_.load(std::memory_order_relaxed);
  item.msg = waiting ? std::make_shared<const model::DataMessage>(*m) : m;
  if (shares_value_ && !waiting) item.value = MessageValueScope::For(m.get());
  item.queued = Clock::now();
  item.bytes = kUnrenderedBytes;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      CountDrop(Drop::Stopped);
      return;
    }
    if (!Push(std::move(item))) return;
  }
  // Dispatched, not posted: where the record's strand runs on the thread
  // that delivers (a plain JSON record on the io thread that reads the
  // bus) and is free, the message is rendered and handed to the client
  // right here, saving a trip through the io_context's queue per message.
  // Anywhere else this queues the pump as a post would.
  asio::dispatch(strand_, WeakCall(weak_from_this(), [](Record& r) { r.Pump(); }));
}

bool Record::Push(Item item) {
  const Limits& l = cfg_.limits;
  // Oldest first: drop what has waited too long, then make room.
  const auto too_old = item.queued - l.max_age;
  while (!queue_.empty() && queue_.front().queued < too_old) {
    queued_bytes_ -= queue_.front().bytes;
    queue_.pop_front();
    CountDrop(Drop::Expired);
  }
  while (!queue_.empty() && (queue_.size() >= l.max_messages || queued_bytes_ + item.bytes > l.max_bytes)) {
    queued_bytes_ -= queue_.front().bytes;
    queue_.pop_front();
    CountDrop(Drop::QueueFull);
  }
  if (item.bytes > l.max_bytes || l.max_messages == 0) {
    CountDrop(Drop::QueueFull);
  } else {
    queued_bytes_ += item.bytes;
    queue_.push_back(std::move(item));
  }
  stats_.queued = queue_.size();
  stats_.queued_bytes = queued_bytes_;
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

void Record::Schedule() {
  std::lock_guard lk(mu_);
  if (scheduled_) return;
  scheduled_ = true;
  asio::post(strand_, WeakCall(weak_from_this(), [](Record& r) { r.Pump(); }));
}

void Record::Tick() {
  asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->cache_) return;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) return;
    }
    ++self->stats_.in;
    Item item;
    item.queued = Clock::now();
    std::vector<model::RealTimeData> list = self->cache_->TakeAll();
    Result<std::string> out = Error();
    if (self->prepared_ || self->parse_error_) {
      out = self->parse_error_ ? Result<std::string>(self->parse_error_)
                               : self->prepared_->Execute(template_::FromReadings(list));
      if (!out) logger::Errorf("网关 %s 启动错误: %s", self->cfg_.name, out.error().text());
    } else {
      out = json::Encode(list);
      if (!out) logger::Errorf("网关 %s 序列化错误: %s", self->cfg_.name, out.error().text());
    }
    if (!out) {
      self->NoteError(out.error().text());
      self->CountDrop(Drop::RenderError);
      return;
    }
    item.payload = std::move(*out);
    item.rendered = true;
    item.bytes = item.payload.size();
    std::lock_guard lk(self->mu_);
    if (self->Push(std::move(item))) asio::post(self->strand_, WeakCall(weak, [](Record& r) { r.Pump(); }));
  });
}

void Record::Kick() {
  asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->waiting_) return;
    self->SetWaiting(false);
    self->probe_.cancel();
    self->Pump();
  });
}

bool Record::Render(Item& item, Clock::time_point now) {
  Result<std::string> out = Error();
  if (prepared_ || parse_error_) {
    if (parse_error_) {
      out = Result<std::string>(parse_error_);
    } else if (item.value) {
      out = prepared_->Execute(item.value->Get());
    } else {
      out = prepared_->Execute(template_::FromDataMessage(*item.msg));
    }
    if (!out) logger::Errorf("网关 %s 启动错误: %s", cfg_.name, out.error().text());
  } else {
    out = json::Encode(*item.msg);
    if (!out) logger::Errorf("网关 %s 序列化错误: %s", cfg_.name, out.error().text());
  }
  if (!out) {
    NoteError(out.error().text());
    CountDrop(Drop::RenderError);
    // While draining for a stop or a reload, a template that fails only
    // after a long render (one that runs into its budget) would fail the
    // same way on the rest of the queue and hold the stop for the whole
    // drain time: the rest is dropped instead (counted and logged as left
    // over at the stop). Quick failures go on with the next message.
    if (Clock::now() - now >= kPumpSlice) {
      std::lock_guard lk(mu_);
      if (closed_) {
        drain_given_up_ = true;
        cv_.notify_all();
      }
    }
    return false;
  }
  item.payload = std::move(*out);
  item.rendered = true;
  if (!prepared_ && !parse_error_) item.uid = item.msg->Uid;
  item.msg.reset();
  item.value.reset();
  return true;
}

void Record::Pump() {
  {
    std::lock_guard lk(mu_);
    scheduled_ = false;
  }
  if (stopped_ || waiting_) return;
  const Limits& l = cfg_.limits;
  // A slow template must not keep the strand (and a pool worker) through
  // its whole queue: after a slice the pump goes to the back of the pool's
  // queue, so other records' work and a stop's drop get their turn.
  const auto slice_end = Clock::now() + kPumpSlice;
  while (stats_.in_flight.load() < l.window) {
    const auto now = Clock::now();
    if (now >= slice_end) {
      Schedule();
      break;
    }
    Item item;
    uint64_t seq;
    if (!retry_.empty()) {
      auto first = retry_.begin();
      seq = first->first;
      item = std::move(first->second);
      retry_.erase(first);
      --stats_.retrying;
    } else {
      std::lock_guard lk(mu_);
      if (queue_.empty() || drain_given_up_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= item.bytes;
      stats_.queued = queue_.size();
      stats_.queued_bytes = queued_bytes_;
      seq = next_seq_++;
    }
    if (now - item.queued > l.max_age) {
      CountDrop(Drop::Expired);
      continue;
    }
    if (!item.rendered && !Render(item, now)) continue;
    // The message travels with its answer: a success is counted right where
    // it is reported, without a trip back to the strand; only a message
    // that must be kept (Retry) or was refused comes back here.
    auto held = std::make_shared<Item>(std::move(item));
    ++stats_.in_flight;
    send_(held->payload, held->uid, [weak = weak_from_this(), seq, held](SendResult r, const Error& err) mutable {
      auto self = weak.lock();
      if (!self) return;
      if (r == SendResult::Published || r == SendResult::Acknowledged) {
        ++(r == SendResult::Published ? self->stats_.published : self->stats_.acknowledged);
        self->Observe(Clock::now() - held->queued);
        // A full window stopped the pump: start it again.
        if (self->stats_.in_flight.fetch_sub(1) >= self->cfg_.limits.window) self->Schedule();
        return;
      }
      asio::post(self->strand_, [weak, seq, r, err, held = std::move(held)] {
        if (auto s = weak.lock()) s->OnDone(seq, r, err, std::move(*held));
      });
    });
  }
  LogDrops(false);
  cv_.notify_all();
}

void Record::OnDone(uint64_t seq, SendResult r, const Error& err, Item item) {
  if (r == SendResult::Failed) NoteError(err.text());
  --stats_.in_flight;
  switch (r) {
    case SendResult::Published:
    case SendResult::Acknowledged: break;  // counted where reported
    case SendResult::Failed: CountDrop(stopped_ ? Drop::Stopped : Drop::Refused); break;
    case SendResult::Retry:
      if (stopped_) {
        CountDrop(Drop::Stopped);
        break;
      }
      ++stats_.retried;
      ++stats_.retrying;
      retry_.emplace(seq, std::move(item));
      if (!waiting_) {
        // Wait for Kick (the client connected) or the probe, whichever
        // comes first; the probe also covers a Kick that came too early.
        SetWaiting(true);
        probe_.expires_after(cfg_.limits.probe);
        probe_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
          auto self = weak.lock();
          if (ec || !self || !self->waiting_) return;
          self->SetWaiting(false);
          self->Pump();
        });
      }
      break;
  }
  Pump();
}

void Record::Observe(Clock::duration took) {
  const double secs = std::chrono::duration<double>(took).count();
  size_t b = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), secs) - kLatencyBounds.begin();
  ++stats_.latency[b];
  stats_.latency_sum_us += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

Clock::duration Record::OldestQueued() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return Clock::duration::zero();
  return Clock::now() - queue_.front().queued;
}

void Record::NoteError(const std::string& text) {
  std::lock_guard lk(err_mu_);
  last_error_ = LastError{text, std::chrono::system_clock::now()};
}

Record::LastError Record::LastFailure() const {
  std::lock_guard lk(err_mu_);
  return last_error_;
}

void Record::SetWaiting(bool on) {
  waiting_ = on;
  if (waiting_flag_.exchange(on) == on || !on) return;
  // Messages already queued give their bus holds back too.
  std::lock_guard lk(mu_);
  for (auto& item : queue_) {
    if (item.msg) item.msg = std::make_shared<const model::DataMessage>(*item.msg);
    item.value.reset();
  }
}

void Record::CountDrop(Drop d, uint64_t n) {
  // Logged from the strand (LogDrops), through the totals.
  stats_.dropped[static_cast<int>(d)] += n;
}

void Record::LogDrops(bool force) {
  std::array<uint64_t, kDropReasons> now{};
  uint64_t fresh = 0;
  for (int i = 0; i < kDropReasons; ++i) {
    now[i] = stats_.dropped[i].load();
    fresh += now[i] - unlogged_[i];
  }
  if (fresh == 0) return;
  auto t = Clock::now();
  if (!force && t - last_drop_log_ < kDropLogEvery) return;
  std::string why;
  for (int i = 0; i < kDropReasons; ++i) {
    uint64_t d = now[i] - unlogged_[i];
    if (d == 0) continue;
    if (!why.empty()) why += ", ";
    why += std::string(DropName(static_cast<Drop>(i))) + "=" + std::to_string(d);
  }
  logger::Warnf("网关 %s 丢弃消息 %d 条: %s", cfg_.name, fresh, why);
  unlogged_ = now;
  last_drop_log_ = t;
}

void Record::Drain(Clock::time_point deadline) {
  {
    std::unique_lock lk(mu_);
    closed_ = true;
  }
  Schedule();
  Kick();
  {
    std::unique_lock lk(mu_);
    while (Clock::now() < deadline) {
      if (drain_given_up_ || (queue_.empty() && stats_.retrying.load() == 0 && stats_.in_flight.load() == 0)) break;
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
  }
  // Whatever is left is dropped on the strand, where the retry table lives.
  auto done = std::make_shared<std::promise<void>>();
  asio::post(strand_, [weak = weak_from_this(), done] {
    auto self = weak.lock();
    if (!self) {
      done->set_value();
      return;
    }
    self->stopped_ = true;
    self->probe_.cancel();
    uint64_t left = self->retry_.size();
    self->retry_.clear();
    self->stats_.retrying = 0;
    {
      std::lock_guard lk(self->mu_);
      left += self->queue_.size();
      self->queue_.clear();
      self->queued_bytes_ = 0;
      self->stats_.queued = 0;
      self->stats_.queued_bytes = 0;
    }
    if (left > 0) {
      self->CountDrop(Drop::Stopped, left);
      logger::Warnf("网关 %s 停止时 %d 条消息未能发送, 已丢弃", self->cfg_.name, left);
    }
    // The Stopped drops were just logged in their own line.
    for (int i = 0; i < kDropReasons; ++i) self->unlogged_[i] = self->stats_.dropped[i].load();
    done->set_value();
  });
  // Bounded: the engine's pool runs until every record is drained, but a
  // wait here must never hang a stop.
  done->get_future().wait_for(std::chrono::seconds(5));
}

}  // namespace svc::gateway
