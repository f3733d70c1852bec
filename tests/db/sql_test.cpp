// The SQL pool over SQLite files and the test PostgreSQL and MariaDB servers.
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "service/db/sql/sql.h"
#include "tests/mqtt/broker_env.h"
#include "tests/support/support.h"

namespace {

namespace sql = svc::db::sql;
using twtest::Env;

// EXPECT is used because gtest's ASSERT macros need a void function. A failed open is therefore
// recorded but does not stop the test, and the caller must check for nullptr before using the
// pool.
std::shared_ptr<sql::Pool> MustOpen(const std::string& dialect, const std::string& url) {
  auto p = sql::Pool::Open(dialect, url);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? *p : nullptr;
}

// libpq key=value form; the password is quoted (it holds a quote itself).
std::string PgUrl(const std::string& host, const std::string& password) {
  // Inside libpq's single quotes a backslash escapes a quote or another backslash, so a'b\c goes
  // out as a\'b\\c. Without this a quote in the password would end the value early.
  std::string quoted;
  for (char c : password) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "host=" + host + " port=" + Env("TW_PG_PORT") + " user=" + Env("TW_PG_USER") + " password='" + quoted +
         "' dbname=" + Env("TW_PG_DB") + " connect_timeout=5";
}

// SOCI's MySQL form; the test password holds no quote or space.
std::string MariaUrl(const std::string& host, const std::string& password) {
  return "host=" + host + " port=" + Env("TW_MARIADB_PORT") + " user=" + Env("TW_MARIADB_USER") + " password='" +
         password + "' db=" + Env("TW_MARIADB_DB") + " connect_timeout=5";
}

// Only the variable's presence counts; one set to an empty string does not skip the tests.
bool MariaMissing() { return !std::getenv("TW_MARIADB_PORT"); }
// This has to be a macro: GTEST_SKIP returns from the function it stands in, so it must expand in
// the test body itself.
#define SKIP_WITHOUT_MARIADB() \
  if (MariaMissing()) GTEST_SKIP() << "TW_MARIADB_PORT is not set: start the mariadb test server"

// Eight threads run sql (one integer result) twenty times each on the
// pool; counts the sessions in use at once and the failed calls, and keeps
// the distinct results.
struct Busy {
  int most = 0;
  int failed = 0;
  // Holds one entry for a query with a fixed answer, and one per server connection for
  // CONNECTION_ID().
  std::set<int> seen;
};
// Makes 8 * 20 = 160 calls. The threads work on this function's locals by reference, so they must
// all be joined before it returns.
Busy Hammer(sql::Pool& p, const std::string& sql) {
  std::atomic<int> inside{0}, most{0}, failed{0};
  std::mutex mu;
  std::set<int> seen;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto e = p.With([&](soci::session& s) {
          // Counted inside the callback, where a session is already held, so callers still waiting
          // for one are left out.
          int now = ++inside;
          int m = most.load();
          // A failed exchange reloads m, so the loop retries only while this thread's count is
          // still the higher one. With now = 3 and m = 1, finding 2 stored means another try,
          // finding 3 ends the loop.
          while (now > m && !most.compare_exchange_weak(m, now)) {
          }
          int n = 0;
          // SOCI runs the statement at the end of this full expression, so n is filled before the
          // next line.
          s << sql, soci::into(n);
          // Holding the session for a moment makes the callbacks overlap; the callers expect at
          // least two sessions in use at once.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          --inside;
          // std::set is not thread-safe, so the insert is serialized; the lock lasts to the end of
          // the callback.
          std::lock_guard<std::mutex> lock(mu);
          seen.insert(n);
        });
        if (e) ++failed;
      }
    });
  }
  for (auto& t : ts) t.join();
  return {most.load(), failed.load(), std::move(seen)};
}

}  // namespace

