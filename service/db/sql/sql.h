// The SQL store: a bounded pool of SOCI sessions for the backend named by
// db.dialect, opened with db.url as it is, and the process-wide handle `DB`
// (the name every service of the platform uses, written sql::DB).
//
// Dialect names: "sqlite3" (also "sqlite"), "postgresql" (also "postgres",
// "pgx", "pq") and "mysql" (also "mariadb"); letter case is ignored. The
// URL is the backend's own connection string: a file name or
// "db=<file> timeout=<s>" for sqlite3, a libpq key=value string for
// postgresql (SOCI 4.0 mangles the postgresql:// URI form), "db=... user=... password=... host=...
// port=..." for mysql.
//
// Thread safety: a Pool may be used by any number of threads; each call of
// With holds one session for itself. Close may race With: calls that hold
// a session finish with it, later calls fail with "sql: database is closed".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/tools/error.h"

namespace soci {
class session;
}

namespace svc::db::sql {

class Pool {
 public:
  // Checks the dialect and keeps the URL; no connection is made yet.
  static Result<std::shared_ptr<Pool>> Open(const std::string& dialect, const std::string& url);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // At most n idle sessions are kept (n <= 0: none); never more than the
  // open limit.
  void SetMaxIdleConns(int64_t n);
  // At most n sessions exist at once (n <= 0: no limit).
  void SetMaxOpenConns(int64_t n);

  // Runs fn on a session of the pool, opening one when none is idle and
  // the open limit allows, else waiting for one up to wait. A failure of
  // the backend (thrown by SOCI inside fn or while connecting) comes back
  // as the Error; the session it happened on is dropped.
  Error With(const std::function<void(soci::session&)>& fn,
             std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Opens (or reuses) a session and checks that the server answers.
  Error Ping();
  // Closes the idle sessions and refuses new work; sessions in use are
  // closed when their call ends.
  Error Close();

  // Sessions open now (idle and in use), and idle ones.
  int64_t OpenCount() const;
  int64_t IdleCount() const;
  // The backend's canonical name: "sqlite3", "postgresql" or "mysql".
  const std::string& Backend() const;

 private:
  struct State;
  explicit Pool(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// The pool opened by Init, or none.
extern std::shared_ptr<Pool> DB;

// Opens the pool when db.enable is on; an unknown dialect ends the process.
void Init();
// Closes the pool; a failure is logged.
void Close();

}  // namespace svc::db::sql
