/*
 * Sends queries and line protocol to an InfluxDB server over HTTP or UDP. Init reads the
 * configuration and fills the process-wide handles. Calls on HTTPClient go through Request, which
 * runs one libcurl transfer and hands back status, body and version; UDPWriter sends on a
 * connected socket. Callers build lines with Line and join them with line feeds before a Write.
 * After Close both clients answer with the same error, HTTP through an atomic flag and UDP through
 * a descriptor of -1 guarded by a mutex.
 */
#include "service/db/influx/influx.h"

#include <curl/curl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "service/config/config.h"
#include "service/logger/logger.h"

namespace svc::db::influx {

std::shared_ptr<HTTPClient> Client;
std::shared_ptr<UDPWriter> UDPClient;
std::string Mod;

namespace {

const char* const kClosed = "influxdb: client is closed";

void Escape(std::string& out, const std::string& s, const char* special) {
  for (char c : s) {
    if (std::strchr(special, c)) out += '\\';
    out += c;
  }
}

struct Response {
  long status = 0;
  std::string body;
  std::string version;  // X-Influxdb-Version
};

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// libcurl calls this once per header line, line end included, and the name is matched without
// regard to case. For "X-Influxdb-Version: 1.8.10\r\n" the rest is " 1.8.10\r\n", a is 1, b is 6,
// and the six characters between are kept.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  std::string line(p, size * n);
  static const char kName[] = "x-influxdb-version:";
  if (line.size() > sizeof kName - 1 && strncasecmp(line.c_str(), kName, sizeof kName - 1) == 0) {
    std::string v = line.substr(sizeof kName - 1);
    size_t a = v.find_first_not_of(" \t");
    size_t b = v.find_last_not_of(" \t\r\n");
    *static_cast<std::string*>(ud) = a == std::string::npos ? "" : v.substr(a, b - a + 1);
  }
  return size * n;
}

std::string UrlEscape(CURL* h, const std::string& s) {
  char* e = curl_easy_escape(h, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  // The escaped text is allocated by libcurl and must go back through curl_free, which accepts
  // null.
  curl_free(e);
  return out;
}

// One request on a handle of its own; params are URL-encoded into the
// query string.
Result<Response> Request(const HTTPConfig& cfg, const char* method, const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& params, const std::string& body,
                         std::chrono::milliseconds timeout) {
  // Owned by hand: a return added between here and the cleanup below would leak the handle and the
  // header list.
  CURL* h = curl_easy_init();
  if (!h) return Error("influxdb: cannot create an HTTP handle");
  std::string url = cfg.addr + path;
  // Changes to '&' only after a parameter is written, so skipped empty ones leave no gap: q "SHOW
  // DATABASES", an empty db and epoch "ns" give "?q=SHOW%20DATABASES&epoch=ns".
  char sep = '?';
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    url += sep + k + "=" + UrlEscape(h, v);
    sep = '&';
  }
  Response r;
  curl_slist* headers = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The star turns proxies off for all hosts, including one set in the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.version);
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!cfg.username.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, cfg.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.password.c_str());
  }
  // Query posts an empty body with its parameters in the URL, so the size is set even when it is
  // 0. The explicit content type replaces the form type libcurl would send by default.
  if (std::strcmp(method, "POST") == 0) {
    headers = curl_slist_append(headers, "Content-Type: text/plain; charset=utf-8");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // Names the address and path but not the query string, which keeps statement text out of the
  // message.
  if (rc != CURLE_OK) return Error(std::string(method) + " " + cfg.addr + path + ": " + curl_easy_strerror(rc));
  return r;
}

// The "error" text of a JSON answer, else the body itself.
std::string ServerError(const Response& r) {
  // With exceptions off, text that is not JSON gives a discarded value; is_object is then false
  // and the raw body is used. An empty body with status 503 ends as "HTTP status 503".
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  std::string body = r.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return body.empty() ? "HTTP status " + std::to_string(r.status) : body;
}

}  // namespace

