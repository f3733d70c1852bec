// Feeds arbitrary requests to the authorization filter: method, path, the
// Authorization header, a query, and either a raw token or claims that the
// harness signs with the filter's key (so the fuzzer reaches the user record
// and the permission walk), plus the user record the store hands back. Any
// crash or sanitizer report is a finding; so is a request handed on that no
// rule of the filter lets through.
//
// Input: fields separated by line feeds:
//   method \n path \n authorization \n query \n claims \n user record
// An empty claims field sends the authorization field as it is.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/middleware/auth.h"
#include "service/token/token.h"
#include "tests/auth/sign.h"

namespace {

const std::string kKey = "fuzz-key-0123456";

// The store: every read gives the record of the current input.
struct Store : svc::db::redis::Commands {
  std::string record;
  svc::Result<svc::db::redis::Reply> Do(const std::vector<std::string>& args) override {
    svc::db::redis::Reply r;
    if (args.size() >= 2 && args[0] == "GET" && !record.empty()) {
      r.type = svc::db::redis::Reply::Type::String;
      r.str = record;
    }
    return r;
  }
  svc::Error Close() override { return svc::Error(); }
};

std::vector<std::string> Split(std::string_view in, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    out.emplace_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  out.emplace_back(in);
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto store = std::make_shared<Store>();
  static const svc::http::MiddlewareFunc filter = svc::middleware::NewAuthFilter({kKey, store});

  auto f = Split(std::string_view(reinterpret_cast<const char*>(data), size), 6);
  store->record = f[5];

  svc::http::Request req;
  req.method = f[0];
  req.path = f[1];
  req.query = f[3];
  req.target = f[1] + (f[3].empty() ? "" : "?" + f[3]);
  std::string auth = f[4].empty() ? f[2] : "Bearer " + authtest::HS256(f[4], kKey);
  if (!auth.empty()) req.headers.emplace("Authorization", auth);
  svc::http::Context c(std::move(req));

  bool handed_on = false;
  auto handler = filter([&handed_on](svc::http::Context&) -> svc::http::Err {
    handed_on = true;
    return nullptr;
  });
  svc::http::Err err = handler(c);
  if (handed_on == static_cast<bool>(err)) std::abort();  // both or neither

  // The building blocks on their own, with the raw inputs.
  (void)svc::token::Parse(f[2], kKey);
  (void)svc::middleware::IsPublicPath(f[1]);
  (void)svc::middleware::RequiredPermission(f[0], f[1]);

  // A request without a usable token is handed on only on a public path.
  std::string sent = c.request().Header("Authorization");
  std::string_view bare = sent;
  if (bare.size() > 6 && strncasecmp(sent.c_str(), "Bearer ", 7) == 0) bare.remove_prefix(7);
  if (handed_on && f[4].empty() && !svc::token::Parse(bare, kKey) && !svc::middleware::IsPublicPath(c.request().path)) {
    std::abort();
  }
  return 0;
}
