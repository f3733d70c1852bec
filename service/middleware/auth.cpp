/*
 * Decides for each request whether it goes on to the next handler, from its path, its token, the
 * user record in Redis and a permission name. At start-up AuthFilter collects the key and the
 * Redis client and hands them to NewAuthFilter, whose handlers share them read-only. Check then
 * runs its steps in a fixed order and stops at the first that passes or refuses, so the early
 * steps need neither token nor store. The required name comes from RequiredFor, which chooses
 * between a table of exceptions and a name built from resource and method; RequiredPermission
 * gives the same answer without a request.
 */
#include "service/middleware/auth.h"

#include <re2/re2.h>
#include <strings.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/restful_api/restful_api.h"
#include "service/token/token.h"

namespace svc::middleware {

namespace {

namespace http = svc::http;
using svc::restful_api::NewHTTPError;

constexpr const char* kNoPermission = "无对应权限";

// Compared as whole paths, so "/core/setting" is covered by this list but "/core/setting/1" is
// not. The size must match the number of entries: a larger one would leave empty entries, which
// equal an empty path.
constexpr std::array<std::string_view, 14> kPublicExact = {
    "/core/auth/login",   "/core/users/register", "/core/auth/token",
    "/core/register/admin", "/core/time",         "/core/heart",
    "/core/node/import/excel/template", "/core/node/update/excel/template",
    "/core/auth/logout",  "/core/user/setting",   "/core/auth/user",
    "/core/setting",      "/core/wechat",         "/core/file/js"};

// Compared with the start of the path, so "/core/catalog/5" is covered as well as "/core/catalog"
// itself.
constexpr std::array<std::string_view, 5> kPublicPrefixes = {"/core/catalog", "/core/ws", "/driver/ws",
                                                             "/core/auth/phone", "/core/auth/captcha"};

// The public path patterns, compiled once.
struct Patterns {
  RE2 driver_config{"/driver/driver/(.+)/config"};
  RE2 driver_ws{"/driver/ws?(.+)"};
  RE2 endings{"(?i:html|htm|gif|jpg|jpeg|bmp|png|ico|txt|js|css|json|map|svg|wav|mp3|mp4)$"};
};

const Patterns& PublicPatterns() {
  // Built on the first call; the language makes that safe when several threads arrive at once, and
  // matching does not change the patterns afterwards.
  static const Patterns p;
  return p;
}

// All special tables in one, keyed as generateSpecialPermissionMap keys them.
const std::map<std::string, std::string, std::less<>>& SpecialTable() {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> t;
    // Writes one entry for each suffix: the resource "status" with "PUT" and "PATCH" gives
    // "status+PUT" and "status+PATCH". A key put twice would keep the later permission.
    auto put = [&t](const std::string& resource, std::initializer_list<const char*> suffixes, const std::string& perm) {
      for (const char* s : suffixes) t[resource + "+" + s] = perm;
    };
    put("auth", {"GET", "POST", "PUT", "PATCH"}, "dashboard.edit");
    put("card", {"GET", "POST", "DELETE", "PUT", "PATCH"}, "node.edit");
    put("data", {"GET", "POST"}, "data.view");
    put("data", {"DELETE"}, "data.delete");
    put("data", {"PUT", "PATCH"}, "data.edit");
    put("media", {"GET", "POST", "DELETE", "PUT", "PATCH"}, "model.edit");
    // For report and warning the suffix is the third piece of the path, not the method, so
    // RequiredFor must look them up by qualifier.
    put("report", {"data", "query"}, "report.view");
    put("status", {"GET"}, "node.view");
    put("status", {"POST"}, "node.add");
    put("status", {"DELETE"}, "node.delete");
    put("status", {"PUT", "PATCH"}, "node.edit");
    put("driver", {"GET", "POST"}, "model.edit");
    put("record", {"GET", "POST", "DELETE", "PUT", "PATCH"}, "node.view");
    put("warning", {"batch", "all"}, "warning.edit");
    put("warning", {"stats"}, "warning.view");
    put("component", {"GET", "POST", "DELETE", "PUT", "PATCH"}, "dashboard.edit");
    return t;
  }();
  return table;
}

// The entry of a special table; a missing key gives the empty name.
std::string Special(std::string_view resource, std::string_view suffix) {
  // For example, "data" and "DELETE" form "data+DELETE", which the table maps to "data.delete".
  std::string key;
  key.reserve(resource.size() + 1 + suffix.size());
  key.append(resource).append("+").append(suffix);
  const auto& t = SpecialTable();
  auto it = t.find(key);
  return it == t.end() ? std::string() : it->second;
}

// The default table: resource + "+" + method.
std::string Default(std::string_view resource, std::string_view method) {
  std::string_view action;
  if (method == "GET") {
    action = ".view";
  } else if (method == "POST") {
    action = ".add";
  } else if (method == "PATCH" || method == "PUT") {
    action = ".edit";
  } else if (method == "DELETE") {
    action = ".delete";
  } else {
    return std::string();
  }
  std::string_view base = resource;
  // These three resources have no permission names of their own here: GET on "svg" requires
  // "dashboard.view". The comparison is case-sensitive.
  if (resource == "svg" || resource == "catalog" || resource == "dashboardDraft") base = "dashboard";
  std::string out(base);
  out.append(action);
  return out;
}

template <size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& list) {
  for (auto s : list) {
    if (v == s) return true;
  }
  return false;
}