std::string Line(const Point& p) {
  std::string out;
  Escape(out, p.measurement, ", ");
  for (const auto& [k, v] : p.tags) {
    out += ',';
    Escape(out, k, ",= ");
    out += '=';
    Escape(out, v, ",= ");
  }
  char sep = ' ';
  for (const auto& [k, v] : p.fields) {
    out += sep;
    sep = ',';
    Escape(out, k, ",= ");
    out += '=';
    if (const auto* d = std::get_if<double>(&v)) {
      char buf[64];
      // Writes the shortest text that reads back as the same double, whatever the locale. It adds
      // no terminator, hence the append by length.
      auto res = std::to_chars(buf, buf + sizeof buf, *d);
      out.append(buf, res.ptr);
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      // Without the i suffix the server would take the number as a float.
      out += std::to_string(*i) + "i";
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      out += '"';
      // Inside the quotes spaces, commas and equals signs are plain text; only the quote and the
      // backslash need escaping.
      Escape(out, *s, "\"\\");
      out += '"';
    } else {
      out += std::get<bool>(v) ? "true" : "false";
    }
  }
  if (p.time_ns) out += " " + std::to_string(*p.time_ns);
  return out;
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// ----------------------------------------------------------------- HTTP

Result<std::shared_ptr<HTTPClient>> HTTPClient::New(HTTPConfig cfg) {
  if (cfg.addr.rfind("http://", 0) != 0 && cfg.addr.rfind("https://", 0) != 0) {
    return Error("Unsupported protocol scheme: " + cfg.addr + ", your address must start with http:// or https://");
  }
  while (!cfg.addr.empty() && cfg.addr.back() == '/') cfg.addr.pop_back();
  return std::make_shared<HTTPClient>(std::move(cfg));
}

Result<std::string> HTTPClient::Ping(std::chrono::milliseconds timeout) const {
  // Checked once at the start: a request already past this point runs to its end even if Close is
  // called meanwhile.
  if (closed_) return Error(kClosed);
  auto r = Request(cfg_, "GET", "/ping", {}, "", timeout);
  if (!r) return r.error();
  if (r->status != 204 && r->status != 200) return Error(ServerError(*r));
  return r->version;
}

Result<nlohmann::json> HTTPClient::Query(const std::string& command, const std::string& database,
                                         const std::string& precision) const {
  if (closed_) return Error(kClosed);
  auto r = Request(cfg_, "POST", "/query", {{"q", command}, {"db", database}, {"epoch", precision}}, "", cfg_.timeout);
  if (!r) return r.error();
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (r->status / 100 != 2 || !j.is_object()) return Error(ServerError(*r));
  if (j.contains("error") && j["error"].is_string()) return Error(j["error"].get<std::string>());
  if (j.contains("results") && j["results"].is_array()) {
    // The server can answer 200 and still report a failed statement inside its result. The first
    // such error fails the whole call, and the results of the other statements are dropped.
    for (const auto& res : j["results"]) {
      if (res.is_object() && res.contains("error") && res["error"].is_string()) {
        return Error(res["error"].get<std::string>());
      }
    }
  }
  return j;
}

Error HTTPClient::Write(const std::string& database, const std::string& lines, const std::string& precision,
                        const std::string& retention_policy) const {
  if (closed_) return Error(kClosed);
  // An empty retention policy is left out of the URL, so the server uses the database's default
  // one.
  auto r = Request(cfg_, "POST", "/write", {{"db", database}, {"rp", retention_policy}, {"precision", precision}},
                   lines, cfg_.timeout);
  if (!r) return r.error();
  if (r->status != 204 && r->status != 200) return Error(ServerError(*r));
  return {};
}

// Calling it again succeeds, unlike UDPWriter::Close, which reports an error the second time.
Error HTTPClient::Close() {
  // Requests hold no connection between calls; closing only refuses new ones.
  closed_ = true;
  return {};
}

// ------------------------------------------------------------------ UDP

Result<std::shared_ptr<UDPWriter>> UDPWriter::New(UDPConfig cfg) {
  // The last colon splits host and port, since an IPv6 host has colons of its own: "[::1]:8089"
  // splits at index 5 into "[::1]" and "8089". The brackets are then removed because getaddrinfo
  // wants the bare address.
  size_t colon = cfg.addr.rfind(':');
  if (colon == std::string::npos) return Error("address " + cfg.addr + ": missing port in address");
  std::string host = cfg.addr.substr(0, colon);
  std::string port = cfg.addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error("dial udp " + cfg.addr + ": lookup " + host + ": " + gai_strerror(rc));
  int fd = -1;
  std::string why = "no address";
  // Tries the addresses in turn until one connects. fd is -1 again after each failure, and why
  // keeps the latest reason for the error text.
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    // Connecting a UDP socket only fixes the peer and sends nothing, so success does not show that
    // a server is listening.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    why = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return Error("dial udp " + cfg.addr + ": " + why);
  if (cfg.payload_size == 0) cfg.payload_size = 512;
  // The constructor is private, so make_shared cannot be used here.
  return std::shared_ptr<UDPWriter>(new UDPWriter(std::move(cfg), fd));
}

UDPWriter::~UDPWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Error UDPWriter::Write(const std::string& lines) {
  // Held for the whole call, so Close cannot release the descriptor between two datagrams.
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) return Error(kClosed);
  size_t pos = 0;
  while (pos < lines.size()) {
    // Whole lines up to the payload size; one longer line goes alone.
    size_t end = pos;
    while (end < lines.size()) {
      size_t nl = lines.find('\n', end);
      size_t next = nl == std::string::npos ? lines.size() : nl + 1;
      // Line feeds count towards the size. With a limit of 10 and lines of 6, 4 and 5 bytes, the
      // first two go together (10 is not over) and the third goes next. The end > pos test admits
      // the first line whatever its length, so the loop always advances.
      if (end > pos && next - pos > cfg_.payload_size) break;
      end = next;
    }
    // A failure ends the call with earlier datagrams already sent, so repeating the whole text may
    // write those points twice.
    if (::send(fd_, lines.data() + pos, end - pos, 0) < 0) {
      return Error("write udp " + cfg_.addr + ": " + std::strerror(errno));
    }
    pos = end;
  }
  return {};
}

