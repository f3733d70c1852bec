// The router and the connection handling on Boost.Beast.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>

#include "service/http/http.h"

namespace svc::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Error texts of system calls in the usual lower-case form
// ("address already in use").
std::string SysText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Matches a path against route segments; returns a score (higher is more
// specific) or -1. Static segments beat parameters, parameters beat "*".
int Match(const std::vector<std::string>& route, bool trailing_slash, const std::string& path,
          std::vector<std::pair<std::string, std::string>>* params) {
  // Walk the path segment by segment, keeping the raw rest for "*".
  size_t pos = 0;
  int score = 0;
  for (size_t k = 0; k < route.size(); ++k) {
    const std::string& seg = route[k];
    if (seg == "*") {
      // "*" takes the rest of the path after the slash, possibly empty.
      std::string rest = pos < path.size() ? path.substr(pos + (path[pos] == '/' ? 1 : 0)) : std::string();
      if (params) params->emplace_back("*", rest);
      return score;
    }
    if (pos >= path.size() || path[pos] != '/') return -1;
    size_t start = pos + 1;
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (!seg.empty() && seg[0] == ':') {
      if (part.empty()) return -1;
      if (params) params->emplace_back(seg.substr(1), std::string(part));
      score += 2;
    } else {
      if (part != seg) return -1;
      score += 3;
    }
    pos = end;
  }
  // "/a" and "/a/" are different routes.
  bool slash_left = pos + 1 == path.size() && path[pos] == '/';
  if (trailing_slash ? slash_left : pos == path.size()) return score + 1;
  if (route.empty() && path == "/") return score + 1;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- routing

void Group::Use(MiddlewareFunc m) { middleware_.push_back(std::move(m)); }

void Group::Add(const std::string& method, const std::string& path, HandlerFunc h) {
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  server_->AddRoute(method, prefix_ + path, std::move(h));
}

void Server::Use(MiddlewareFunc m) { middleware_.push_back(std::move(m)); }
void Server::SetErrorHandler(ErrorHandler h) { error_handler_ = std::move(h); }

void Server::Add(const std::string& method, const std::string& path, HandlerFunc h) {
  AddRoute(method, path, std::move(h));
}

void Server::AddRoute(const std::string& method, const std::string& path, HandlerFunc h) {
  Route r;
  r.method = method;
  r.segments = SplitPath(path);
  r.trailing_slash = path.size() > 1 && path.back() == '/';
  r.handler = std::move(h);
  // A later route with the same method and path replaces the earlier one.
  for (auto& old : routes_) {
    if (old.method == r.method && old.segments == r.segments && old.trailing_slash == r.trailing_slash) {
      old = std::move(r);
      return;
    }
  }
  routes_.push_back(std::move(r));
}

Group& Server::NewGroup(const std::string& prefix) {
  groups_.push_back(std::unique_ptr<Group>(new Group(this, prefix)));
  return *groups_.back();
}

HandlerFunc Server::Find(const std::string& method, const std::string& path, Context& c) {
  const Route* best = nullptr;
  int best_score = -1;
  bool path_matched = false;
  for (const auto& r : routes_) {
    int s = Match(r.segments, r.trailing_slash, path, nullptr);
    if (s < 0) continue;
    path_matched = true;
    if (r.method != method) continue;
    if (s > best_score) {
      best_score = s;
      best = &r;
    }
  }
  if (best) {
    std::vector<std::pair<std::string, std::string>> params;
    Match(best->segments, best->trailing_slash, path, &params);
    for (auto& [k, v] : params) c.SetParam(std::move(k), std::move(v));
    return best->handler;
  }
  if (path_matched) {
    return [](Context&) -> Err { return MakeFrameworkError(405, "Method Not Allowed"); };
  }
  return [](Context&) -> Err { return MakeFrameworkError(404, "Not Found"); };
}

void Server::Dispatch(Context& c) {
  HandlerFunc h = Find(c.request().method, c.request().path, c);
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  Err e;
  try {
    e = h(c);
  } catch (const std::exception& ex) {
    e = MakeError(ex.what());
  } catch (...) {
    e = MakeError("unknown failure");
  }
  if (e) HandleError(e, c);
}

void Server::HandleError(const Err& e, Context& c) {
  try {
    if (error_handler_) {
      error_handler_(e, c);
    } else {
      DefaultErrorHandler(e, c);
    }
  } catch (...) {
    // The error handler itself failed; answer plainly.
    if (!c.response().committed) c.String(500, "Internal Server Error");
  }
}

// ------------------------------------------------------------ connections

namespace {
class Session;
}

struct Server::Impl {
  explicit Impl(const ServerOptions& o)
      : opts(o), handlers(static_cast<size_t>(std::max(1, o.handler_threads))) {}

  ServerOptions opts;
  asio::io_context io;
  asio::thread_pool handlers;
  std::unique_ptr<tcp::acceptor> acceptor;
  asio::steady_timer backoff_timer{io};           // the accept back-off; loop thread only
  std::chrono::milliseconds backoff{0};           // loop thread only
  std::mutex mu;                                  // guards sessions, idle, next_idle, closed
  std::set<std::shared_ptr<void>> sessions;
  // Connections waiting for the first byte of a request, oldest first: at
  // the cap the oldest of them makes room for a new connection.
  std::map<uint64_t, std::weak_ptr<Session>> idle;
  uint64_t next_idle = 0;
  bool closed = false;
  bool serving = false;
  std::atomic<size_t> open{0};
};

namespace {

// One connection: reads requests one at a time, runs each on the handler
// pool, writes the answer, and keeps the connection while both sides want.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server* server, Server::Impl* impl, tcp::socket sock)
      : server_(server), impl_(impl), stream_(std::move(sock)) {}

  void Start() {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    ReadHeader();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Closes the connection from any thread (it is waiting for a request).
  void Evict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  // The read time-out runs from the accept for the first request and from
  // the first byte of each later one, and covers the whole request: it is
  // set once and never pushed back while the request trickles in. A kept
  // connection waits for that first byte at most the idle time-out.
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(impl_->opts.header_limit));
    parser_->body_limit(impl_->opts.body_limit);
    const std::chrono::seconds read_timeout(impl_->opts.read_timeout_seconds);
    if (buffer_.size() > 0) {
      stream_.expires_after(read_timeout);
      return ReadRequestHeader();
    }
    stream_.expires_after(served_ ? std::chrono::seconds(impl_->opts.idle_timeout_seconds) : read_timeout);
    SetIdle(true);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this(), read_timeout](beast::error_code ec, size_t n) {
                              self->SetIdle(false);
                              if (ec) return self->OnReadError(ec);
                              self->buffer_.commit(n);
                              if (self->served_) self->stream_.expires_after(read_timeout);
                              self->ReadRequestHeader();
                            });
  }

  void ReadRequestHeader() {
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return Refuse(431);
    if (ec == bhttp::error::body_limit) return Refuse(413);
    if (&ec.category() == &bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
      return Refuse(400);
    }
    Finish();
  }

  // Answers a request that could not be read and closes the connection.
  // The answer comes from the error handler, in the same form as every
  // other error of the server; the middleware and routes are not run.
  void Refuse(int code) {
    Request req;
    if (parser_ && parser_->is_header_done()) {
      req.method = std::string(parser_->get().method_string());
      req.target = std::string(parser_->get().target());
    }
    req.remote = remote_;
    Context c(std::move(req));
    server_->HandleError(MakeFrameworkError(code, std::string(StatusText(code))), c);
    Response& r = c.response();
    if (!r.committed) c.String(code, std::to_string(code) + " " + std::string(StatusText(code)));
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(r.status), 11);
    for (const auto& [k, v] : r.headers) res->insert(k, v);
    res->set(bhttp::field::connection, "close");
    res->body() = std::move(r.body);
    res->prepare_payload();
    stream_.expires_after(std::chrono::seconds(5));
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) { self->Finish(); });
  }

  void OnBody(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    stream_.expires_never();
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    if (!UnescapePath(raw_path, req.path)) return Refuse(400);
    for (const auto& f : msg) req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remote = remote_;
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    auto ctx = std::make_shared<Context>(std::move(req));
    asio::post(impl_->handlers, [self = shared_from_this(), ctx] {
      self->server_->Dispatch(*ctx);
      asio::post(self->stream_.get_executor(), [self, ctx] { self->Write(*ctx); });
    });
  }

  void Write(Context& c) {
    Response& r = c.response();
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(r.status), version_);
    for (const auto& [k, v] : r.headers) res->insert(k, v);
    res->keep_alive(keep_alive_);
    size_t len = r.body.size();
    if (!head_) res->body() = std::move(r.body);
    res->content_length(len);
    stream_.expires_after(std::chrono::seconds(impl_->opts.read_timeout_seconds));
    auto on_write = [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !self->keep_alive_) return self->Finish();
      self->served_ = true;
      self->ReadHeader();
    };
    if (head_) {
      // The header announces the length of the body a GET would get; no
      // body follows.
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
      bhttp::async_write_header(stream_, *sr, [sr, on_write](beast::error_code ec, size_t n) { on_write(ec, n); });
    } else {
      bhttp::async_write(stream_, *res, on_write);
    }
  }

  void Finish() {
    Close();
    std::shared_ptr<void> me = shared_from_this();
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (idle_key_) impl_->idle.erase(*idle_key_);
    idle_key_.reset();
    if (impl_->sessions.erase(me)) impl_->open.fetch_sub(1);
  }

  void SetIdle(bool on) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (idle_key_) impl_->idle.erase(*idle_key_);
    idle_key_.reset();
    if (on) {
      idle_key_ = impl_->next_idle++;
      impl_->idle.emplace(*idle_key_, weak_from_this());
    }
  }

  static constexpr size_t kFirstRead = 4096;

  Server* server_;
  Server::Impl* impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  bool keep_alive_ = false;
  bool served_ = false;  // a request was answered on this connection
  bool head_ = false;
  unsigned version_ = 11;
  std::optional<uint64_t> idle_key_;  // in impl_->idle while waiting for a request (under impl_->mu)
};

