// The authorization filter: an application-wide middleware that hands a
// request on to its route only when it is a service-to-service call, asks
// for a public path, or carries a platform token whose user holds the
// permission the path and method call for. The user's record is read from
// Redis under the token's claim "id".
//
// Refusals are HTTPError values with the key "auth" (400, 401 or 403); a
// user record entry of the wrong kind is a plain error, answered 400 "Bad
// Request" by the error handler.
//
// Thread safety: the filter keeps no state between requests; its tables
// are fixed and its Redis client is safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/db/redis/redis.h"
#include "service/http/http.h"

namespace svc::middleware {

// What the filter works with.
struct FilterOptions {
  std::string key;                                 // token verification key (a secret)
  std::shared_ptr<svc::db::redis::Commands> store;  // where the user records are
};

// The filter of the process: the key of GetHMACKey and the Redis handles
// opened at start-up. Called once at start-up when auth.middleware is on;
// an empty key or Redis not enabled ends the process with a fatal line, a
// key shorter than 16 bytes is taken with a warning.
svc::http::MiddlewareFunc AuthFilter();

// The filter over the given key and store (tests, benchmarks).
svc::http::MiddlewareFunc NewAuthFilter(FilterOptions opts);

// The special permission table of a resource: keys resource + "+" + method
// or qualifier, values permission names. Empty for other resources.
std::map<std::string, std::string> generateSpecialPermissionMap(const std::string& resource);

// True when the path needs no token (exact paths, prefixes, two patterns
// searched anywhere and the case-insensitive endings).
bool IsPublicPath(std::string_view path);

// The permission name the method and path require; none when the path has
// fewer than two segments. The name may be empty: no table has an entry.
std::optional<std::string> RequiredPermission(std::string_view method, std::string_view path);

}  // namespace svc::middleware
