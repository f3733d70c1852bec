// The HTTP server framework: routes by method and path, route groups with
// their own middleware, application-wide middleware, a request context with
// JSON answers, a settable error handler, gzip, CORS-friendly OPTIONS.
//
// Connections are served asynchronously on a small I/O pool (never a thread
// per connection); handlers run on a separate handler pool so a handler that
// waits (a broker connect, say) does not hold up other connections.
//
// Thread safety: routes and middleware are added before Serve; afterwards
// the router is read-only. A Context belongs to one request and is used by
// one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/tools/error.h"

namespace svc::http {

// The base of every error a handler, a middleware or the framework returns.
struct Failure {
  virtual ~Failure() = default;
  virtual std::string Text() const = 0;
};
using Err = std::shared_ptr<const Failure>;

// An error of the framework itself: no route (404 "Not Found"), method not
// allowed (405 "Method Not Allowed") and the like.
struct FrameworkError : Failure {
  FrameworkError(int c, std::string m) : code(c), message(std::move(m)) {}
  std::string Text() const override { return "code=" + std::to_string(code) + ", message=" + message; }
  int code;
  std::string message;
};

// Any other error, by its text.
struct TextError : Failure {
  explicit TextError(std::string t) : text(std::move(t)) {}
  std::string Text() const override { return text; }
  std::string text;
};

Err MakeFrameworkError(int code, std::string message);
Err MakeError(std::string text);

// Standard reason phrase of a status code ("Not Found").
std::string_view StatusText(int code);

// Header names compare without regard to letter case.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;

struct Request {
  std::string method;   // "GET"
  std::string target;   // path and query as received
  std::string path;     // decoded path, without the query
  std::string query;    // raw query text, without '?'
  Headers headers;
  std::string body;
  std::string remote;   // peer address
  std::string Header(std::string_view name) const;  // first value or ""
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool committed = false;  // an answer was written by a handler
  void SetHeader(const std::string& name, const std::string& value);
  void AddHeader(const std::string& name, const std::string& value);
  void DelHeader(const std::string& name);
  std::string Header(std::string_view name) const;
};

class Context {
 public:
  explicit Context(Request req) : req_(std::move(req)) {}

  Request& request() { return req_; }
  const Request& request() const { return req_; }
  Response& response() { return res_; }

  // Path parameter: ":name" segments and "*" for the wildcard tail.
  std::string Param(std::string_view name) const;
  void SetParam(std::string name, std::string value) { params_.emplace_back(std::move(name), std::move(value)); }
  // Query parameters (form-decoded); QueryParam gives the first value.
  const std::multimap<std::string, std::string>& QueryParams() const;
  std::string QueryParam(std::string_view name) const;
  bool HasQueryParam(std::string_view name) const;

  // Answers. JSON takes the compact JSON text of the value and writes it
  // with content type "application/json; charset=UTF-8" and a trailing line
  // feed; with the query parameter "pretty" it is indented by two blanks.
  Err JSON(int code, std::string_view compact_json);
  Err String(int code, std::string_view text);
  Err Blob(int code, std::string_view content_type, std::string_view data);
  Err NoContent(int code);

  // Values middleware hands to handlers (e.g. the authenticated user).
  void Set(const std::string& key, std::string value) { values_[key] = std::move(value); }
  std::string Get(const std::string& key) const;

 private:
  Request req_;
  Response res_;
  std::vector<std::pair<std::string, std::string>> params_;
  mutable bool query_parsed_ = false;
  mutable std::multimap<std::string, std::string> query_;
  std::map<std::string, std::string> values_;
};

using HandlerFunc = std::function<Err(Context&)>;
using MiddlewareFunc = std::function<HandlerFunc(HandlerFunc next)>;
using ErrorHandler = std::function<void(const Err&, Context&)>;

// Writes a JSON text indented by two blanks, the way the answers' "pretty"
// form looks. The input must be compact, valid JSON.
std::string IndentJSON(std::string_view compact);
// Appends s as a JSON string in the service's encoding: <, > and & as
// \u003c, \u003e, \u0026; control characters escaped; invalid UTF-8 as
// \ufffd.
void AppendJSONString(std::string& out, std::string_view s);
// Percent-decoding of a path ("%20" -> " "); false on a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);
// Form decoding of a query text into its pairs.
std::multimap<std::string, std::string> ParseQuery(std::string_view query);

class Server;

// A set of routes sharing a prefix and a middleware list.
class Group {
 public:
  // Middleware applies to the routes added after this call.
  void Use(MiddlewareFunc m);
  void Add(const std::string& method, const std::string& path, HandlerFunc h);
  void GET(const std::string& path, HandlerFunc h) { Add("GET", path, std::move(h)); }
  void PUT(const std::string& path, HandlerFunc h) { Add("PUT", path, std::move(h)); }
  void POST(const std::string& path, HandlerFunc h) { Add("POST", path, std::move(h)); }
  void DELETE(const std::string& path, HandlerFunc h) { Add("DELETE", path, std::move(h)); }
  const std::string& prefix() const { return prefix_; }