// The path split at every "/", empty pieces kept, the piece before the
// leading "/" dropped.
std::vector<std::string_view> Segments(std::string_view path) {
  // The pieces are views into path, so path must outlive them. "/core/node/" gives "core", "node"
  // and an empty third piece, which counts in the size checks of the callers.
  std::vector<std::string_view> out;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The first piece is dropped whatever it holds, so a path is expected to begin with "/".
    if (!first) out.push_back(piece);
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Needs at least two pieces; both callers check that first. The first piece, the service, plays no
// part in the choice. POST on "/core/report/query" gives "report.view" from the special table,
// while POST on "/core/report/5" falls through to "report.add".
std::string RequiredFor(std::string_view method, const std::vector<std::string_view>& seg) {
  const std::string_view resource = seg[1];
  if (seg.size() >= 3) {
    const std::string_view qualifier = seg[2];
    if (resource == "auth") {
      // Other paths under "auth" leave this branch and take the default name.
      if (qualifier == "changeToken") return Special(resource, method);
    } else if (OneOf(resource, std::array<std::string_view, 7>{"card", "data", "media", "status", "component",
                                                                "driver", "record"})) {
      return Special(resource, method);
    } else if (resource == "report" || resource == "warning") {
      if (OneOf(qualifier, std::array<std::string_view, 5>{"all", "data", "batch", "query", "stats"})) {
        return Special(resource, qualifier);
      }
    }
  } else if (OneOf(resource, std::array<std::string_view, 4>{"card", "data", "component", "media"})) {
    return Special(resource, method);
  }
  return Default(resource, method);
}

http::Err Refuse(int code, std::string message) { return NewHTTPError(code, "auth", std::move(message)); }

// An entry of the user record that is missing or of the wrong kind: a
// plain error, which the error handler answers 400 "Bad Request".
http::Err WrongKind(const char* entry, const char* kind) {
  return http::MakeError(std::string("user record: ") + entry + " is not " + kind);
}

using UserRecord = std::map<std::string, svc::json::Value>;

// Reads a boolean entry; false with *err set when it is missing or no boolean.
bool Flag(const UserRecord& user, const char* name, http::Err* err) {
  auto it = user.find(name);
  if (it == user.end() || !it->second.is_boolean()) {
    *err = WrongKind(name, "a boolean");
    return false;
  }
  // A stored false leaves *err untouched. That is how Check tells it from a bad entry, so the
  // caller must look at its error after each false.
  return it->second.get<bool>();
}

// Held through a shared pointer to const, so concurrent requests read the same key and client and
// neither goes away while a handler still exists.
struct Shared {
  std::string key;
  std::shared_ptr<svc::db::redis::Commands> store;
};

http::Err Check(const Shared& s, const http::HandlerFunc& next, http::Context& c) {
  http::Request& req = c.request();

  // 1. A token in the query stands for the Authorization header.
  if (c.HasQueryParam("token")) {
    std::string t = c.QueryParam("token");
    if (!t.empty()) {
      // The headers may hold several values under one name and emplace only adds, so the old ones
      // must go first or step 4 could pick one of them. An empty query token leaves the header as
      // it was.
      req.headers.erase("Authorization");
      req.headers.emplace("Authorization", std::move(t));
    }
  }

  // 2. A service-to-service call carries exactly one Request-Type: service.
  if (auto [first, last] = req.headers.equal_range("Request-Type");
      first != last && std::next(first) == last && first->second == "service") {
    return next(c);
  }

  // 3. Public paths.
  if (IsPublicPath(req.path)) return next(c);

  // 4. The token.
  std::string_view token;
  // The view points into the request's headers, which must stay unchanged until Parse is done.
  // Without the header the token stays empty and goes to Parse like that.
  if (auto it = req.headers.find("Authorization"); it != req.headers.end()) token = it->second;
  // The size check comes first because the view has no end mark: seven characters must be there to
  // compare. "bearer abc" becomes "abc", and a token without the prefix is passed on whole.
  if (token.size() > 6 && strncasecmp(token.data(), "Bearer ", 7) == 0) token.remove_prefix(7);
  auto checked = svc::token::Parse(token, s.key);
  if (!checked) return Refuse(401, checked.error().text());
  // A token may parse and still not be valid, so this is checked apart from the parse error above;
  // both answer 401.
  if (!checked->valid) return Refuse(401, "权限验证,令牌无效");

  // 5. The user record, stored under the user's identifier.
  auto value = s.store->Get(checked->id);
  // Two cases are told apart: the call to the store failed, or it worked and there is no record
  // under this identifier. Both answer 400.
  if (!value) return Refuse(400, value.error().text());
  if (!value->has_value()) return Refuse(400, "redis: nil");
  UserRecord user;
  if (Error e = svc::json::Decode(**value, user)) return Refuse(400, e.text());

  // 6. Super users pass; share-reading users pass every GET.
  http::Err kind_err;
  // A super user passes before isShare is read, so such a record needs neither that entry nor a
  // permissions list.
  if (Flag(user, "isSuper", &kind_err)) return next(c);
  if (kind_err) return kind_err;
  // For a method other than GET a sharing user is not refused here but goes on to the permission
  // check like other users.
  if (Flag(user, "isShare", &kind_err) && req.method == "GET") return next(c);
  if (kind_err) return kind_err;

  // 7. The configuration database is for privileged users only.
  if (req.path.find("/core/configDb/") != std::string::npos) return Refuse(403, kNoPermission);

  // 8. The path names at least a service and a resource.
  const auto seg = Segments(req.path);
  // RequiredFor reads the second piece, so this check must come before it. A path such as "/core"
  // has one piece and ends here.
  if (seg.size() < 2) return Refuse(400, "权限验证,URI无效");

  auto perms = user.find("permissions");
  if (perms == user.end() || !perms->second.is_array()) return WrongKind("permissions", "a list");

  // 9, 10. The permission this method and path require.
  const std::string required = RequiredFor(req.method, seg);

  // 11. The first equal entry of the user's list lets the request through.
  for (const auto& entry : perms->second) {
    // The list is read in order, so an entry that is not text ends the request only when no match
    // came before it.
    if (!entry.is_string()) return WrongKind("a permissions entry", "text");
    if (entry.get_ref<const std::string&>() == required) return next(c);
  }
  return Refuse(403, kNoPermission);
}

// Ends start-up with a fatal line; the process ends even when the log
// level hides fatal lines.
[[noreturn]] void RefuseToStart(std::string_view why) {
  svc::logger::Log(svc::logger::Level::Fatal, why);
  std::exit(1);
}

}  // namespace

