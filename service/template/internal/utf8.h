// UTF-8 decoding and the character classes of the reference language
// (letters, digits, printable runes), shared by the lexer, the printer, the
// escapers and the function library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace svc::template_::text {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  size_t width;  // bytes consumed; 1 for an invalid byte (rune is U+FFFD)
};

// Decodes the first rune of s the way Go does: an invalid or truncated
// sequence gives U+FFFD with width 1; an empty s gives U+FFFD with width 0.
Decoded DecodeRune(std::string_view s);
// Decodes the last rune of s.
Decoded DecodeLastRune(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for surrogates and out-of-range runes).
void AppendRune(std::string& out, char32_t r);
// Number of runes in s (invalid bytes count one each).
size_t RuneCount(std::string_view s);
bool ValidUtf8(std::string_view s);

// Go's unicode.IsLetter, IsDigit, IsPrint, IsGraphic, IsSpace, IsUpper,
// IsLower, IsTitle, IsPunct, IsMark.
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsPrint(char32_t r);
bool IsGraphic(char32_t r);
bool IsSpace(char32_t r);
bool IsUpper(char32_t r);
bool IsLower(char32_t r);
bool IsTitle(char32_t r);
bool IsPunct(char32_t r);
bool IsMark(char32_t r);

}  // namespace svc::template_::text
