/*
 * Small helpers: a list search, a random alphanumeric string of a given length and a random UUID
 * in its usual 36-character text form.
 */
#include "service/tools/tools.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>

#include <sys/random.h>

namespace svc::tools {

bool IsContain(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list) {
    if (e == s) return true;
  }
  return false;
}

std::string GetRandomString(int n) {
  static constexpr std::string_view kChars =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (n <= 0) return {};
  auto seed = std::chrono::system_clock::now().time_since_epoch().count();
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  // Both bounds are inclusive, hence the minus 1: indexes run from 0 to 61.
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string out(static_cast<size_t>(n), '0');
  for (auto& c : out) c = kChars[pick(rng)];
  return out;
}

std::string NewUUID() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on until all 16 are filled; an
  // error throws, so no partly filled id is returned.
  while (got < sizeof b) {
    ssize_t r = getrandom(b + got, sizeof b - got, 0);
    if (r < 0) throw std::runtime_error("random source failed");
    got += static_cast<size_t>(r);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace svc::tools
