// Builds tokens for the tests: any header and claims, signed with HMAC
// (OpenSSL) or with a given signature text.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace authtest {

inline std::string B64Url(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// header.claims signed with the HMAC of the named digest ("SHA256", ...).
inline std::string Sign(const std::string& header_json, const std::string& claims_json, const std::string& key,
                        const char* digest = "SHA256") {
  std::string input = B64Url(header_json) + "." + B64Url(claims_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_get_digestbyname(digest), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + B64Url(std::string(reinterpret_cast<char*>(mac), len));
}

inline std::string HS256(const std::string& claims_json, const std::string& key) {
  return Sign(R"({"alg":"HS256","typ":"JWT"})", claims_json, key);
}

}  // namespace authtest
