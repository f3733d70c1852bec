// Integer text in Go's strconv form, shared by the settings layer and the
// template functions so both read numbers alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace svc {

// Go's rule for '_' in a number read with base 0: only between digits, or
// right after a base prefix (a leading sign is skipped).
bool GoUnderscoreOK(std::string_view s);

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strconv.ParseUint(s, base, 64): base 0 takes the 0x/0o/0b/0 prefixes and
// underscores between digits. nullopt on a syntax or range error;
// range_err tells the two apart.
std::optional<uint64_t> ParseGoUint(std::string_view s, int base, bool& range_err);

// strconv.ParseInt(s, base, 64): an optional sign, then as ParseGoUint.
std::optional<int64_t> ParseGoInt(std::string_view s, int base);

}  // namespace svc
