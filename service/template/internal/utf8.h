// UTF-8 decoding and the character classes of the reference language
// (letters, digits, printable runes), shared by the lexer, the printer, the
// escapers and the function library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/tools/utf8.h"

namespace svc::template_::text {

using svc::utf8::AppendRune;
using svc::utf8::Decoded;
using svc::utf8::DecodeLastRune;
using svc::utf8::DecodeRune;
using svc::utf8::kMaxRune;
using svc::utf8::kRuneError;
using svc::utf8::RuneCount;
using svc::utf8::ValidUtf8;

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
