// One HTTP request and its answer over libcurl, for the service's HTTP
// clients (the platform's REST services, the broker's management API). The
// handle and the header list are owned for the one call and freed on every
// return; only http and https are spoken, redirects included.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service/tools/error.h"

namespace svc::curl {

struct Request {
  std::string method = "GET";
  std::string url;
  // Header lines as libcurl takes them ("Key: value", "Key;" for an empty
  // value, "Expect:" to drop one). The caller keeps line breaks out.
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
  bool follow_redirects = false;  // at most 10
  // HTTP basic authentication when username is not empty.
  std::string username;
  std::string password;
};

struct Response {
  long status = 0;
  std::string content_type;
  std::string body;
};

// Sends the request on a new handle. A transport failure is an error with
// libcurl's text, followed by ": " and its detail when it gave one
// ("Couldn't connect to server: Failed to connect to ..."); any HTTP status
// is a response.
Result<Response> Exchange(const Request& req);

}  // namespace svc::curl
