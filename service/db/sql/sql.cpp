/*
 * Lends SOCI sessions to callbacks from a bounded pool and turns exceptions into Error values.
 * Open matches the dialect against a fixed backend table; With then takes an idle session or
 * connects a new one, runs the callback without holding the lock, and keeps or drops the session
 * by the outcome. The counters and the idle list share one mutex, and a condition variable wakes
 * callers waiting for a session. Init must run before DB is used.
 */
#include "service/db/sql/sql.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <strings.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "service/config/config.h"
#include "service/logger/logger.h"

namespace svc::db::sql {

std::shared_ptr<Pool> DB;

namespace {

const char* const kClosed = "sql: database is closed";

// The alias list ends with a null pointer, which stops the loop in Find. The factory is a
// function, so it is called just when a session is to be opened.
struct Driver {
  const char* name;
  const char* const* aliases;
  const soci::backend_factory* (*factory)();
};

const char* const kSqliteNames[] = {"sqlite3", "sqlite", nullptr};
const char* const kPostgresNames[] = {"postgresql", "postgres", "pgx", "pq", nullptr};
const char* const kMysqlNames[] = {"mysql", "mariadb", nullptr};

const soci::backend_factory* Sqlite() { return soci::factory_sqlite3(); }
const soci::backend_factory* Postgres() { return soci::factory_postgresql(); }
const soci::backend_factory* Mysql() { return soci::factory_mysql(); }

// The order must match the names array in Pool::Backend, which is indexed by position in this
// table.
const Driver kBackends[] = {
    {"sqlite3", kSqliteNames, Sqlite},
    {"postgresql", kPostgresNames, Postgres},
    {"mysql", kMysqlNames, Mysql},
};

// Returns a pointer into kBackends, valid for the whole run, or null for an unknown name.
const Driver* Find(const std::string& dialect) {
  for (const auto& b : kBackends) {
    for (const char* const* n = b.aliases; *n; ++n) {
      if (strcasecmp(*n, dialect.c_str()) == 0) return &b;
    }
  }
  return nullptr;
}

}  // namespace

struct Pool::State {
  const Driver* backend = nullptr;
  std::string url;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<soci::session>> idle;  // guarded by mu
  int64_t open = 0;                                  // guarded by mu: idle and lent sessions
  int64_t max_idle = 2;                              // guarded by mu
  int64_t max_open = 0;                              // guarded by mu; 0 = no limit
  bool closed = false;                               // guarded by mu

  // With max_open 5 and max_idle 10 the limit is 5; with max_open 0 (unlimited) it is 10.
  int64_t IdleLimit() const { return max_open > 0 && max_idle > max_open ? max_open : max_idle; }

  // Drops idle sessions above the idle limit; the caller frees them
  // outside the lock.
  void TrimIdle(std::vector<std::unique_ptr<soci::session>>& drop) {
    // A negative max_idle is treated as zero, so the loop ends at an empty list.
    int64_t keep = std::max<int64_t>(IdleLimit(), 0);
    while (static_cast<int64_t>(idle.size()) > keep) {
      // The front holds the session returned longest ago, since With adds and takes at the back.
      drop.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
      --open;
    }
  }
};

Pool::Pool(std::unique_ptr<State> st) : st_(std::move(st)) {}
Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::Open(const std::string& dialect, const std::string& url) {
  const Driver* b = Find(dialect);
  if (!b) {
    return Error("sql: unknown driver \"" + dialect + "\" (known: sqlite3, sqlite, postgresql, postgres, pgx, pq, "
                 "mysql, mariadb)");
  }
  auto st = std::make_unique<State>();
  st->backend = b;
  st->url = url;
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<Pool>(new Pool(std::move(st)));
}

void Pool::SetMaxIdleConns(int64_t n) {
  // Declared before the lock guard and so destroyed after it: the dropped sessions close once the
  // mutex is free.
  std::vector<std::unique_ptr<soci::session>> drop;
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->max_idle = n;
  st_->TrimIdle(drop);
}

void Pool::SetMaxOpenConns(int64_t n) {
  std::vector<std::unique_ptr<soci::session>> drop;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->max_open = n;
    st_->TrimIdle(drop);
  }
  // A higher limit, or none, may let several waiters proceed at once. Lowering it does not
  // interrupt sessions in use.
  st_->cv.notify_all();
}

// The callback has the session to itself while it runs. An exception derived from std::exception,
// from connecting or from fn, becomes the returned Error.
Error Pool::With(const std::function<void(soci::session&)>& fn, std::chrono::milliseconds wait) {
  State& s = *st_;
  std::unique_ptr<soci::session> sess;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    bool ready = s.cv.wait_for(lk, wait, [&] {
      return s.closed || !s.idle.empty() || s.max_open <= 0 || s.open < s.max_open;
    });
    if (s.closed) return Error(kClosed);
    if (!ready) return Error("sql: timed out waiting for a free connection");
    if (!s.idle.empty()) {
      sess = std::move(s.idle.back());
      s.idle.pop_back();
    } else {
      // The session is counted before it exists, so callers connecting at the same time stay
      // within max_open. The empty sess tells the code below to connect, which happens outside the
      // lock.
      ++s.open;
    }
  }
  Error err;
  try {
    if (!sess) sess = std::make_unique<soci::session>(*s.backend->factory(), s.url);
    fn(*sess);
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  std::vector<std::unique_ptr<soci::session>> drop;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    // A session that failed may be broken: it is not kept.
    if (err || s.closed || !sess) {
      --s.open;
      drop.push_back(std::move(sess));
    } else {
      s.idle.push_back(std::move(sess));
      s.TrimIdle(drop);
    }
  }
  // One waiter can go on, with the returned session or with the freed slot.
  s.cv.notify_one();
  return err;
}

Error Pool::Ping() {
  return With([](soci::session& sess) { sess << "SELECT 1"; });
}

Error Pool::Close() {
  std::vector<std::unique_ptr<soci::session>> drop;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    // A repeated Close is a success and does nothing.
    if (st_->closed) return {};
    st_->closed = true;
    // Sessions still in use stay counted until With gives them back and sees closed.
    st_->open -= static_cast<int64_t>(st_->idle.size());
    drop.swap(st_->idle);
  }
  st_->cv.notify_all();
  for (auto& sess : drop) {
    try {
      sess.reset();
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }
  return {};
}

int64_t Pool::OpenCount() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->open;
}

int64_t Pool::IdleCount() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return static_cast<int64_t>(st_->idle.size());
}

const std::string& Pool::Backend() const {
  static const std::string names[] = {"sqlite3", "postgresql", "mysql"};
  // Pointer subtraction gives the table index: the mysql entry is 2 and yields "mysql".
  return names[st_->backend - kBackends];
}

void Init() {
  namespace config = svc::config;
  // DB stays null when disabled. When enabled no connection is tried here, so a wrong URL first
  // shows in With.
  if (!config::GetBool("db.enable")) return;
  auto p = Pool::Open(config::GetString("db.dialect"), config::GetString("db.url"));
  if (!p) logger::Fatalf("DB 客户端创建错误: %s", p.error().text());
  (*p)->SetMaxIdleConns(config::GetInt("db.maxIdleConn"));
  (*p)->SetMaxOpenConns(config::GetInt("db.maxOpenConn"));
  DB = *p;
}

void Close() {
  if (!DB) return;
  if (auto e = DB->Close()) logger::Errorln("Conn????", e.text());
}

}  // namespace svc::db::sql
