// A stand-in of one platform REST service for the client tests: a real
// HTTP/1.1 server on loopback (port 0) that records every request and
// answers by a handler the test gives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace svc::api::testing {

// Runs a small HTTP server on its own thread and logs what clients send to it. A StandIn accepts a
// connection, reads one request into a Session, turns it into a Recorded, asks the test's handler
// for a Reply, adds the record to the Journal, and then answers, holds or closes the connection.
// Several StandIns may share one Journal, whose mutex orders their threads. The Journal must
// outlive them, since they keep a reference to it.
struct Recorded {
  std::string server;  // the stand-in's name
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // keys lower-cased
  std::string body;

  bool Has(const std::string& key) const { return headers.count(key) != 0; }
  // The key must be given in lower case. A missing header and an empty one both give "", so use
  // Has to tell them apart.
  std::string Header(const std::string& key) const {
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body = "{}";
  bool hang = false;   // never answer (until the stand-in stops)
  bool close = false;  // close the connection without answering
};

// Requests of every stand-in of one test, in arrival order.
class Journal {
 public:
  void Add(Recorded r) {
    std::lock_guard<std::mutex> lock(mu_);
    all_.push_back(std::move(r));
  }
  // Empties the journal under the same lock, so a second call returns just what arrived since the
  // first.
  std::vector<Recorded> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(all_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Recorded> all_;
};

class StandIn {
 public:
  using Handler = std::function<Reply(const Recorded&)>;

  StandIn(std::string name, Journal& journal, Handler handler, const char* ip = "127.0.0.1")
      : name_(std::move(name)), journal_(journal), handler_(std::move(handler)),
        ip_(ip), acceptor_(io_, {boost::asio::ip::make_address(ip), 0}) {
    // Port 0 lets the system choose, so the real port is read back here. Accept must come before
    // the thread starts, because run() returns at once when it has no work.
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandIn() {
    // The closing is posted so that held_ and the acceptor are touched on the server's thread. The
    // join then makes sure that no callback runs while the members are destroyed.
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& s : held_) s->close(ec);
      io_.stop();
    });
    thread_.join();
  }

  uint16_t port() const { return port_; }
  // host:port, with brackets around an IPv6 host.
  std::string address() const {
    return (ip_.find(':') != std::string::npos ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port_);
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Session {
    explicit Session(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::response<boost::beast::http::string_body> res;
  };

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      // Closing the acceptor ends the loop here, as no new accept is queued.
      if (ec) return;
      auto s = std::make_shared<Session>(std::move(socket));
      boost::beast::http::async_read(s->socket, s->buffer, s->req,
                                     [this, s](boost::system::error_code rec, size_t) { OnRequest(s, rec); });
      Accept();
    });
  }

  void OnRequest(const std::shared_ptr<Session>& s, boost::system::error_code ec) {
    if (ec) return;
    Recorded r;
    r.server = name_;
    r.method = std::string(s->req.method_string());
    r.target = std::string(s->req.target());
    for (const auto& f : s->req) {
      std::string key(f.name_string());
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A repeated header keeps its last value.
      r.headers[key] = std::string(f.value());
    }
    r.body = s->req.body();
    Reply reply = handler_(r);
    // Recorded before any answer is sent, so a client that has its reply can already find the
    // request in the journal.
    journal_.Add(std::move(r));
    if (reply.hang) {
      // The pointer shares ownership of the whole Session, which keeps the hung socket open after
      // this callback returns.
      held_.push_back(std::shared_ptr<tcp::socket>(s, &s->socket));
      return;
    }
    if (reply.close) {
      boost::system::error_code ignored;
      s->socket.close(ignored);
      return;
    }
    s->res.result(static_cast<unsigned>(reply.status));
    s->res.version(11);
    if (!reply.contentType.empty()) s->res.set(boost::beast::http::field::content_type, reply.contentType);
    s->res.body() = reply.body;
    // Each connection serves one request; no second read is started.
    s->res.keep_alive(false);
    // Sets Content-Length from the body, so it must follow the body's assignment.
    s->res.prepare_payload();
    // Capturing s keeps the response alive until the write has ended.
    boost::beast::http::async_write(s->socket, s->res, [s](boost::system::error_code, size_t) {
      boost::system::error_code ignored;
      s->socket.shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  std::string name_;
  Journal& journal_;
  Handler handler_;
  std::string ip_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::shared_ptr<tcp::socket>> held_;  // hung connections, touched on io_'s thread only
  std::thread thread_;
};

}  // namespace svc::api::testing
