// The platform's access tokens: the verification key shared with the
// platform's token issuer, and the check of one token (HMAC signature and
// the time claims) on top of libjwt.
//
// Thread safety: every function may be called from any number of threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/tools/error.h"

namespace svc::token {

// The verification key: the setting auth.hmacKey, as it is written. It is a
// secret: callers never log it or put it into an error text.
std::string GetHMACKey();

// A token that was read and whose signature holds.
struct Checked {
  // False when a time claim is present with a value that is not a number,
  // so the token's lifetime cannot be judged.
  bool valid = false;
  // The claim "id" when it is text, else empty.
  std::string id;
};

// Reads and verifies token with key at the time now. Only HS256, HS384 and
// HS512 are accepted; any other algorithm fails with "token method
// error:<alg>". An expired token (exp), one issued in the future (iat) or
// one not valid yet (nbf) fails with the matching text. The key never
// appears in an error.
Result<Checked> Parse(std::string_view token, std::string_view key,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace svc::token
