/*
 * Runs SQL on TDengine by posting it to the REST endpoint and decoding the JSON answer. Arguments
 * are written into the SQL text by Interpolate, Do sends the request and turns failures into
 * errors, Query checks and copies the result table, and Exec reads the affected row count from
 * such a table. A curl handle lives for one request; what calls share is the limit on running
 * requests and the closed flag, both under one mutex.
 */
#include "service/db/taos/rest/rest.h"

#include <curl/curl.h>

#include <cstring>

namespace svc::db::taos::rest {

namespace {

std::string Literal(const Arg& a) {
  if (std::holds_alternative<std::nullptr_t>(a)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&a)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&a)) return *b ? "true" : "false";
  if (const auto* d = std::get_if<double>(&a)) {
    char buf[64];
    // 17 significant digits bring a double back exactly: 0.1 is written as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return buf;
  }
  std::string out = "'";
  for (char c : std::get<std::string>(a)) {
    // Escaping quotes and backslashes keeps the text inside its literal: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  // libcurl aborts the transfer if the count returned differs from the bytes it passed.
  return size * n;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ctx = static_cast<const Context*>(ud);
  // A non-zero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which Do reports as "context
  // canceled".
  return ctx && ctx->Cancelled() ? 1 : 0;
}

}  // namespace

// Replaces question marks outside quotes, in order: "a = ? AND b = '?'" with 5 gives "a = 5 AND b
// = '?'". Single quotes, double quotes and backticks all open a quoted part, which ends at the
// same character.
Result<std::string> Interpolate(const std::string& query, const std::vector<Arg>& args) {
  std::string out;
  size_t next = 0;
  char quote = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    if (quote) {
      out += c;
      // The escaped character is copied along with its backslash, so \' does not end the quoted
      // part.
      if (c == '\\' && i + 1 < query.size()) {
        out += query[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?') {
      // Too few arguments: the text is left unfinished, and the count below turns this into an
      // error.
      if (next >= args.size()) break;
      out += Literal(args[next++]);
    } else {
      out += c;
    }
  }
  // Counts the placeholders over the whole query, since the first pass may have stopped early.
  // This also catches surplus arguments.
  size_t want = 0;
  quote = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?') {
      ++want;
    }
  }
  if (want != args.size()) {
    return Error("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  return out;
}

// "root:p@ss:w@/tcp(db1:6041)/test" gives user "root", password "p@ss:w", host "db1", port 6041
// and db "test". Searching for the marker from the end and splitting at the first colon lets the
// password hold both characters, but the user name cannot hold a colon.
Result<DSN> DSN::Parse(const std::string& dsn) {
  // user:password@/tcp(host:port)/db; the password may hold '@' and ':'.
  size_t at = dsn.rfind("@/tcp(");
  if (at == std::string::npos) return Error("taos: invalid data source name: missing @/tcp(");
  DSN d;
  std::string cred = dsn.substr(0, at);
  size_t colon = cred.find(':');
  d.user = cred.substr(0, colon);
  if (colon != std::string::npos) d.password = cred.substr(colon + 1);
  // The marker "@/tcp(" is six characters long, so this is the first character of the host.
  size_t open = at + 6;
  size_t close = dsn.find(')', open);
  if (close == std::string::npos) return Error("taos: invalid data source name: missing )");
  std::string addr = dsn.substr(open, close - open);
  size_t pc = addr.rfind(':');
  d.host = addr.substr(0, pc);
  if (d.host.size() >= 2 && d.host.front() == '[' && d.host.back() == ']') d.host = d.host.substr(1, d.host.size() - 2);
  // Without a colon the whole text is the host and the port keeps its default.
  if (pc != std::string::npos) {
    try {
      d.port = std::stoll(addr.substr(pc + 1));
    } catch (...) {
      return Error("taos: invalid data source name: bad port");
    }
  }
  // The slash is required, but the database name after it may be empty.
  if (dsn.compare(close + 1, 1, "/") != 0) return Error("taos: invalid data source name: missing /");
  d.db = dsn.substr(close + 2);
  return d;
}

Client::Client(DSN dsn, Options opts) : dsn_(std::move(dsn)), opts_(std::move(opts)) {}

void Client::SetMaxOpenConns(int64_t n) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    max_open_ = n;
  }
  // Several waiting requests may fit under the new limit, so all are woken to check it.
  cv_.notify_all();
}

