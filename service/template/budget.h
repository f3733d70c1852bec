// What one render may spend, and the settings of the engine that set it.
//
// Records and debug requests come from the platform's users, so a template
// is untrusted input: every render runs against a Budget of steps, wall-clock
// time and memory, and ends in an error when it runs out instead of holding a
// thread or growing the process. The executor counts its own steps; library
// functions whose work is costly (keys and certificates, key derivation,
// large random strings, regular expressions over long inputs) charge steps in
// proportion to that work, and functions that build large values check the
// memory budget before they allocate.
//
// Thread safety: Configure is called at start-up (and by tests) before
// renders run; CurrentLimits may be called from any thread. A Budget belongs
// to one render on one thread; CurrentBudget is that thread's render.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/tools/error.h"

namespace svc::template_ {

// Actions, commands and loop iterations one execution may evaluate, with the
// steps library functions charge for their work. One step is roughly a third
// of a microsecond of work on a current core.
inline constexpr uint64_t kMaxSteps = 50'000'000;

// The engine's settings (template.* keys), read once at start-up.
struct Limits {
  // Wall-clock time one render may take (template.renderTimeout).
  std::chrono::milliseconds render_timeout{1000};
  // Bytes the values one render creates may add up to (template.renderMemory).
  // A value made and dropped again still counts, so this bounds what a
  // render can hold at any moment from above.
  size_t render_memory = size_t{64} << 20;
  // The environment variables `env` and `expandenv` may read
  // (template.envAllow); every other name reads as empty. Names of the
  // service's own settings (they hold a dot) are never readable.
  std::vector<std::string> env_allow;
  // Whether `getHostByName` looks names up at all (template.hostLookup), and
  // the longest one lookup may take (template.hostLookupTimeout).
  bool host_lookup = true;
  std::chrono::milliseconds host_lookup_timeout{1000};

  // Whether `env` may read the variable `name`.
  bool EnvAllowed(std::string_view name) const;
};

// Replaces the process-wide settings; renders that start afterwards use them.
void Configure(Limits limits);
std::shared_ptr<const Limits> CurrentLimits();
// The limits a render starting on this thread now uses; valid on this thread
// until its next render starts after a Configure.
const Limits& RenderLimits();
// The limits of the render running on this thread, or else RenderLimits().
const Limits& ActiveLimits();

// The budget of one render.
class Budget {
 public:
  // `limits` must outlive the budget (RenderLimits() does for a render).
  explicit Budget(const Limits& limits);

  const Limits& limits() const { return *limits_; }

  // Counts one step of the executor; true when it is time to look at the
  // clock and the memory (every 1024 steps and after every charge).
  bool Step() { return ++steps_ >= next_check_; }
  // Counts n steps of a function's work and checks every budget: the error
  // names the one used up.
  Error Charge(uint64_t n);
  // The error of the first budget used up, or none. Reads the clock.
  Error Check();
  uint64_t steps() const { return steps_; }

  // Whether the time is up (reads the clock).
  bool Expired() const { return std::chrono::steady_clock::now() >= deadline_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // Counts bytes of a value the render created.
  void Count(size_t bytes) { bytes_ += bytes; }
  // An error when `bytes` more would not fit; counts nothing.
  Error Fits(size_t bytes) const;
  bool OverMemory() const { return bytes_ > limits_->render_memory; }
  size_t bytes() const { return bytes_; }

  std::string StepsText() const;
  std::string TimeText() const;
  std::string MemoryText() const;

  // Compiled regular expressions of this render, by pattern (owned by the
  // library's regular-expression functions).
  std::unordered_map<std::string, std::shared_ptr<const void>>& regex_cache() { return regex_cache_; }

 private:
  const Limits* limits_;
  std::chrono::steady_clock::time_point deadline_;
  uint64_t steps_ = 0;
  uint64_t next_check_ = 1024;
  size_t bytes_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const void>> regex_cache_;
};

// The budget of the render running on this thread, or nullptr.
Budget* CurrentBudget();

// Makes `b` this thread's budget for its lifetime (the previous one after).
class BudgetScope {
 public:
  explicit BudgetScope(Budget* b);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  Budget* saved_;
};

// For library functions; each does nothing outside a render.
// Charges n steps of work (see Budget::Charge).
Error ChargeSteps(uint64_t n);
// An error when `bytes` more would not fit the render's memory.
Error CheckBytes(size_t bytes);
// Counts bytes a new value holds.
void CountBytes(size_t bytes);

}  // namespace svc::template_