// Relies on the table being sorted: the walk starts at the first key not below the prefix and ends
// at the first key without it. The "+" in the prefix keeps out resources whose names merely begin
// the same. Keys stay in full, such as "data+GET", and an unknown resource gives an empty map.
std::map<std::string, std::string> generateSpecialPermissionMap(const std::string& resource) {
  std::map<std::string, std::string> out;
  const std::string prefix = resource + "+";
  const auto& t = SpecialTable();
  for (auto it = t.lower_bound(prefix); it != t.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    out.emplace(it->first, it->second);
  }
  return out;
}

bool IsPublicPath(std::string_view path) {
  if (OneOf(path, kPublicExact)) return true;
  for (auto p : kPublicPrefixes) {
    // substr stops at the end of a path shorter than the prefix, so such a path simply compares
    // unequal.
    if (path.substr(0, p.size()) == p) return true;
  }
  const Patterns& re = PublicPatterns();
  const re2::StringPiece text(path.data(), path.size());
  return RE2::PartialMatch(text, re.driver_config) || RE2::PartialMatch(text, re.driver_ws) ||
         RE2::PartialMatch(text, re.endings);
}

// No value means the path has fewer than two pieces, where Check would answer 400; otherwise the
// name is the one Check compares with the user's list.
std::optional<std::string> RequiredPermission(std::string_view method, std::string_view path) {
  const auto seg = Segments(path);
  if (seg.size() < 2) return std::nullopt;
  return RequiredFor(method, seg);
}

http::MiddlewareFunc NewAuthFilter(FilterOptions opts) {
  auto shared = std::make_shared<const Shared>(Shared{std::move(opts.key), std::move(opts.store)});
  PublicPatterns();  // compile the patterns before the first request
  return [shared](http::HandlerFunc next) -> http::HandlerFunc {
    // Each wrapped handler owns its next and a share of the settings, so it keeps working after
    // the middleware function itself is gone.
    return [shared, next = std::move(next)](http::Context& c) { return Check(*shared, next, c); };
  };
}

// Returns only when both a key and a client are present; otherwise the process ends at start-up
// instead of failing on each request. The Redis client must therefore be set up before this call.
http::MiddlewareFunc AuthFilter() {
  FilterOptions opts;
  opts.key = svc::token::GetHMACKey();
  if (opts.key.empty()) {
    RefuseToStart("auth.middleware is on, but auth.hmacKey is empty: anyone could sign a token");
  }
  // A short key only brings a warning, and start-up goes on.
  if (opts.key.size() < 16) {
    svc::logger::Warn("auth.hmacKey is shorter than 16 bytes: tokens signed with a short key are easier to forge");
  }
  // ClusterBool decides which client is taken; the other one is not tried if the chosen one is
  // null.
  if (svc::db::redis::ClusterBool) {
    opts.store = svc::db::redis::ClusterClient;
  } else {
    opts.store = svc::db::redis::Client;
  }
  if (!opts.store) {
    RefuseToStart("auth.middleware is on, but redis.enable is off: the filter reads the user records from Redis");
  }
  return NewAuthFilter(std::move(opts));
}

}  // namespace svc::middleware
