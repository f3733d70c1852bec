// The error value of request handlers and filters, and the HTTP server's
// error handler that turns any error into the answer the client sees.
#pragma once

#include <memory>
#include <string>

#include "service/http/http.h"

namespace svc::restful_api {

// An error a handler returns when the client is to see a particular
// status and text. The answer body is {Key: Message}, with "_other" for an
// empty Key.
struct HTTPError : svc::http::Failure {
  HTTPError(int code, std::string key, std::string message)
      : Code(code), Key(std::move(key)), Message(std::move(message)) {}
  std::string Text() const override { return Key + ": " + Message; }

  int Code;
  std::string Key;      // JSON key "error"
  std::string Message;  // JSON key "message"
};

inline svc::http::Err NewHTTPError(int code, std::string key, std::string message) {
  return std::make_shared<HTTPError>(code, std::move(key), std::move(message));
}

// Answers err: an HTTPError with its code and {key: message}; a framework
// error (no route, method not allowed) with its code and {"_other": its
// message}; anything else with 400 {"_other":"Bad Request"}. Does nothing
// when the answer was already written; HEAD gets the status only.
void HTTPErrorHandler(const svc::http::Err& err, svc::http::Context& c);

}  // namespace svc::restful_api
