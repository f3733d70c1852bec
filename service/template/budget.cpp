#include "service/template/budget.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace svc::template_ {

namespace {

// The process-wide limits, made on first use: Configure may then be called
// from another file's static initializer (a test or fuzz harness) without
// its limits being overwritten by this file's own initialisation later.
struct Shared {
  std::mutex mu;
  std::shared_ptr<const Limits> limits = std::make_shared<const Limits>();  // guarded by mu
};
Shared& Global() {
  static Shared s;
  return s;
}
// Bumped by every Configure, so that a thread sees new limits at its next render.
std::atomic<uint64_t> g_limits_generation{1};

thread_local Budget* t_budget = nullptr;

// Each thread keeps the limits it last read, so that starting a render
// takes neither the lock nor a shared reference count that every rendering
// thread would contend for.
struct ThreadLimits {
  uint64_t generation = 0;
  std::shared_ptr<const Limits> limits;
};
thread_local ThreadLimits t_limits;

std::string SizeText(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

bool Limits::EnvAllowed(std::string_view name) const {
  if (name.empty() || name.find('.') != std::string_view::npos) return false;
  return std::find(env_allow.begin(), env_allow.end(), name) != env_allow.end();
}

void Configure(Limits limits) {
  auto p = std::make_shared<const Limits>(std::move(limits));
  Shared& g = Global();
  std::lock_guard<std::mutex> lk(g.mu);
  g.limits = std::move(p);
  g_limits_generation.fetch_add(1, std::memory_order_release);
}

const Limits& RenderLimits() {
  // A render already running on this thread keeps the limits it started
  // with: they are only replaced between renders.
  const uint64_t gen = g_limits_generation.load(std::memory_order_acquire);
  if (t_limits.generation != gen && t_budget == nullptr) {
    Shared& g = Global();
    std::lock_guard<std::mutex> lk(g.mu);
    t_limits.limits = g.limits;
    t_limits.generation = gen;
  }
  if (!t_limits.limits) {
    Shared& g = Global();
    std::lock_guard<std::mutex> lk(g.mu);
    t_limits.limits = g.limits;
  }
  return *t_limits.limits;
}

std::shared_ptr<const Limits> CurrentLimits() {
  Shared& g = Global();
  std::lock_guard<std::mutex> lk(g.mu);
  return g.limits;
}

const Limits& ActiveLimits() {
  if (const Budget* b = t_budget) return b->limits();
  return RenderLimits();
}

Budget::Budget(const Limits& limits)
    : limits_(&limits), deadline_(std::chrono::steady_clock::now() + limits.render_timeout) {}

Error Budget::Charge(uint64_t n) {
  steps_ += n;
  return Check();
}

Error Budget::Check() {
  next_check_ = steps_ + 1024;
  if (steps_ > kMaxSteps) return Error(StepsText());
  if (OverMemory()) return Error(MemoryText());
  if (Expired()) return Error(TimeText());
  return Error();
}

Error Budget::Fits(size_t bytes) const {
  if (bytes > limits_->render_memory || bytes_ > limits_->render_memory - bytes) return Error(MemoryText());
  return Error();
}

std::string Budget::StepsText() const { return "execution exceeds " + std::to_string(kMaxSteps) + " steps"; }

std::string Budget::TimeText() const {
  return "execution exceeds the time limit of " + std::to_string(limits_->render_timeout.count()) + " ms";
}

std::string Budget::MemoryText() const {
  return "execution exceeds the memory limit of " + SizeText(limits_->render_memory);
}

Budget* CurrentBudget() { return t_budget; }

BudgetScope::BudgetScope(Budget* b) : saved_(t_budget) { t_budget = b; }
BudgetScope::~BudgetScope() { t_budget = saved_; }

Error ChargeSteps(uint64_t n) {
  Budget* b = t_budget;
  return b ? b->Charge(n) : Error();
}

Error CheckBytes(size_t bytes) {
  Budget* b = t_budget;
  return b ? b->Fits(bytes) : Error();
}

void CountBytes(size_t bytes) {
  if (Budget* b = t_budget) b->Count(bytes);
}

}  // namespace svc::template_
