// The TDengine handle: a read-write lock and the connection pool opened
// with the SQL driver named "taosSql" (TDengine's REST interface, see
// service/db/taos/rest). Statements hold the read lock while they run, so
// Init and Close (write lock) wait for them and keep new ones out. The
// process-wide handle is `DB` (taos::DB), the name every service of the
// platform uses.
//
// Thread safety: every operation may be called from any thread; the lock
// operations are offered for other parts that must exclude Close.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/db/taos/rest/rest.h"
#include "service/tools/context.h"
#include "service/tools/error.h"

namespace svc::db::taos {

using Pool = rest::Client;
using Arg = rest::Arg;

// Opens a pool with the driver of that name ("taosSql" is the only one).
Result<std::shared_ptr<Pool>> Open(const std::string& driver, const std::string& dsn);

class Handle {
 public:
  // Opens the pool when taos.enable is on; an error when it cannot be
  // opened.
  Error Init();
  std::shared_ptr<Pool> GetDB() const;

  Result<rest::ExecResult> Exec(const std::string& query, const std::vector<Arg>& args = {});
  Result<rest::ExecResult> ExecContext(const Context& ctx, const std::string& query, const std::vector<Arg>& args = {});
  Result<rest::Rows> Query(const std::string& query, const std::vector<Arg>& args = {});
  Result<rest::Rows> QueryContext(const Context& ctx, const std::string& query, const std::vector<Arg>& args = {});
  // Waits for running statements, then closes the pool (which stays in the
  // handle, closed).
  Error Close();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  // A lock object whose lock and unlock are the read-lock operations.
  class ReadLocker {
   public:
    explicit ReadLocker(Handle& h) : h_(h) {}
    void lock() { h_.RLock(); }
    void unlock() { h_.RUnlock(); }

   private:
    Handle& h_;
  };
  ReadLocker RLocker() { return ReadLocker(*this); }

  // Puts a pool into the handle under the write lock (Init does this from
  // the settings).
  void Set(std::shared_ptr<Pool> pool);

 private:
  template <class R, class F>
  Result<R> Run(F&& f);

  std::shared_mutex mu_;
  std::shared_ptr<Pool> pool_;  // guarded by mu_
};

// The process-wide handle; it exists from program load, its pool only
// after a successful Init.
extern Handle DB;

// Start-up and stop wrappers for the application frame.
void Init();
Error Close();

}  // namespace svc::db::taos
