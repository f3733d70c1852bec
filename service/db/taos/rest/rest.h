// TDengine's REST interface: the client that stands behind the SQL driver name "taosSql": it sends each
// statement as the body of POST /rest/sql/<db> and decodes the JSON answer
// into rows.
//
// Thread safety: a Client may be used by any number of threads; each
// statement is one HTTP request on a handle of its own, and at most the
// open limit of them run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/tools/context.h"
#include "service/tools/error.h"

namespace svc::db::taos::rest {

// One argument of a statement, put in place of a "?" placeholder.
using Arg = std::variant<std::nullptr_t, int64_t, double, bool, std::string>;

// The statement with every "?" outside quotes replaced by its argument as
// an SQL literal (text quoted, with quotes and backslashes escaped).
Result<std::string> Interpolate(const std::string& query, const std::vector<Arg>& args);

// The answer to one statement.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::string> types;
  std::vector<std::vector<nlohmann::json>> data;
};

struct ExecResult {
  int64_t rows_affected = 0;
};

// The data source name "user:password@/tcp(host:port)/db".
struct DSN {
  std::string user, password, host, db;
  int64_t port = 0;
  static Result<DSN> Parse(const std::string& dsn);
};

struct Options {
  std::string proto = "http";
  int64_t http_port = 6041;  // used when the DSN leaves the port at 0
  std::string token;         // sent instead of the credentials when set
};

class Client {
 public:
  Client(DSN dsn, Options opts);
  // At most n statements at once (n <= 0: no limit).
  void SetMaxOpenConns(int64_t n);
  void SetMaxIdleConns(int64_t n) { max_idle_ = n; }

  Result<Rows> Query(const Context* ctx, const std::string& query, const std::vector<Arg>& args);
  Result<ExecResult> Exec(const Context* ctx, const std::string& query, const std::vector<Arg>& args);
  Error Close();
  std::string URL() const;

 private:
  Result<nlohmann::json> Do(const Context* ctx, const std::string& sql);

  DSN dsn_;
  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t max_open_ = 0;   // guarded by mu_
  int64_t running_ = 0;    // guarded by mu_
  bool closed_ = false;    // guarded by mu_
  int64_t max_idle_ = 0;   // kept for the pool limits; requests keep no idle connection
};

}  // namespace svc::db::taos::rest
