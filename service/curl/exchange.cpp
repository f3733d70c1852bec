/*
 * Performs an HTTP exchange with libcurl and turns the outcome into a Response or an error text.
 * Exchange builds the header list, sets the options on a new handle and runs it while Collect
 * appends the answer to the body; status and content type are read afterwards. The only state
 * shared between calls is the once flag for libcurl's global set-up.
 */
#include "service/curl/exchange.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace svc::curl {
namespace {

std::once_flag g_init;

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

Result<Response> Exchange(const Request& req) {
  std::call_once(g_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Declared before the handle, so it is destroyed after it: libcurl keeps a pointer to the list,
  // not a copy.
  List headers;
  for (const auto& line : req.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return Error("cannot build the request headers: out of memory");
    // Append usually returns the same head it was given, so a plain reset would free the list just
    // grown. On failure the old list is untouched and still owned here.
    headers.release();
    headers.reset(grown);
  }
  Easy h(curl_easy_init());
  if (!h) return Error("cannot create an HTTP handle");

  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &resp.body);
  if (!req.username.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, req.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.password.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // libcurl does not copy the body, so req must outlive the transfer; the explicit size lets it
    // hold zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    std::string why = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') why += ": " + std::string(errbuf);
    return Error(why);
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  char* ct = nullptr;
  curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &ct);
  // ct points into the handle's memory, so it is copied before the handle goes.
  if (ct) resp.content_type = ct;
  return resp;
}

}  // namespace svc::curl
