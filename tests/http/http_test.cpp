#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "service/app/app.h"
#include "service/http/http.h"
#include "service/restful_api/restful_api.h"
#include "tests/support/support.h"

namespace h = svc::http;
using svc::restful_api::HTTPErrorHandler;
using svc::restful_api::NewHTTPError;

namespace {

h::Context Req(const std::string& method, const std::string& target, const std::string& accept_encoding = "") {
  h::Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  if (!accept_encoding.empty()) r.headers.emplace("Accept-Encoding", accept_encoding);
  return h::Context(std::move(r));
}

// A server wired like the service's: CORS, recovery, the error handler, a
// compressed group with a few routes.
struct Fixture {
  h::Server server;
  Fixture() {
    server.Use(svc::app::CORS());
    server.Use(svc::app::Recover());
    server.SetErrorHandler(HTTPErrorHandler);
    auto& g = server.NewGroup("/gateway/mqttclient");
    g.GET("/swagger/*", [](h::Context& c) { return c.String(200, "doc:" + c.Param("*")); });
    g.Use(h::Gzip(5));
    g.PUT("/reload", [](h::Context& c) { return c.JSON(200, "{\"message\":\"重启成功\"}"); });
    g.POST("/conflict", [](h::Context&) { return NewHTTPError(409, "", "x"); });
    g.POST("/keyed", [](h::Context&) { return NewHTTPError(400, "json", "解析传入的参数失败:bad"); });
    g.POST("/plain", [](h::Context&) { return h::MakeError("boom"); });
    g.POST("/throws", [](h::Context&) -> h::Err { throw std::runtime_error("handler blew up"); });
    g.POST("/written", [](h::Context& c) {
      c.JSON(200, "{\"ok\":true}");
      return NewHTTPError(500, "", "late");
    });
    g.Add("HEAD", "/fails", [](h::Context&) { return NewHTTPError(400, "", "bad"); });
    g.GET("/items/:id", [](h::Context& c) { return c.String(200, "item " + c.Param("id")); });
  }
  h::Context Run(const std::string& method, const std::string& target, const std::string& ae = "") {
    auto c = Req(method, target, ae);
    server.Dispatch(c);
    return c;
  }
};

}  // namespace

TEST(ErrorHandler, KindsOfErrors) {
  Fixture f;
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/gateway/mqttclient/conflict", 409, "{\"_other\":\"x\"}\n"},
      {"POST", "/gateway/mqttclient/keyed", 400, "{\"json\":\"解析传入的参数失败:bad\"}\n"},
      {"POST", "/gateway/mqttclient/plain", 400, "{\"_other\":\"Bad Request\"}\n"},
      {"POST", "/gateway/mqttclient/throws", 400, "{\"_other\":\"Bad Request\"}\n"},
      {"GET", "/gateway/mqttclient/other", 404, "{\"_other\":\"Not Found\"}\n"},
      {"GET", "/elsewhere", 404, "{\"_other\":\"Not Found\"}\n"},
      {"GET", "/gateway/mqttclient/reload", 405, "{\"_other\":\"Method Not Allowed\"}\n"},
      {"POST", "/gateway/mqttclient/written", 200, "{\"ok\":true}\n"},
      {"HEAD", "/gateway/mqttclient/fails", 400, ""},
      {"GET", "/gateway/mqttclient/items/42", 200, "item 42"},
      {"GET", "/gateway/mqttclient/swagger/index.html", 200, "doc:index.html"},
  };
  for (const auto& c : cases) {
    auto ctx = f.Run(c.method, c.target);
    EXPECT_EQ(ctx.response().status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(ctx.response().body, c.body) << c.method << " " << c.target;
    if (!c.body.empty() && c.body[0] == '{') {
      EXPECT_EQ(ctx.response().Header("Content-Type"), "application/json; charset=UTF-8");
    }
  }
}

