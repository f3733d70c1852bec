// What the escaping pass and the escapers both know of HTML, JavaScript and
// CSS text: the content type of attribute values, ASCII case folding, the
// characters of JS identifiers and CSS names, and CSS escape decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace svc::template_::escape {

// What an attribute's value holds, by the attribute's name.
enum class ContentType : uint8_t { Plain, CSS, HTML, HTMLAttr, JS, JSStr, URL, Srcset, Unsafe };

// The content type of the attribute `name` (lower case): known names from
// a table, "data-" and namespace prefixes dropped, "on*" handlers are
// JavaScript, names containing "src", "uri" or "url" are URLs.
ContentType AttrType(std::string_view name);

// The text of a CSS token with its backslash escapes decoded.
std::string DecodeCSS(std::string_view s);

// s with A-Z lowered (other bytes unchanged).
inline std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// a == b ignoring the case of ASCII letters.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A character that may continue a JavaScript identifier (ASCII only).
inline bool IsJSIdentPart(char32_t r) {
  return r == '$' || (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') || r == '_' || (r >= 'a' && r <= 'z');
}

// A character of a CSS name (nmchar).
inline bool IsCSSNmchar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' ||
         (r >= 0x80 && r <= 0xd7ff) || (r >= 0xe000 && r <= 0xfffd) || (r >= 0x10000 && r <= 0x10ffff);
}

// An ASCII hex digit.
inline bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace svc::template_::escape
