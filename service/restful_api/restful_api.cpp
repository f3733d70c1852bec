/*
 * Turns a handler's error into one status with a single-pair JSON body, built by hand so that both
 * strings pass through AppendJSONString.
 */
#include "service/restful_api/restful_api.h"

namespace svc::restful_api {

void HTTPErrorHandler(const svc::http::Err& err, svc::http::Context& c) {
  int code = 400;
  std::string key = "_other";
  std::string value = "Bad Request";
  if (auto he = std::dynamic_pointer_cast<const HTTPError>(err)) {
    code = he->Code;
    if (!he->Key.empty()) key = he->Key;
    value = he->Message;
  } else if (auto fe = std::dynamic_pointer_cast<const svc::http::FrameworkError>(err)) {
    code = fe->code;
    value = fe->message;
  }
  // Must precede every write: a committed response can take no second status or body.
  if (c.response().committed) return;
  if (c.request().method == "HEAD") {
    c.NoContent(code);
    return;
  }
  std::string body = "{";
  svc::http::AppendJSONString(body, key);
  body.push_back(':');
  svc::http::AppendJSONString(body, value);
  body.push_back('}');
  c.JSON(code, body);
}

}  // namespace svc::restful_api
