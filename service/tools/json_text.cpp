/*
 * Writes strings and floats as JSON text onto the end of a caller's buffer. AppendJsonString walks
 * the input once and copies unescaped stretches in one piece, breaking off only for a byte or rune
 * that needs an escape. AppendJsonFloat takes its digits from FormatFloatShortest and then adjusts
 * the exponent.
 */
#include "service/tools/json_text.h"

#include <cmath>

#include "service/tools/format.h"
#include "service/tools/utf8.h"

namespace svc {

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Copies the pending bytes from start up to i, so it must run before an escape is appended and
  // before i moves past the escaped byte.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && (!escape_html || (b != '<' && b != '>' && b != '&'))) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    auto d = utf8::DecodeRune(s.substr(i));
    // Width 1 marks a bad byte; a genuine U+FFFD in the text takes three bytes and is copied
    // unchanged.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  flush();
  out.push_back('"');
}

Error AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) return Error("json: unsupported value: " + FormatFloat(v));
  std::string s = FormatFloatShortest(v, -6, 21);
  // A one-digit negative exponent loses its leading zero: e-07 -> e-7.
  size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out.append(s);
  return Error();
}

}  // namespace svc
