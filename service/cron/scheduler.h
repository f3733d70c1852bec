// The job scheduler: runs jobs at the times their schedules give.
//
//   cron::Scheduler s;                                   // system clock
//   auto id = s.AddFunc("@every 5s", [] { ... });        // Result<EntryID>
//   s.Start();
//   ...
//   s.Remove(*id);                                       // a run in progress finishes
//   s.Stop().Done().Wait();                              // wait for running jobs
//
// Runs start on a small pool of worker threads that grows on demand up to
// Options::max_workers; no thread is made per run. With
// Options::delay_if_still_running (the default) runs of one job never
// overlap: a run that falls due while the previous run of that job is still
// going is held back and starts as soon as that run ends (each held-back run
// runs once, in order). Due times are computed from the time the scheduler
// wakes up, so an "@every" job stays on whole seconds.
//
// Thread safety: every member may be called from any thread, including from
// inside a job (Stop and Remove do not wait for running jobs). An exception
// thrown by a job is caught and logged.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "service/tools/worker_pool.h"
#include "service/cron/clock.h"
#include "service/cron/schedule.h"
#include "service/tools/context.h"
#include "service/tools/error.h"

namespace svc::cron {

using EntryID = int;
using Job = std::function<void()>;

struct Options {
  std::shared_ptr<Clock> clock;  // null: the system clock
  Location location = Location::Local;
  bool delay_if_still_running = true;
  size_t max_workers = 16;
};

// What the scheduler knows about one entry. next is TimePoint{} while the
// scheduler is not running or when the schedule has no further time.
struct EntryInfo {
  EntryID id = 0;
  TimePoint next;
  TimePoint prev;  // the last due time that started (or held back) a run
};

class Scheduler {
 public:
  explicit Scheduler(Options opts = {});
  // Stops, waits for running jobs and joins every thread.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job by spec (see schedule.h); the spec's error when it does not
  // parse. Entry ids start at 1 and are never reused.
  Result<EntryID> AddFunc(std::string_view spec, Job job);
  EntryID AddSchedule(std::shared_ptr<const Schedule> schedule, Job job);
  // Removes an entry: no run of it starts after this returns (held-back runs
  // are dropped); a run in progress finishes. Unknown ids are ignored.
  void Remove(EntryID id);

  // Starts the scheduler (no effect when it runs).
  void Start();
  // Stops it: no run starts after this returns. It does not wait for
  // running jobs; the returned context is cancelled once none is running.
  Context Stop();
  bool Running() const;

  std::vector<EntryInfo> Entries() const;

 private:
  struct Entry;

  void Loop();
  void DispatchDueLocked(TimePoint now);
  void StartRunLocked(const std::shared_ptr<Entry>& e);
  void RunEntry(const std::shared_ptr<Entry>& e);
  // Called with mu_ held when a run task ends; gives the contexts to cancel.
  std::vector<Context> FinishRunLocked();

  const Options opts_;
  std::shared_ptr<Clock> clock_;
  uint64_t listener_ = 0;

  std::mutex life_mu_;  // serialises Start/Stop (owns loop_)
  std::thread loop_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool running_ = false;
  EntryID next_id_ = 1;
  std::map<EntryID, std::shared_ptr<Entry>> entries_;
  size_t active_ = 0;                  // run tasks posted and not finished
  std::vector<Context> stop_waiters_;  // cancelled when active_ drops to 0

  std::unique_ptr<WorkerPool> pool_;  // last member: destroyed (joined) first
};

}  // namespace svc::cron
