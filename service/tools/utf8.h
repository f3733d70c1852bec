// UTF-8 decoding and encoding the way Go's unicode/utf8 package does it:
// an invalid or truncated sequence decodes as U+FFFD with width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace svc::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  size_t width;  // bytes consumed; 1 for an invalid byte (rune is U+FFFD)
};

// Decodes the first rune of s; an empty s gives U+FFFD with width 0.
Decoded DecodeRune(std::string_view s);
// Decodes the last rune of s.
Decoded DecodeLastRune(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for surrogates and out-of-range runes).
void AppendRune(std::string& out, char32_t r);
// Number of runes in s (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// True when s holds only valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace svc::utf8