 private:
  friend class Server;
  Group(Server* s, std::string prefix) : server_(s), prefix_(std::move(prefix)) {}
  Server* server_;
  std::string prefix_;
  std::vector<MiddlewareFunc> middleware_;
};

// Limits and time-outs of the server; the defaults suit a small API.
struct ServerOptions {
  size_t header_limit = 16 * 1024;          // bytes; more gives 431
  size_t body_limit = 4 * 1024 * 1024;      // bytes; more gives 413
  // A request must arrive whole in this time, counted from the accept for a
  // connection's first request and from its first byte for later ones,
  // however slowly it trickles in.
  int read_timeout_seconds = 30;
  int idle_timeout_seconds = 120;           // keep-alive connections idle this long are closed
  // Open connections at most: one more is closed as soon as it is accepted,
  // so a flood of connections cannot use up the process's descriptors.
  size_t max_connections = 1024;
  int io_threads = 1;
  int handler_threads = 8;
};

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Application-wide middleware, in the order each request passes it. It
  // wraps every request, also those that match no route.
  void Use(MiddlewareFunc m);
  void SetErrorHandler(ErrorHandler h);
  const ErrorHandler& error_handler() const { return error_handler_; }

  void Add(const std::string& method, const std::string& path, HandlerFunc h);
  void GET(const std::string& path, HandlerFunc h) { Add("GET", path, std::move(h)); }
  void PUT(const std::string& path, HandlerFunc h) { Add("PUT", path, std::move(h)); }
  void POST(const std::string& path, HandlerFunc h) { Add("POST", path, std::move(h)); }
  // Creates a group; groups live as long as the server.
  Group& NewGroup(const std::string& prefix);

  // Binds and listens on address ("host:port", "[v6]:port", ":port").
  Error Listen(const std::string& address);
  // Port actually bound (after Listen; useful with port 0).
  int BoundPort() const;
  // Serves until Close. Returns an empty error after Close, or the failure.
  Error Serve();
  // Closes the listener and every connection at once.
  Error Close();

  // Runs one request through middleware, router and error handler. Used
  // by the connection code and by tests without sockets.
  void Dispatch(Context& c);
  // Answers an error through the error handler (the default one when none
  // is set); also used for the requests the connection code refuses.
  void HandleError(const Err& e, Context& c);

  // Number of open connections (for tests and benchmarks).
  size_t Connections() const;

  struct Impl;  // connection handling; defined in server.cpp

 private:
  friend class Group;
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "name", ":param", "*"
    bool trailing_slash = false;        // "/a/" is not "/a"
    HandlerFunc handler;                // with group middleware applied
  };
  void AddRoute(const std::string& method, const std::string& path, HandlerFunc h);
  HandlerFunc Find(const std::string& method, const std::string& path, Context& c);

  ServerOptions opts_;
  std::vector<MiddlewareFunc> middleware_;
  ErrorHandler error_handler_;
  std::vector<Route> routes_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::unique_ptr<Impl> impl_;
};

// A default error handler in the framework's own form: {"message":"..."}.
void DefaultErrorHandler(const Err& err, Context& c);

// gzip compression of the answers of the routes it wraps, at the given
// level. Adds "Vary: Accept-Encoding"; compresses only when the request
// accepts gzip and the handler wrote a body. Error answers written later by
// the error handler stay uncompressed.
MiddlewareFunc Gzip(int level);

// gzip of a buffer (for tests and the middleware).
std::string GzipCompress(std::string_view data, int level);
std::string GzipDecompress(std::string_view data);

}  // namespace svc::http