TEST(Middleware, PreflightAnsweredWithoutRouting) {
  Fixture f;
  auto c = f.Run("OPTIONS", "/no/such/route");
  EXPECT_EQ(c.response().status, 204);
  EXPECT_EQ(c.response().body, "");
  EXPECT_EQ(c.response().Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(c.response().Header("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(c.response().Header("Access-Control-Allow-Headers"), "Authorization,Origin,Content-Type,Accept");
  EXPECT_EQ(c.response().headers.count("Vary"), 3u);
  auto g = f.Run("PUT", "/gateway/mqttclient/reload");
  EXPECT_EQ(g.response().Header("Access-Control-Expose-Headers"), "count,token");
  EXPECT_EQ(g.response().Header("Access-Control-Allow-Origin"), "*");
}

TEST(Middleware, GzipOnGroupRoutesNotOnErrorsOrEarlierRoutes) {
  Fixture f;
  auto ok = f.Run("PUT", "/gateway/mqttclient/reload", "gzip, deflate");
  EXPECT_EQ(ok.response().Header("Content-Encoding"), "gzip");
  EXPECT_EQ(h::GzipDecompress(ok.response().body), "{\"message\":\"重启成功\"}\n");
  bool vary = false;
  for (auto [it, end] = ok.response().headers.equal_range("Vary"); it != end; ++it) vary |= it->second == "Accept-Encoding";
  EXPECT_TRUE(vary);

  auto err = f.Run("POST", "/gateway/mqttclient/conflict", "gzip");
  EXPECT_EQ(err.response().Header("Content-Encoding"), "");
  EXPECT_EQ(err.response().body, "{\"_other\":\"x\"}\n");

  auto doc = f.Run("GET", "/gateway/mqttclient/swagger/index.html", "gzip");
  EXPECT_EQ(doc.response().Header("Content-Encoding"), "");

  auto plain = f.Run("PUT", "/gateway/mqttclient/reload");
  EXPECT_EQ(plain.response().Header("Content-Encoding"), "");
}

TEST(Json, PrettyAndEscaping) {
  EXPECT_EQ(h::IndentJSON("{\"a\":[1,{\"b\":\"x,y:{}\"}],\"c\":{},\"d\":[]}"),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,y:{}\"\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
  std::string out;
  h::AppendJSONString(out, "<a href=\"x\">&\n\x01\xff é");
  EXPECT_EQ(out, "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\n\\u0001\\ufffd é\"");
  Fixture f;
  auto c = f.Run("PUT", "/gateway/mqttclient/reload?pretty");
  EXPECT_EQ(c.response().body, "{\n  \"message\": \"重启成功\"\n}\n");
}

TEST(Json, QueryDecoding) {
  auto q = h::ParseQuery("a=1&b=x+y&c=%E4%B8%AD&a=2&flag");
  EXPECT_EQ(q.count("a"), 2u);
  EXPECT_EQ(q.find("b")->second, "x y");
  EXPECT_EQ(q.find("c")->second, "中");
  EXPECT_EQ(q.count("flag"), 1u);
}

// Over real sockets: keep-alive, HEAD, limits, malformed requests, and a
// slow client that does not hold up others.
class ServerSocket : public ::testing::Test {
 protected:
  ServerSocket() {
    opts_.header_limit = 4096;
    opts_.body_limit = 1024;
    opts_.read_timeout_seconds = 2;
    opts_.idle_timeout_seconds = 2;
  }
  void SetUp() override {
    server_ = std::make_unique<h::Server>(opts_);
    server_->SetErrorHandler(HTTPErrorHandler);
    server_->GET("/hello", [](h::Context& c) { return c.JSON(200, "{\"hello\":\"world\"}"); });
    server_->POST("/echo", [](h::Context& c) { return c.String(200, c.request().body); });
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    port_ = server_->BoundPort();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    server_->Close();
    thread_.join();
  }
  std::string Url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }

  // Sends raw bytes and reads until the peer closes or 3 s pass.
  std::string Raw(const std::string& bytes) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    asio::write(s, asio::buffer(bytes));
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    struct timeval tv{3, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (true) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  h::ServerOptions opts_;
  std::unique_ptr<h::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ServerSocket, AnswersAndLimits) {
  auto r = tw::test::Http("GET", Url("/hello"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"hello\":\"world\"}\n");

  auto head = tw::test::Http("HEAD", Url("/hello"));
  EXPECT_EQ(head.status, 405);  // only GET is routed

  auto small = tw::test::Http("POST", Url("/echo"), "ping");
  EXPECT_EQ(small.body, "ping");

  // The server's own refusals answer through the error handler, like any
  // other error: a one-entry JSON body, then the connection is closed.
  struct Refusal {
    std::string request, status, body;
  } refusals[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413 ", "{\"_other\":\"Request Entity Too Large\"}\n"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 ", "{\"_other\":\"Request Header Fields Too Large\"}\n"},
      {"BLAH\r\n\r\n", "HTTP/1.1 400 ", "{\"_other\":\"Bad Request\"}\n"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ", "{\"_other\":\"Bad Request\"}\n"},
  };
  for (const auto& r : refusals) {
    std::string out = Raw(r.request);
    SCOPED_TRACE(out);
    EXPECT_EQ(out.rfind(r.status, 0), 0u);
    EXPECT_NE(out.find("\r\nContent-Type: application/json; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos);
    size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(out.substr(end + 4), r.body);
  }

  // Two requests on one connection (keep-alive), then the peer closes.
  std::string two = Raw(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = two.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(two.find("HTTP/1.1 200", first + 1), std::string::npos);
}

TEST_F(ServerSocket, SlowClientIsCutAndOthersServed) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket slow(io);
  slow.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  asio::write(slow, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHo")));
  // Others are served while the slow one dawdles.
  EXPECT_EQ(tw::test::Http("GET", Url("/hello")).status, 200);
  // The slow one is closed after the read time-out.
  EXPECT_TRUE(tw::test::WaitFor([&] { return server_->Connections() == 0; }, std::chrono::seconds(6)));
  char b;
  boost::system::error_code ec;
  slow.read_some(asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec);
}

namespace {

namespace asio = boost::asio;

// A server with room for three connections, a short read time-out and a
// long idle time-out, as a flood meets it.
class FloodSocket : public ServerSocket {
 protected:
  FloodSocket() {
    opts_.max_connections = 3;
    opts_.read_timeout_seconds = 2;
    opts_.idle_timeout_seconds = 30;
  }

  // A connection that has had one request answered and is kept open.
  std::unique_ptr<asio::ip::tcp::socket> KeptConnection(asio::io_context& io) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    asio::write(*s, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")));
    ExpectHello(*s);
    return s;
  }

  // Reads the answer of GET /hello: a 200 with "world".
  static void ExpectHello(asio::ip::tcp::socket& s) {
    std::string got;
    char buf[1024];
    while (got.find("world") == std::string::npos) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  }
};

// At the cap a new connection takes the place of the one that has waited
// longest for a request; only while every connection is in the middle of a
// request is the new one closed at once. So idle connections held by a
// flood cannot lock a real request out.
TEST_F(FloodSocket, AtTheCapTheOldestIdleConnectionMakesRoom) {
  asio::io_context io;
  auto closed = [](asio::ip::tcp::socket& s) {
    struct timeval tv{5, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&b, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(KeptConnection(io));
  ASSERT_EQ(server_->Connections(), 3u);

  // A fourth is served; the oldest kept connection made room for it.
  EXPECT_EQ(tw::test::Http("GET", Url("/hello")).status, 200);
  EXPECT_TRUE(closed(*kept[0]));
  EXPECT_TRUE(tw::test::WaitFor([&] { return server_->Connections() <= 3; }, std::chrono::seconds(5)));

  // Three connections in the middle of a request: none is idle, so a new
  // one is closed without an answer.
  kept.clear();
  ASSERT_TRUE(tw::test::WaitFor([&] { return server_->Connections() == 0; }, std::chrono::seconds(5)));
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    busy.back()->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    asio::write(*busy.back(), asio::buffer(std::string("GET /hello HTTP/1.1\r\n")));
  }
  ASSERT_TRUE(tw::test::WaitFor([&] { return server_->Connections() == 3; }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // their first bytes are read
  asio::ip::tcp::socket extra(io);
  extra.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  EXPECT_TRUE(closed(extra));
  EXPECT_EQ(server_->Connections(), 3u);
  // The busy ones are untouched: each still gets its answer.
  for (auto& s : busy) {
    asio::write(*s, asio::buffer(std::string("Host: x\r\n\r\n")));
    ExpectHello(*s);
  }
}

TEST_F(FloodSocket, TricklingRequestIsCutAtTheReadTimeout) {
  // One byte every 100 ms never completes a request: the connection is cut
  // at the read time-out (2 s), long before the idle time-out (30 s), both
  // for a connection's first request and for a later one.
  for (bool after_a_request : {false, true}) {
    SCOPED_TRACE(after_a_request ? "later request" : "first request");
    asio::io_context io;
    std::unique_ptr<asio::ip::tcp::socket> s;
    if (after_a_request) {
      s = KeptConnection(io);
    } else {
      s = std::make_unique<asio::ip::tcp::socket>(io);
      s->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    }
    const std::string endless = "GET /hello HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (char c : endless) {
      if (::send(s->native_handle(), &c, 1, MSG_NOSIGNAL) != 1) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

}  // namespace

namespace {

// Fills every free descriptor of the process under a lowered soft limit
// and gives them back (and the limit) when it goes.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 32;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0) << strerror(errno);
    for (;;) {
      int fd = dup(0);
      if (fd < 0) {
        EXPECT_EQ(errno, EMFILE);
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~DescriptorsUsedUp() { Release(); }
  void Release() {
    for (int fd : fds_) close(fd);
    fds_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// With no descriptor left, the connections waiting in the backlog cannot
// be accepted: the acceptor backs off instead of spinning, the server keeps
// running, and the waiting connections are served once descriptors free up.
TEST_F(ServerSocket, OutOfDescriptorsBacksOffAndServesAgain) {
  constexpr int kClients = 3;
  int clients[kClients];
  for (int& c : clients) c = socket(AF_INET, SOCK_STREAM, 0);  // made while descriptors are left
  {
    DescriptorsUsedUp full;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int c : clients) ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);

    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("[emfile] process CPU while accept fails for want of descriptors: %.1f%% of a core\n",
                100.0 * cpu / wall);
    // A spinning acceptor uses the whole 2 s; backing off uses next to none.
    EXPECT_LT(cpu, 0.5);
    EXPECT_EQ(server_->Connections(), 0u);
  }
  // Descriptors are back: the waiting connections are accepted and served.
  const std::string req = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int c : clients) {
    ASSERT_EQ(::send(c, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    struct timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[1024];
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find("world"), std::string::npos);
    close(c);
  }
  EXPECT_EQ(tw::test::Http("GET", Url("/hello")).status, 200);
}
