// Character classes of Go's unicode package (letters, digits, printable and
// graphic runes, spaces, cases, punctuation, marks), from the same tables, so
// the template lexer, the printers and the quoting agree on every rune.
#pragma once

namespace svc::unicode {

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

}  // namespace svc::unicode