std::string Client::URL() const {
  std::string h = dsn_.host.find(':') != std::string::npos ? "[" + dsn_.host + "]" : dsn_.host;
  // A port of 0 in the DSN selects http_port from the options.
  int64_t p = dsn_.port != 0 ? dsn_.port : opts_.http_port;
  std::string url = (opts_.proto.empty() ? "http" : opts_.proto) + "://" + h + ":" + std::to_string(p) + "/rest/sql";
  if (!dsn_.db.empty()) url += "/" + dsn_.db;
  return url;
}

Result<nlohmann::json> Client::Do(const Context* ctx, const std::string& sql) {
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_ || max_open_ <= 0 || running_ < max_open_; });
    if (closed_) return Error("sql: database is closed");
    ++running_;
  }
  CURL* h = curl_easy_init();
  std::string body;
  long status = 0;
  // Stays in place when no handle could be created, so that case ends in the curl error return
  // below.
  CURLcode rc = CURLE_FAILED_INIT;
  if (h) {
    std::string url = URL();
    curl_slist* headers = nullptr;
    std::string auth;
    // A token replaces user name and password; Basic authentication is set up just without one.
    if (!opts_.token.empty()) {
      auth = "Authorization: Taosd " + opts_.token;
      headers = curl_slist_append(headers, auth.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_USERNAME, dsn_.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, dsn_.password.c_str());
    }
    headers = curl_slist_append(headers, "Content-Type: text/plain");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying, so sql must stay alive until the transfer ends.
    // The header list likewise is freed after it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, sql.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sql.size()));
    // Keeps libcurl from using signals, which do not mix with threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The asterisk turns proxies off for every host, including those set in the environment.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (ctx) {
      // Progress reporting is off by default, and without this the cancel callback would never
      // run.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, ctx);
    }
    rc = curl_easy_perform(h);
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Done before any of the returns below, so a failed request gives its place back too.
    --running_;
  }
  cv_.notify_one();
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("context canceled");
  if (rc != CURLE_OK) return Error(std::string("taos: ") + curl_easy_strerror(rc));
  // With exceptions off, bad JSON yields a discarded value. It is not an object, so the next line
  // reports the HTTP status and the raw body.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return Error("taos: HTTP status " + std::to_string(status) + ": " + body);
  int64_t code = j.value("code", int64_t{0});
  // Either a non-zero code or the status "error" marks a failure. The code is shown in hex: 866
  // becomes [0x362].
  if (code != 0 || j.value("status", std::string("succ")) == "error") {
    return Error("taos: [0x" + [&] {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(code));
      return std::string(buf);
    }() + "] " + j.value("desc", std::string("unknown error")));
  }
  return j;
}

Result<Rows> Client::Query(const Context* ctx, const std::string& query, const std::vector<Arg>& args) {
  auto sql = Interpolate(query, args);
  if (!sql) return sql.error();
  auto j = Do(ctx, *sql);
  if (!j) return j.error();
  Rows rows;
  // An answer without column_meta leaves the columns empty, and then a non-empty data row is
  // rejected as malformed.
  if (j->contains("column_meta") && (*j)["column_meta"].is_array()) {
    for (const auto& c : (*j)["column_meta"]) {
      if (!c.is_array() || c.size() < 2 || !c[0].is_string()) return Error("taos: malformed column_meta");
      rows.columns.push_back(c[0].get<std::string>());
      // A type given as a string is kept as it is; any other JSON value, such as a number, is
      // stored as its text.
      rows.types.push_back(c[1].is_string() ? c[1].get<std::string>() : c[1].dump());
    }
  }
  if (j->contains("data") && (*j)["data"].is_array()) {
    for (const auto& r : (*j)["data"]) {
      if (!r.is_array() || r.size() != rows.columns.size()) return Error("taos: malformed row");
      rows.data.emplace_back(r.begin(), r.end());
    }
  }
  return rows;
}

Result<ExecResult> Client::Exec(const Context* ctx, const std::string& query, const std::vector<Arg>& args) {
  auto rows = Query(ctx, query, args);
  if (!rows) return rows.error();
  ExecResult r;
  // The server reports a write as a table with one column and one row. Query has checked the row
  // width, so data[0][0] exists; any other shape leaves the result at its defaults.
  if (rows->columns.size() == 1 && rows->columns[0] == "affected_rows" && rows->data.size() == 1 &&
      rows->data[0][0].is_number_integer()) {
    r.rows_affected = rows->data[0][0].get<int64_t>();
  }
  return r;
}

Error Client::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Requests already running finish; waiting and later ones fail. Calling this again is
    // harmless.
    closed_ = true;
  }
  cv_.notify_all();
  return {};
}

}  // namespace svc::db::taos::rest