void Accept(Server* server, Server::Impl* impl);

// Accepting again at once after the process ran out of descriptors would
// fail again at once, spinning a core; wait a little longer each time
// instead (10 ms doubling to 1 s), until an accept succeeds.
void AcceptLater(Server* server, Server::Impl* impl) {
  impl->backoff = impl->backoff.count() == 0 ? std::chrono::milliseconds(10)
                                             : std::min(impl->backoff * 2, std::chrono::milliseconds(1000));
  impl->backoff_timer.expires_after(impl->backoff);
  impl->backoff_timer.async_wait([server, impl](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (impl->acceptor && impl->acceptor->is_open()) Accept(server, impl);
  });
}

void Accept(Server* server, Server::Impl* impl) {
  impl->acceptor->async_accept([server, impl](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors || ec == beast::error_code(ENFILE, boost::system::system_category()) || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      if (impl->acceptor && impl->acceptor->is_open()) AcceptLater(server, impl);
      return;
    }
    if (!ec) {
      impl->backoff = std::chrono::milliseconds(0);
      std::shared_ptr<Session> evict;
      bool full = impl->open.load() >= impl->opts.max_connections;
      if (full) {
        // At the cap the connection that has waited longest for a request
        // makes room, so idle connections cannot lock everyone else out; a
        // new one is refused only while every connection is busy.
        std::lock_guard<std::mutex> lk(impl->mu);
        while (!impl->idle.empty() && !evict) {
          evict = impl->idle.begin()->second.lock();
          impl->idle.erase(impl->idle.begin());
        }
      }
      if (full && !evict) {
        // Over the cap: close at once, before reading anything.
        beast::error_code ignored;
        sock.close(ignored);
      } else {
        if (evict) evict->Evict();
        auto s = std::make_shared<Session>(server, impl, std::move(sock));
        {
          std::lock_guard<std::mutex> lk(impl->mu);
          if (impl->closed) return;
          impl->sessions.insert(s);
          impl->open.fetch_add(1);
        }
        s->Start();
      }
    }
    // Keep accepting after any other failed accept (a peer that reset the
    // connection before it was accepted).
    if (impl->acceptor && impl->acceptor->is_open()) Accept(server, impl);
  });
}

}  // namespace

