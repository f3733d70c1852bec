#include "service/token/token.h"

#include <jwt.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "service/config/config.h"
#include "service/json/json.h"

namespace svc::token {

namespace {

struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

struct CharFree {
  void operator()(char* p) const { std::free(p); }
};

bool IsHMAC(std::string_view alg) { return alg == "HS256" || alg == "HS384" || alg == "HS512"; }

// One time claim: absent or null is no claim; a number is compared; any
// other kind makes the token not valid.
enum class TimeClaim { Absent, Number, WrongKind };
TimeClaim ReadTime(const std::map<std::string, svc::json::Value>& claims, const char* name, double& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->second.is_null()) return TimeClaim::Absent;
  if (!it->second.is_number()) return TimeClaim::WrongKind;
  out = it->second.get<double>();
  return TimeClaim::Number;
}

}  // namespace

std::string GetHMACKey() { return svc::config::GetString("auth.hmacKey"); }

Result<Checked> Parse(std::string_view token, std::string_view key, std::chrono::system_clock::time_point now) {
  // libjwt reads a C string: a token with a NUL byte would be cut short.
  size_t dots = 0;
  for (char ch : token) {
    if (ch == '\0') return Error("token is malformed");
    if (ch == '.') ++dots;
  }
  if (dots != 2) return Error("token contains an invalid number of segments");
  const std::string text(token);

  // First read the token without a key, to learn its algorithm: a token of
  // another kind is refused before its signature is looked at.
  jwt_t* raw = nullptr;
  if (jwt_decode(&raw, text.c_str(), nullptr, 0) != 0 || raw == nullptr) {
    if (raw) jwt_free(raw);
    return Error("token is malformed");
  }
  JwtPtr unverified(raw);
  const char* alg = jwt_get_header(unverified.get(), "alg");
  if (alg == nullptr) return Error("token is malformed");
  if (!IsHMAC(alg)) return Error(std::string("token method error:") + alg);

  raw = nullptr;
  if (jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                 static_cast<int>(key.size())) != 0 ||
      raw == nullptr) {
    if (raw) jwt_free(raw);
    return Error("signature is invalid");
  }
  JwtPtr verified(raw);

  std::unique_ptr<char, CharFree> grants(jwt_get_grants_json(verified.get(), nullptr));
  if (!grants) return Error("token is malformed");
  std::map<std::string, svc::json::Value> claims;
  if (Error e = svc::json::Decode(grants.get(), claims)) return e;

  Checked out;
  out.valid = true;
  const double secs = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Each time claim, with the text of its failure: expired, issued in the
  // future, not valid yet.
  struct TimeRule {
    const char* claim;
    bool future_is_bad;  // true: fails when the claim lies ahead of now
    const char* failure;
  };
  static constexpr TimeRule kRules[] = {{"exp", false, "Token is expired"},
                                        {"iat", true, "Token used before issued"},
                                        {"nbf", true, "Token is not valid yet"}};
  for (const auto& rule : kRules) {
    double v = 0;
    switch (ReadTime(claims, rule.claim, v)) {
      case TimeClaim::WrongKind: out.valid = false; break;
      case TimeClaim::Number:
        if (rule.future_is_bad ? secs < v : secs > v) return Error(rule.failure);
        break;
      case TimeClaim::Absent: break;
    }
  }
  if (auto it = claims.find("id"); it != claims.end() && it->second.is_string()) {
    out.id = it->second.get<std::string>();
  }
  return out;
}

}  // namespace svc::token