Error UDPWriter::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) return Error(kClosed);
  int rc = ::close(fd_);
  // Cleared even when close fails, so neither a later Close nor the destructor closes a number
  // that may have been reused.
  fd_ = -1;
  if (rc != 0) return Error(std::string("close udp: ") + std::strerror(errno));
  return {};
}

// ------------------------------------------------------------ start, stop

void Init() {
  namespace config = svc::config;
  if (!config::GetBool("influx.enable")) return;
  Mod = config::GetString("influx.mode");
  std::string host = config::GetString("influx.host");
  // The timeout stays at its default of 0, so Query and Write through this handle wait without
  // limit.
  HTTPConfig h;
  // An IPv6 host goes in brackets, or the URL would not parse as host:port.
  h.addr = "http://" + JoinHostPort(host, config::GetInt("influx.port"));
  h.username = config::GetString("influx.username");
  h.password = config::GetString("influx.password");
  auto c = HTTPClient::New(std::move(h));
  // The dereference below relies on Fatalf not returning. New checks only the address form, so a
  // server that is down does not stop start-up here.
  if (!c) logger::Fatalf("Influx HTTP客户端创建错误: %s", c.error().text());
  Client = *c;
  // The HTTP client exists in this mode too; the UDP writer is added beside it.
  if (Mod == "udp") {
    UDPConfig u;
    u.addr = JoinHostPort(host, config::GetInt("influx.udpPort"));
    auto w = UDPWriter::New(std::move(u));
    if (!w) logger::Fatalf("Influx UDP客户端创建错误: %s", w.error().text());
    UDPClient = *w;
  }
}

// The handles stay set, so a late caller gets the closed error, not a null pointer. When influx is
// disabled both are null and nothing happens.
void Close() {
  if (Client) {
    if (auto e = Client->Close()) logger::Errorln("Influx关闭失败", e.text());
  }
  if (UDPClient) {
    if (auto e = UDPClient->Close()) logger::Errorln("Influx UDP关闭失败", e.text());
  }
}

}  // namespace svc::db::influx