Server::Server(ServerOptions opts) : opts_(opts), impl_(std::make_unique<Impl>(opts)) {}

Server::~Server() {
  Close();
  impl_->handlers.join();
}

Error Server::Listen(const std::string& address) {
  // "host:port", "[v6]:port" or ":port"; an empty host is every interface.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::resolver resolver(impl_->io);
  tcp::endpoint ep;
  if (host.empty()) {
    int p = 0;
    try {
      p = std::stoi(port);
    } catch (...) {
      return Error("listen tcp " + address + ": invalid port");
    }
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  } else {
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return Error("listen tcp " + address + ": " + SysText(ec));
    ep = *results.begin();
  }
  auto acc = std::make_unique<tcp::acceptor>(impl_->io);
  acc->open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acc->open(ep.protocol(), ec);
  }
  if (ec) return Error("listen tcp " + address + ": " + SysText(ec));
  if (host.empty() && ep.protocol() == tcp::v6()) acc->set_option(asio::ip::v6_only(false), ec);
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return Error("listen tcp " + address + ": bind: " + SysText(ec));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + address + ": listen: " + SysText(ec));
  impl_->acceptor = std::move(acc);
  return {};
}

int Server::BoundPort() const {
  if (!impl_->acceptor) return 0;
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Error Server::Serve() {
  if (!impl_->acceptor) return Error("http: Server not listening");
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->closed) return {};
    impl_->serving = true;
  }
  Accept(this, impl_.get());
  auto work = asio::make_work_guard(impl_->io);
  std::vector<std::thread> extra;
  for (int i = 1; i < opts_.io_threads; ++i) {
    extra.emplace_back([this] { impl_->io.run(); });
  }
  impl_->io.run();
  for (auto& t : extra) t.join();
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->serving = false;
  return {};
}

Error Server::Close() {
  std::set<std::shared_ptr<void>> sessions;
  bool serving;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
    sessions.swap(impl_->sessions);
    impl_->open.store(0);
    serving = impl_->serving;
  }
  auto close_all = [this, sessions] {
    beast::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
    impl_->backoff_timer.cancel();
    for (const auto& s : sessions) static_cast<Session*>(s.get())->Close();
  };
  if (serving) {
    // The loop owns the sockets: close them on it, then end the loop.
    asio::post(impl_->io, [this, close_all] {
      close_all();
      impl_->io.stop();
    });
  } else {
    close_all();
  }
  return {};
}

size_t Server::Connections() const { return impl_->open.load(); }

}  // namespace svc::http