// Aliases map to a backend name whatever their letter case, but the name is not trimmed: "SQLite3"
// is accepted while "sqlite3 " with its trailing space is refused.
TEST(SqlDialect, NamesAndAliases) {
  struct Case {
    const char* dialect;
    const char* backend;  // empty: refused
  } cases[] = {
      {"sqlite3", "sqlite3"}, {"sqlite", "sqlite3"},     {"SQLite3", "sqlite3"}, {"postgresql", "postgresql"},
      {"postgres", "postgresql"}, {"pgx", "postgresql"}, {"pq", "postgresql"},   {"mysql", "mysql"},
      {"mariadb", "mysql"},   {"", ""},                  {"oracle", ""},         {"sqlite3 ", ""},
  };
  for (const auto& c : cases) {
    auto p = sql::Pool::Open(c.dialect, "");
    if (*c.backend) {
      ASSERT_TRUE(p.ok()) << c.dialect;
      EXPECT_EQ((*p)->Backend(), c.backend);
    } else {
      ASSERT_FALSE(p.ok()) << c.dialect;
      // rfind with position 0 can match only at the start, so this is a prefix test that leaves
      // the rest of the message free.
      EXPECT_EQ(p.error().text().rfind(std::string("sql: unknown driver \"") + c.dialect + "\"", 0), 0u)
          << p.error().text();
    }
  }
  // Opening does not connect: an unreachable server shows at first use.
  int port = twtest::FreePort();
  auto p = MustOpen("postgres", "host=127.0.0.1 port=" + std::to_string(port) + " connect_timeout=5");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->OpenCount(), 0);
  auto e = p->Ping();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("Connection refused"), std::string::npos) << e.text();
  // The failed connection attempt must not stay counted as an open session.
  EXPECT_EQ(p->OpenCount(), 0);
}

TEST(SqlSqlite, StatementsAndPoolLimits) {
  tw::test::TempDir dir;
  auto p = MustOpen("sqlite3", "db=" + dir.path() + "/store.db timeout=10");
  ASSERT_TRUE(p);
  // The open limit is one above the idle limit, so a third session has to be closed when it is
  // given back.
  p->SetMaxOpenConns(3);
  p->SetMaxIdleConns(2);
  ASSERT_FALSE(p->With([](soci::session& s) { s << "CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)"; }));
  // Bound values stay values: a key that looks like SQL is stored as is.
  std::string odd = "x'); DROP TABLE t; --";
  ASSERT_FALSE(p->With([&](soci::session& s) { s << "INSERT INTO t (k, v) VALUES (:k, :v)", soci::use(odd), soci::use(7); }));
  // Starts at 0, so the 7 checked below can only come from the stored row.
  int v = 0;
  ASSERT_FALSE(p->With([&](soci::session& s) { s << "SELECT v FROM t WHERE k = :k", soci::into(v), soci::use(odd); }));
  EXPECT_EQ(v, 7);
  // A failing statement is an error and drops its session.
  auto bad = p->With([](soci::session& s) { s << "SELECT nope FROM missing"; });
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.text().find("no such table"), std::string::npos) << bad.text();

  // Eight threads, three sessions at most, two kept idle afterwards.
  auto busy = Hammer(*p, "SELECT count(*) FROM t");
  // Eight callers share three sessions, so the surplus ones must wait for a session and not get an
  // error.
  EXPECT_EQ(busy.failed, 0);
  EXPECT_LE(busy.most, 3);
  // The bound is 2 and not 3, because the thread scheduler does not guarantee that all three
  // sessions overlap.
  EXPECT_GE(busy.most, 2);
  EXPECT_LE(p->OpenCount(), 2);
  // The threads are joined, so no session is in use and the open ones must all be idle.
  EXPECT_EQ(p->IdleCount(), p->OpenCount());
  // Lowering the limit closes the idle sessions at once, without another statement to trigger it.
  p->SetMaxIdleConns(0);
  EXPECT_EQ(p->OpenCount(), 0);
}

