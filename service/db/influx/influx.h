// InfluxDB 1.x: a client of the HTTP API (/ping, /query, /write with line
// protocol, basic credentials), a UDP line-protocol writer, and the
// process-wide handles opened at start-up when influx.enable is on.
// The handles' short names (`Client`, `UDPClient`, `Mod`) are the ones
// every service of the platform uses; they are always written with their
// namespace (influx::Client).
//
// Thread safety: both clients may be used by any number of threads; every
// HTTP request uses its own libcurl handle, and each UDP write is one
// sendto on a connected socket. Close refuses later calls with
// "influxdb: client is closed".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/tools/error.h"

namespace svc::db::influx {

// One point of line protocol.
struct Point {
  using Field = std::variant<double, int64_t, std::string, bool>;
  std::string measurement;
  std::map<std::string, std::string> tags;
  std::map<std::string, Field> fields;
  std::optional<int64_t> time_ns;  // none: the server's time
};

// The point as one line of line protocol (no line feed), with the
// protocol's escapes for measurement, tag and field names and values.
std::string Line(const Point& p);

struct HTTPConfig {
  std::string addr;  // http://host:port or https://host:port
  std::string username;
  std::string password;
  std::chrono::milliseconds timeout{0};  // 0: no time-out
};

class HTTPClient {
 public:
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;
  // Checks the address; does not contact the server.
  static Result<std::shared_ptr<HTTPClient>> New(HTTPConfig cfg);

  // GET /ping: the server's version.
  Result<std::string> Ping(std::chrono::milliseconds timeout) const;
  // POST /query: the JSON answer; a failed statement is an Error holding
  // the server's text.
  Result<nlohmann::json> Query(const std::string& command, const std::string& database,
                               const std::string& precision = "") const;
  // POST /write with line-protocol lines (one per line feed).
  Error Write(const std::string& database, const std::string& lines, const std::string& precision = "ns",
              const std::string& retention_policy = "") const;
  Error Close();
  const HTTPConfig& config() const { return cfg_; }

  explicit HTTPClient(HTTPConfig cfg) : cfg_(std::move(cfg)) {}

 private:
  HTTPConfig cfg_;
  std::atomic<bool> closed_{false};
};

struct UDPConfig {
  std::string addr;            // host:port, [v6]:port
  size_t payload_size = 512;   // most bytes per datagram
};

class UDPWriter {
 public:
  // Resolves the address and opens a connected UDP socket.
  static Result<std::shared_ptr<UDPWriter>> New(UDPConfig cfg);
  ~UDPWriter();
  UDPWriter(const UDPWriter&) = delete;
  UDPWriter& operator=(const UDPWriter&) = delete;

  // Sends the lines, as many whole lines per datagram as fit in the
  // payload size (a longer line goes alone).
  Error Write(const std::string& lines);
  Error Close();
  const UDPConfig& config() const { return cfg_; }

 private:
  UDPWriter(UDPConfig cfg, int fd) : cfg_(std::move(cfg)), fd_(fd) {}
  UDPConfig cfg_;
  int fd_;
  std::mutex mu_;  // guards fd_ against Close
};

// host:port with the host in square brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, int64_t port);

// Process-wide handles, written by Init and only read afterwards;
// UDPClient exists only in mode "udp".
extern std::shared_ptr<HTTPClient> Client;
extern std::shared_ptr<UDPWriter> UDPClient;
extern std::string Mod;

void Init();
void Close();

}  // namespace svc::db::influx
