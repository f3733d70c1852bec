/*
 * Runs jobs when their schedules fall due. A loop thread sleeps until the earliest activation and
 * posts due runs to the worker pool; a clock moved by hand posts them itself through the listener.
 * mu_ guards the entries and counters and is released while a job runs. life_mu_ is taken before
 * mu_ and keeps Start and Stop apart, which matters because Stop joins the loop thread without
 * mu_.
 */
#include "service/cron/scheduler.h"

#include <deque>
#include <exception>

#include "service/logger/logger.h"
#include "service/tools/worker_pool.h"

namespace svc::cron {

struct Scheduler::Entry {
  EntryID id = 0;
  std::shared_ptr<const Schedule> schedule;
  Job job;
  TimePoint next;
  TimePoint prev;
  size_t in_flight = 0;  // run tasks posted and not finished
  size_t held = 0;       // due runs held back by the no-overlap rule
  bool removed = false;
};

Scheduler::Scheduler(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : SystemClock()),
      pool_(std::make_unique<WorkerPool>(opts_.max_workers)) {
  // A clock moved by hand starts the runs it makes due before it returns,
  // so tests can rely on them without waiting for the loop thread.
  listener_ = clock_->Subscribe([this] {
    std::lock_guard lk(mu_);
    DispatchDueLocked(clock_->Now());
    cv_.notify_all();
  });
}

Scheduler::~Scheduler() {
  // This comes first, so no clock move can call into a scheduler being destroyed, and without mu_,
  // which the listener locks while the clock may hold its own mutex. Stop then waits for the runs,
  // whose tasks use this object.
  clock_->Unsubscribe(listener_);
  Stop().Done().Wait();
  pool_.reset();
}

Result<EntryID> Scheduler::AddFunc(std::string_view spec, Job job) {
  auto s = ParseSchedule(spec, opts_.location);
  if (!s) return s.error();
  return AddSchedule(std::move(*s), std::move(job));
}

EntryID Scheduler::AddSchedule(std::shared_ptr<const Schedule> schedule, Job job) {
  auto e = std::make_shared<Entry>();
  e->schedule = std::move(schedule);
  e->job = std::move(job);
  std::lock_guard lk(mu_);
  e->id = next_id_++;
  if (running_) e->next = e->schedule->Next(clock_->Now());
  entries_.emplace(e->id, e);
  cv_.notify_all();  // the loop may have to wake earlier
  return e->id;
}

void Scheduler::Remove(EntryID id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Tells a posted run that has not begun to skip the job; one already running is left to finish.
  it->second->removed = true;
  it->second->held = 0;
  entries_.erase(it);
  cv_.notify_all();
}

void Scheduler::Start() {
  std::lock_guard life(life_mu_);
  {
    std::lock_guard lk(mu_);
    if (running_) return;
    running_ = true;
    const TimePoint now = clock_->Now();
    for (auto& [id, e] : entries_) e->next = e->schedule->Next(now);
  }
  loop_ = std::thread([this] { Loop(); });
}

Context Scheduler::Stop() {
  std::lock_guard life(life_mu_);
  Context done;
  bool idle;
  {
    std::lock_guard lk(mu_);
    running_ = false;
    for (auto& [id, e] : entries_) {
      e->next = TimePoint{};
      e->held = 0;
    }
    idle = active_ == 0;
    if (!idle) stop_waiters_.push_back(done);
    cv_.notify_all();
  }
  // Joined outside mu_, which the loop needs in order to see running_ false and leave.
  if (loop_.joinable()) loop_.join();
  if (idle) done.Cancel();
  return done;
}

bool Scheduler::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::vector<EntryInfo> Scheduler::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back({id, e->next, e->prev});
  return out;
}

void Scheduler::Loop() {
  std::unique_lock lk(mu_);
  while (running_) {
    DispatchDueLocked(clock_->Now());
    TimePoint earliest = TimePoint::max();
    for (const auto& [id, e] : entries_) {
      if (e->next != TimePoint{} && e->next < earliest) earliest = e->next;
    }
    // lk is held from the scan to the wait, so a notification for a new entry cannot slip in
    // between.
    clock_->WaitUntil(cv_, lk, earliest);
  }
}

void Scheduler::DispatchDueLocked(TimePoint now) {
  if (!running_) return;
  for (auto& [id, e] : entries_) {
    if (e->next == TimePoint{} || e->next > now) continue;
    e->prev = e->next;
    // Counted from now, not from the old next, so missed activations shrink to one run: a 1 s
    // period after a 10 s jump runs once.
    e->next = e->schedule->Next(now);
    StartRunLocked(e);
  }
}

void Scheduler::StartRunLocked(const std::shared_ptr<Entry>& e) {
  if (opts_.delay_if_still_running && e->in_flight > 0) {
    ++e->held;
    return;
  }
  ++e->in_flight;
  ++active_;
  pool_->Post([this, e] { RunEntry(e); });
}

void Scheduler::RunEntry(const std::shared_ptr<Entry>& e) {
  std::unique_lock lk(mu_);
  // One task also works off the held runs, so two of them make it run the job three times while
  // in_flight stays 1.
  while (running_ && !e->removed) {
    lk.unlock();
    try {
      e->job();
    } catch (const std::exception& ex) {
      logger::Errorf("cron job %d failed: %s", e->id, ex.what());
    } catch (...) {
      logger::Errorf("cron job %d failed", e->id);
    }
    lk.lock();
    if (e->held == 0) break;
    --e->held;  // a run held back while this one ran starts now
  }
  auto waiters = FinishRunLocked();
  --e->in_flight;
  lk.unlock();
  // Cancelled after mu_ is released, so whoever this wakes does not find it held here.
  for (auto& c : waiters) c.Cancel();
}

std::vector<Context> Scheduler::FinishRunLocked() {
  std::vector<Context> out;
  if (--active_ == 0) out.swap(stop_waiters_);
  return out;
}

}  // namespace svc::cron
