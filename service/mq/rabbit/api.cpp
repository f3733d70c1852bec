/*
 * Turns each management call into one HTTP exchange and hands the answer back as parsed JSON. New
 * only checks the endpoint text and builds the client. Lookups build an escaped path and go
 * through Get, removals through Delete, and both end in Request, which adds base address and
 * credentials and maps statuses to errors. The methods only read the stored endpoint and
 * credentials, so concurrent calls need no lock.
 */
#include "service/mq/rabbit/api.h"

#include <curl/curl.h>

#include "service/curl/exchange.h"
#include "service/tools/format.h"

namespace svc::mq::rabbit {

Result<std::shared_ptr<ManagementClient>> ManagementClient::New(const std::string& endpoint,
                                                                const std::string& username,
                                                                const std::string& password) {
  CURLU* u = curl_url();
  if (!u) return Error("管理接口地址无效: out of memory");
  // An empty host is accepted here (requests then fail), as a service
  // whose data.action names no broker still gets a client.
  std::string checked = endpoint;
  for (const char* scheme : {"http://:", "https://:"}) {
    if (checked.rfind(scheme, 0) == 0) checked.insert(std::string_view(scheme).size() - 1, "localhost");
  }
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, checked.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error(Sprintf("parse %q: %s", endpoint, std::string(curl_url_strerror(rc))));
  if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) {
    return Error(Sprintf("parse %q: unsupported scheme", endpoint));
  }
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<ManagementClient>(new ManagementClient(endpoint, username, password));
}

std::string ManagementClient::Segment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: isalnum takes no negative values, and c >> 4 has to stay within
  // 0..15 as an index. A space (0x20) becomes "%20"; a multi-byte UTF-8 character is escaped byte
  // by byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> ManagementClient::Request(const char* method, const std::string& path) {
  std::string url = endpoint_;
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/" + path;
  curl::Request req;
  req.method = method;
  req.url = url;
  req.username = username_;
  req.password = password_;
  auto resp = curl::Exchange(req);
  if (!resp) return Error(Sprintf("%s %s: %s", method, url, resp.error().text()));
  long status = resp->status;
  std::string& body = resp->body;
  if (status < 200 || status > 299) return Error(Sprintf("%s %s: status %d: %s", method, url, status, body));
  return std::move(body);
}

Result<nlohmann::json> ManagementClient::Get(const std::string& path) {
  auto body = Request("GET", path);
  if (!body) return body.error();
  // With exceptions switched off, malformed or empty text yields a discarded value instead of a
  // throw.
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded()) return Error("GET " + path + ": answer is not JSON");
  return doc;
}

Error ManagementClient::Delete(const std::string& path) { return Request("DELETE", path).error(); }

Error ManagementClient::CloseConnection(const std::string& name) { return Delete("connections/" + Segment(name)); }

Result<nlohmann::json> ManagementClient::Overview() { return Get("overview"); }

Result<nlohmann::json> ManagementClient::ListQueues(const std::string& vhost) {
  // An empty vhost selects the unfiltered path; the vhost "/" has to be passed as "/" and gives
  // "queues/%2F".
  return Get(vhost.empty() ? "queues" : "queues/" + Segment(vhost));
}

Result<nlohmann::json> ManagementClient::GetQueue(const std::string& vhost, const std::string& name) {
  return Get("queues/" + Segment(vhost) + "/" + Segment(name));
}

Result<nlohmann::json> ManagementClient::ListExchanges(const std::string& vhost) {
  return Get(vhost.empty() ? "exchanges" : "exchanges/" + Segment(vhost));
}

Result<nlohmann::json> ManagementClient::ListBindings(const std::string& vhost) {
  return Get(vhost.empty() ? "bindings" : "bindings/" + Segment(vhost));
}

Result<nlohmann::json> ManagementClient::ListQueueBindings(const std::string& vhost, const std::string& queue) {
  return Get("queues/" + Segment(vhost) + "/" + Segment(queue) + "/bindings");
}

Result<nlohmann::json> ManagementClient::ListConnections() { return Get("connections"); }

}  // namespace svc::mq::rabbit
