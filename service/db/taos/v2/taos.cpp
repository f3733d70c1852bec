/*
 * Builds the TDengine client from the taos.* settings and passes statements to it. Init assembles
 * a data source name, Open parses it into a pool, and the four statement methods reach that pool
 * through Run, which holds the shared lock. Until Init or Set has stored a pool, statements return
 * an error.
 */
#include "service/db/taos/v2/taos.h"

#include <mutex>

#include "service/config/config.h"
#include "service/logger/logger.h"

namespace svc::db::taos {

Handle DB;

Result<std::shared_ptr<Pool>> Open(const std::string& driver, const std::string& dsn) {
  if (driver != "taosSql") return Error("sql: unknown driver \"" + driver + "\" (forgotten import?)");
  auto d = rest::DSN::Parse(dsn);
  if (!d) return d.error();
  rest::Options o;
  o.proto = config::GetString("taos.httpProto");
  o.http_port = config::GetInt("taos.httpPort");
  o.token = config::GetString("taos.token");
  return std::make_shared<Pool>(std::move(*d), std::move(o));
}

Error Handle::Init() {
  // Switched off counts as success and leaves pool_ untouched, so start-up goes on and later
  // statements get Run's error.
  if (!config::GetBool("taos.enable")) return {};
  std::unique_lock<std::shared_mutex> lk(mu_);
  // With host h, port 0 and db d this ends in "@/tcp(h:0)/d", and the zero port makes
  // taos.httpPort apply.
  std::string dsn = config::GetString("taos.username") + ":" + config::GetString("taos.password") + "@/tcp(" +
                    config::GetString("taos.host") + ":" + std::to_string(config::GetInt("taos.port")) + ")/" +
                    config::GetString("taos.db");
  auto p = Open("taosSql", dsn);
  if (!p) {
    // A failed repeat Init also drops the earlier pool, so statements fail rather than run on old
    // settings.
    pool_ = nullptr;
    return p.error();
  }
  (*p)->SetMaxIdleConns(config::GetInt("taos.maxIdleConn"));
  (*p)->SetMaxOpenConns(config::GetInt("taos.maxOpenConn"));
  pool_ = *p;
  return {};
}

std::shared_ptr<Pool> Handle::GetDB() const { return pool_; }

void Handle::Set(std::shared_ptr<Pool> pool) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  pool_ = std::move(pool);
}

// R cannot be deduced, so callers name it. f runs under the shared lock and must not call Init,
// Set or Close on this handle, which would deadlock.
template <class R, class F>
Result<R> Handle::Run(F&& f) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (!pool_) return Error("db未初始化");
  return f(*pool_);
}

Result<rest::ExecResult> Handle::Exec(const std::string& query, const std::vector<Arg>& args) {
  return Run<rest::ExecResult>([&](Pool& p) { return p.Exec(nullptr, query, args); });
}

Result<rest::ExecResult> Handle::ExecContext(const Context& ctx, const std::string& query,
                                             const std::vector<Arg>& args) {
  return Run<rest::ExecResult>([&](Pool& p) { return p.Exec(&ctx, query, args); });
}

Result<rest::Rows> Handle::Query(const std::string& query, const std::vector<Arg>& args) {
  return Run<rest::Rows>([&](Pool& p) { return p.Query(nullptr, query, args); });
}

Result<rest::Rows> Handle::QueryContext(const Context& ctx, const std::string& query, const std::vector<Arg>& args) {
  return Run<rest::Rows>([&](Pool& p) { return p.Query(&ctx, query, args); });
}

Error Handle::Close() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  // Closing a handle that never got a pool succeeds, as when taos.enable is off.
  if (!pool_) return {};
  if (Error e = pool_->Close()) {
    logger::Errorf("taos 关闭失败:%s", e.text());
    return e;
  }
  return {};
}

void Init() {
  if (Error e = DB.Init()) logger::Fatalln("taos 客户端创建错误:", e.text());
}

Error Close() { return DB.Close(); }

}  // namespace svc::db::taos
