// UTF-8 decoding and the character classes of the reference language
// (letters, digits, printable runes), shared by the lexer, the printer, the
// escapers and the function library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/tools/unicode.h"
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

using svc::unicode::IsDigit;
using svc::unicode::IsGraphic;
using svc::unicode::IsLetter;
using svc::unicode::IsLower;
using svc::unicode::IsMark;
using svc::unicode::IsPrint;
using svc::unicode::IsPunct;
using svc::unicode::IsSpace;
using svc::unicode::IsTitle;
using svc::unicode::IsUpper;

}  // namespace svc::template_::text