TEST(SqlSqlite, CloseRacesStatements) {
  tw::test::TempDir dir;
  // A bare path without "db=" must be accepted as well.
  auto p = MustOpen("sqlite", dir.path() + "/plain-name.db");
  ASSERT_TRUE(p);
  // Six threads compete for four sessions, so Close can meet both running statements and callers
  // waiting for a session.
  p->SetMaxOpenConns(4);
  std::atomic<int> ok{0}, closed{0}, other{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&] {
      // A thread leaves this loop only on its first error, so it adds exactly one to closed or
      // other. That is why closed must end at 6.
      for (;;) {
        auto e = p->With([](soci::session& s) { s << "SELECT 1"; });
        if (!e) {
          ++ok;
        } else {
          (e.text() == "sql: database is closed" ? closed : other)++;
          return;
        }
      }
    });
  }
  // Waiting for more than 50 successes makes Close land in the middle of the traffic and not
  // before it.
  ASSERT_TRUE(twtest::WaitFor([&] { return ok.load() > 50; }));
  EXPECT_FALSE(p->Close());
  for (auto& t : ts) t.join();
  EXPECT_EQ(closed.load(), 6);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(p->OpenCount(), 0);
  EXPECT_FALSE(p->Close());  // a second close is harmless
}

TEST(SqlPostgres, StatementsOverIPv4AndIPv6AndCredentialFailures) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    auto p = MustOpen("postgresql", PgUrl(host, Env("TW_PG_PASS")));
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->Ping()) << host;
    std::string got;
    ASSERT_FALSE(p->With([&](soci::session& s) { s << "SELECT :a || '-' || current_user", soci::into(got), soci::use(std::string("ok")); }));
    // The reply joins the bound value with the login name, which proves both the binding and the
    // user the session runs as.
    EXPECT_EQ(got, "ok-" + Env("TW_PG_USER"));
    EXPECT_FALSE(p->Close());
  }
  auto wrong = MustOpen("postgresql", PgUrl("127.0.0.1", "Wrong-Secret"));
  ASSERT_TRUE(wrong);
  // The wrong password shows only here, since opening the pool does not log in.
  auto e = wrong->Ping();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("password authentication failed"), std::string::npos) << e.text();
  // The error text may reach a log, so it must not carry the password.
  EXPECT_EQ(e.text().find("Wrong-Secret"), std::string::npos) << e.text();
}

TEST(SqlPostgres, ManyThreads) {
  auto p = MustOpen("pgx", PgUrl("127.0.0.1", Env("TW_PG_PASS")));
  ASSERT_TRUE(p);
  p->SetMaxOpenConns(4);
  p->SetMaxIdleConns(4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the thread runs; the rest is shared by
    // reference.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        int got = -1;
        // Since i stays below 25, t * 100 + i differs for each call: t = 3, i = 4 sends 304 and
        // expects 608. A result handed to the wrong caller would show up.
        auto e = p->With([&](soci::session& s) { s << "SELECT :a * 2", soci::into(got), soci::use(t * 100 + i); });
        if (e || got != (t * 100 + i) * 2) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(p->OpenCount(), 4);
}

TEST(SqlMariadb, StatementsOverIPv4AndIPv6AndCredentialFailures) {
  SKIP_WITHOUT_MARIADB();
  // The server outlives the test, so a unique name keeps runs from meeting each other's table.
  const std::string table = twtest::Unique("tw_kv_");
  for (std::string host : {"127.0.0.1", "::1"}) {
    // The two rounds also cover both names of the dialect.
    auto p = MustOpen(host == "::1" ? "mysql" : "mariadb", MariaUrl(host, Env("TW_MARIADB_PASSWORD")));
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->Ping()) << host;
    std::string got;
    ASSERT_FALSE(p->With([&](soci::session& s) {
      s << "SELECT CONCAT(:a, '-', CURRENT_USER())", soci::into(got), soci::use(std::string("ok"));
    }));
    // CURRENT_USER() gives the matched account and not the client's address, so both address
    // families must end in "@%".
    EXPECT_EQ(got, "ok-" + Env("TW_MARIADB_USER") + "@%") << host;
    EXPECT_FALSE(p->Close());
    auto late = p->With([](soci::session& s) { s << "SELECT 1"; });
    EXPECT_EQ(late.text(), "sql: database is closed");
  }

  // Bound values stay values, and a failing statement is the server's error.
  auto p = MustOpen("mariadb", MariaUrl("127.0.0.1", Env("TW_MARIADB_PASSWORD")));
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->With([&](soci::session& s) { s << "CREATE TABLE " + table + " (k VARCHAR(64) PRIMARY KEY, v INT)"; }));
  // The trailing backslash matters here: the server reads backslash as an escape in a literal, so
  // pasted in raw it would swallow the closing quote.
  std::string odd = "x'); DROP TABLE " + table + "; -- \\";
  ASSERT_FALSE(p->With([&](soci::session& s) {
    s << "INSERT INTO " + table + " (k, v) VALUES (:k, :v)", soci::use(odd), soci::use(7);
  }));
  int v = 0;
  ASSERT_FALSE(p->With([&](soci::session& s) { s << "SELECT v FROM " + table + " WHERE k = :k", soci::into(v), soci::use(odd); }));
  EXPECT_EQ(v, 7);
  auto bad = p->With([](soci::session& s) { s << "SELECT nope FROM tw_missing_table"; });
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.text().find("doesn't exist"), std::string::npos) << bad.text();
  EXPECT_FALSE(p->With([&](soci::session& s) { s << "DROP TABLE " + table; }));

  auto wrong = MustOpen("mysql", MariaUrl("127.0.0.1", "Wrong-Secret"));
  ASSERT_TRUE(wrong);
  auto e = wrong->Ping();
  ASSERT_TRUE(e);
  // The match stops after the user name, because the host that follows depends on how the server
  // sees the client.
  EXPECT_NE(e.text().find("Access denied for user '" + Env("TW_MARIADB_USER") + "'"), std::string::npos) << e.text();
  EXPECT_EQ(e.text().find("Wrong-Secret"), std::string::npos) << e.text();
  EXPECT_EQ(wrong->OpenCount(), 0);
}

