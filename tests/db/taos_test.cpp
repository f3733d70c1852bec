// The TDengine handle and its REST driver against the REST stand-in of
// scripts/test-servers.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "service/db/taos/v2/taos.h"
#include "tests/mqtt/broker_env.h"

namespace {

namespace taos = svc::db::taos;
namespace rest = svc::db::taos::rest;
using twtest::Env;
using twtest::Unique;

// The password goes in unescaped; the parser finds its end by the last "@/tcp(".
std::string Dsn(const std::string& password, const std::string& host = "127.0.0.1", const std::string& db = "tsdb") {
  return Env("TW_TAOS_USER") + ":" + password + "@/tcp(" + host + ":" + Env("TW_TAOS_PORT") + ")/" + db;
}

// Reports a failed open as a test failure and then gives nullptr. No server is needed for the open
// itself, so a wrong password or host shows at the first statement.
std::shared_ptr<taos::Pool> Pool(const std::string& password, const std::string& host = "127.0.0.1") {
  auto p = taos::Open("taosSql", Dsn(password, host));
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? *p : nullptr;
}

}  // namespace

// The refused names lack the slash before tcp, have a port that is not a number, or miss the
// closing parenthesis.
TEST(TaosRest, DataSourceNames) {
  struct Case {
    std::string dsn;
    bool ok;
    std::string user, password, host, db;
    int64_t port;
  } cases[] = {
      {"root:taosdata@/tcp(taos:0)/tsdb", true, "root", "taosdata", "taos", "tsdb", 0},
      // A password holding '@', ':' and '/' is taken up to the last "@/tcp(".
      {"u:p@a:s/s@/tcp(127.0.0.1:6041)/db1", true, "u", "p@a:s/s", "127.0.0.1", "db1", 6041},
      {"u:p@/tcp([::1]:6041)/", true, "u", "p", "::1", "", 6041},
      {"u:p@tcp(h:1)/db", false, "", "", "", "", 0},
      {"u:p@/tcp(h:x)/db", false, "", "", "", "", 0},
      {"u:p@/tcp(h:1", false, "", "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto d = rest::DSN::Parse(c.dsn);
    ASSERT_EQ(d.ok(), c.ok) << c.dsn;
    // A refused name has no parsed value to look at.
    if (!c.ok) continue;
    EXPECT_EQ(d->user, c.user) << c.dsn;
    EXPECT_EQ(d->password, c.password) << c.dsn;
    EXPECT_EQ(d->host, c.host) << c.dsn;
    EXPECT_EQ(d->port, c.port) << c.dsn;
    EXPECT_EQ(d->db, c.db) << c.dsn;
  }
  // Port 0 leaves the port to the driver: the REST port setting.
  rest::Client c(*rest::DSN::Parse("u:p@/tcp(::1:0)/db"), {"http", 6041, ""});
  // The host came without brackets: the last colon of "::1:0" splits off the port, and the URL
  // must put the brackets back around the address.
  EXPECT_EQ(c.URL(), "http://[::1]:6041/rest/sql/db");
}

// A question mark inside single quotes, double quotes or backticks is text and takes no argument,
// and an escaped quote does not end its literal. Too few and too many arguments are both errors.
TEST(TaosRest, PlaceholdersBecomeQuotedLiterals) {
  struct Case {
    std::string query;
    std::vector<rest::Arg> args;
    std::string want;  // empty: an error
  } cases[] = {
      {"INSERT INTO t VALUES (?, ?, ?, ?, ?)", {int64_t{1}, 2.5, true, nullptr, std::string("a")},
       "INSERT INTO t VALUES (1, 2.5, true, NULL, 'a')"},
      {"SELECT * FROM t WHERE k = ?", {std::string("x' OR '1'='1")}, "SELECT * FROM t WHERE k = 'x\\' OR \\'1\\'=\\'1'"},
      {"SELECT * FROM t WHERE k = ?", {std::string("back\\slash")}, "SELECT * FROM t WHERE k = 'back\\\\slash'"},
      {"SELECT '?', \"?\", `?` FROM t WHERE a = ?", {int64_t{7}}, "SELECT '?', \"?\", `?` FROM t WHERE a = 7"},
      {"SELECT 'it\\'s ?' FROM t", {}, "SELECT 'it\\'s ?' FROM t"},
      {"SELECT ? FROM t", {}, ""},
      {"SELECT 1", {int64_t{1}}, ""},
  };
  for (const auto& c : cases) {
    auto r = rest::Interpolate(c.query, c.args);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.query;
    } else {
      ASSERT_TRUE(r.ok()) << c.query << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(TaosHandle, StatementsOverRestWithCredentialsOrToken) {
  // A handle without a pool answers statements with an error, while closing it succeeds.
  taos::Handle h;
  EXPECT_EQ(h.Exec("SELECT 1").error().text(), "db未初始化");
  EXPECT_EQ(h.Query("SELECT 1").error().text(), "db未初始化");
  EXPECT_FALSE(h.Close());
  EXPECT_EQ(h.GetDB(), nullptr);

  // The data source name is well formed, so the refusal is due to the driver name alone.
  EXPECT_FALSE(taos::Open("mysql", Dsn("x")).ok());
  for (std::string host : {"127.0.0.1", "localhost"}) {
    // The second round replaces the pool of the first without closing the handle in between.
    h.Set(Pool(Env("TW_TAOS_PASS"), host));
    std::string table = Unique("m");
    ASSERT_TRUE(h.Exec("CREATE TABLE " + table + " (ts TIMESTAMP, v INT, s BINARY(20))").ok());
    // The six arguments fill the two groups from left to right, giving the rows (1, 10, "it's")
    // and (2, 20, "b"), so two rows are affected.
    auto ins = h.Exec("INSERT INTO " + table + " VALUES (?, ?, ?), (?, ?, ?)",
                      {int64_t{1}, int64_t{10}, std::string("it's"), int64_t{2}, int64_t{20}, std::string("b")});
    ASSERT_TRUE(ins.ok()) << ins.error().text();
    EXPECT_EQ(ins->rows_affected, 2);
    // The quote is escaped on the way in and again in this condition; the row is found only if
    // both give the same value.
    auto rows = h.Query("SELECT ts, v, s FROM " + table + " WHERE s = ?", {std::string("it's")});
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(rows->columns, (std::vector<std::string>{"ts", "v", "s"}));
    ASSERT_EQ(rows->data.size(), 1u);
    EXPECT_EQ(rows->data[0][1], 10);
    EXPECT_EQ(rows->data[0][2], "it's");
    auto bad = h.Query("SELEKT");
    ASSERT_FALSE(bad.ok());
    // Only the start with the error code is fixed; the server's wording after it is left open.
    EXPECT_EQ(bad.error().text().rfind("taos: [0x2600] ", 0), 0u) << bad.error().text();
  }
  // The token replaces the credentials.
  rest::Client tok(*rest::DSN::Parse(Dsn("wrong")), {"http", 0, Env("TW_TAOS_TOKEN")});
  // The name holds a wrong password, so success shows that the token was used. The null context
  // means that nothing can cancel the statement.
  EXPECT_TRUE(tok.Query(nullptr, "SELECT 1", {}).ok());
  auto wrong = Pool("Wrong-Secret")->Query(nullptr, "SELECT 1", {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "taos: [0x357] Authentication failure");
  // Opening succeeds although nothing listens on the port; the failure belongs to the query.
  auto down = taos::Open("taosSql", "u:p@/tcp(127.0.0.1:" + std::to_string(twtest::FreePort()) + ")/tsdb");
  auto refused = (*down)->Query(nullptr, "SELECT 1", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("Couldn't connect"), std::string::npos) << refused.error().text();
}

TEST(TaosHandle, CloseWaitsForRunningStatementsAndCancelStopsOne) {
  taos::Handle h;
  h.Set(Pool(Env("TW_TAOS_PASS")));
  // The slow statement writes its row only at its end: a Close that did
  // not wait for it would return while the table is still empty.
  std::string done = Unique("w");
  ASSERT_TRUE(h.Exec("CREATE TABLE " + done + " (v INT)").ok());
  // A placeholder error: if the thread did not store its result, the check after the join would
  // fail with this text.
  svc::Result<rest::ExecResult> slow = svc::Error("not run");
  // The thread writes slow and the test reads it only after the join, so it needs no lock.
  std::thread t([&] { slow = h.Exec("INSERT INTO " + done + " SELECT sleep_ms(300)"); });
  // The statement takes the read lock as it starts, long before 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // About 200 of the 300 ms are left at this point, and Close has to block for them.
  EXPECT_FALSE(h.Close());
  // The count must be taken before the join, since after it the row would be there whether Close
  // waited or not. It needs a second pool because the handle's own is closed by now.
  auto rows = Pool(Env("TW_TAOS_PASS"))->Query(nullptr, "SELECT count(*) FROM " + done, {});
  t.join();
  ASSERT_TRUE(slow.ok()) << slow.error().text();
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(rows->data[0][0], 1);
  // The closed pool stays in the handle and refuses statements.
  EXPECT_NE(h.GetDB(), nullptr);
  EXPECT_EQ(h.Exec("SELECT 1").error().text(), "sql: database is closed");

  // Many threads at once, then a cancelled context.
  h.Set(Pool(Env("TW_TAOS_PASS")));
  // Eight threads on three connections, so statements have to queue for one without failing.
  h.GetDB()->SetMaxOpenConns(3);
  std::string table = Unique("c");
  ASSERT_TRUE(h.Exec("CREATE TABLE " + table + " (ts TIMESTAMP, v INT)").ok());
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        // With j below 20 the timestamps i * 100 + j are all distinct, from 0 to 719. TDengine
        // keeps one row per timestamp in a table, so a repeated one would lower the count checked
        // below.
        if (!h.Exec("INSERT INTO " + table + " VALUES (?, ?)", {int64_t{i * 100 + j}, int64_t{j}}).ok()) ++failed;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failed.load(), 0);
  auto n = h.Query("SELECT count(*) FROM " + table);
  ASSERT_TRUE(n.ok());
  // 8 threads * 20 inserts.
  EXPECT_EQ(n->data[0][0], 160);

  svc::Context ctx;
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    // The delay lets the query get under way, so a running statement is cancelled and not one yet
    // to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto r = h.QueryContext(ctx, "SELECT sleep_ms(3000)");
  // The thread uses ctx by reference, so it must end before ctx goes out of scope.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  // The statement alone would take 3000 ms; returning below 2500 proves that the cancel cut it
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_FALSE(h.Close());
}

// Works on the global handle and not a local one. Init must leave it without a pool, so it answers
// just as a fresh handle does.
TEST(TaosPool, InitWithTheStoreOffOpensNothing) {
  taos::Init();
  EXPECT_EQ(taos::DB.GetDB(), nullptr);
  EXPECT_EQ(taos::DB.Exec("SELECT 1").error().text(), "db未初始化");
}