TEST(SqlMariadb, PoolLimitsMatchTheServersConnections) {
  SKIP_WITHOUT_MARIADB();
  const std::string url = MariaUrl("127.0.0.1", Env("TW_MARIADB_PASSWORD"));
  auto p = MustOpen("mariadb", url);
  // A pool of its own for the questions to the server: they do not disturb p's counts, and they
  // still work once p has no session left.
  auto probe = MustOpen("mariadb", url);
  ASSERT_TRUE(p && probe);
  // How many of the given connection ids the server still holds (the
  // test user sees only its own threads).
  auto alive_on_server = [&](const std::set<int>& ids) {
    int n = 0;
    for (int id : ids) {
      int c = 0;
      auto e = probe->With([&](soci::session& s) {
        s << "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = :id", soci::into(c), soci::use(id);
      });
      // -1 equals neither expected count, so a failed probe reads as "not yet" in the waits below.
      if (e) return -1;
      n += c;
    }
    return n;
  };
  p->SetMaxOpenConns(3);
  p->SetMaxIdleConns(2);
  // Each connection reports its own id, so busy.seen becomes the set of server connections that p
  // used.
  auto busy = Hammer(*p, "SELECT CONNECTION_ID()");
  EXPECT_EQ(busy.failed, 0);
  EXPECT_LE(busy.most, 3);
  EXPECT_GE(busy.most, 2);
  // Every session the pool opened is a server connection: those beyond the
  // idle limit were really closed, the idle ones stay connected.
  EXPECT_GE(busy.seen.size(), 2u);
  EXPECT_LE(p->OpenCount(), 2);
  EXPECT_EQ(p->IdleCount(), p->OpenCount());
  const int kept = static_cast<int>(p->OpenCount());
  // The server may drop a closed connection from its list a little later, hence a wait and not a
  // single look. With three ids seen and two kept, the count has to fall from 3 to 2.
  EXPECT_TRUE(twtest::WaitFor([&] { return alive_on_server(busy.seen) == kept; })) << alive_on_server(busy.seen);
  p->SetMaxIdleConns(0);
  EXPECT_EQ(p->OpenCount(), 0);
  EXPECT_TRUE(twtest::WaitFor([&] { return alive_on_server(busy.seen) == 0; })) << alive_on_server(busy.seen);
  EXPECT_FALSE(p->Close());
}
