// Line-based readers (ini, properties, dotenv) and the helpers every reader
// shares.
#include "service/config/internal/formats.h"

#include <cstdint>
#include "service/tools/strconv.h"

namespace svc::config::internal {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Error texts name the line but never quote its text: a malformed line may
// hold a password.

// Splits text into lines without their "\n" or "\r\n"; a leading UTF-8
// byte order mark is dropped.
std::vector<std::string_view> Lines(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Cuts a comment that starts with one of marks at the start of the text or
// after white space, so values such as "a#b" stay whole.
std::string_view CutInlineComment(std::string_view v, std::string_view marks) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (marks.find(v[i]) != std::string_view::npos && (i == 0 || IsBlank(v[i - 1]))) return Trim(v.substr(0, i));
  }
  return v;
}

std::optional<uint32_t> Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int h = HexVal(s[i]);
    if (h < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  return v;
}

// Java properties escapes: \t \n \r \f \uXXXX, and "\x" -> "x" otherwise.
Result<std::string> UnescapeProperties(std::string_view s, size_t line) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        auto cp = Hex4(s, i + 1);
        if (!cp) return LineError(line, "invalid unicode escape");
        i += 4;
        // A surrogate pair written as two escapes is one code point.
        if (*cp >= 0xD800 && *cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          auto low = Hex4(s, i + 3);
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        AppendUtf8(out, *cp);
        break;
      }
      default: out.push_back(c); break;
    }
  }
  return out;
}

bool EndsWithOddBackslashes(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Reads a quoted dotenv value that starts at lines[i][start] (the quote);
// double quotes take escapes, single quotes none. The value may span lines.
Result<std::string> DotenvQuoted(const std::vector<std::string_view>& lines, size_t& i, size_t start) {
  const size_t first_line = i;
  char q = lines[i][start];
  std::string out;
  std::string_view rest = lines[i].substr(start + 1);
  while (true) {
    for (size_t k = 0; k < rest.size(); ++k) {
      char c = rest[k];
      if (c == q) {
        std::string_view after = Trim(rest.substr(k + 1));
        if (!after.empty() && after[0] != '#') return LineError(i + 1, "unexpected text after quoted value");
        return out;
      }
      if (q == '"' && c == '\\' && k + 1 < rest.size()) {
        char e = rest[++k];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: out.push_back(e); break;
        }
        continue;
      }
      out.push_back(c);
    }
    if (++i == lines.size()) return LineError(first_line + 1, "unterminated quoted value");
    out.push_back('\n');
    rest = lines[i];
  }
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string JoinKey(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return Lower(name);
  std::string out(prefix);
  out += '.';
  out += Lower(name);
  return out;
}

void PutText(Values& out, const std::string& key, std::string text) {
  Value v;
  v.text = std::move(text);
  out[key] = std::move(v);
}

void PutList(Values& out, const std::string& key, std::vector<std::string> items) {
  Value v;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) v.text += ' ';
    v.text += items[i];
  }
  v.items = std::move(items);
  v.is_list = true;
  out[key] = std::move(v);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Error LineError(size_t line, std::string_view what) {
  return Error("line " + std::to_string(line) + ": " + std::string(what));
}

// [section] headers name the first part of a key; entries before any header
// go under "default". Entries are "key = value" or "key: value"; lines
// starting with '#' or ';' are comments, and so is the rest of a value from
// a '#' or ';' that follows white space. A value wholly in single or double
// quotes is taken as written between them.
Result<Values> ParseIni(std::string_view text) {
  Values out;
  std::string section = "default";
  auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i]);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return LineError(i + 1, "unclosed section: " + std::string(line));
      std::string_view name = Trim(line.substr(1, close - 1));
      section = name.empty() ? "default" : Lower(name);
      continue;
    }
    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return LineError(i + 1, "key-value delimiter not found");
    }
    std::string_view key = Trim(line.substr(0, delim));
    if (key.empty()) return LineError(i + 1, "empty key");
    std::string_view value = Trim(line.substr(delim + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    } else {
      value = CutInlineComment(value, "#;");
    }
    PutText(out, JoinKey(section, key), std::string(value));
  }
  return out;
}

// Java-style properties: "key=value", "key: value" or "key value"; lines
// whose first non-blank character is '#' or '!' are comments; a line ending
// in an odd number of backslashes continues on the next one.
Result<Values> ParseProperties(std::string_view text) {
  Values out;
  auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t first_line = i + 1;
    std::string_view first = Trim(lines[i]);
    if (first.empty() || first[0] == '#' || first[0] == '!') continue;
    std::string logical;
    std::string_view part = lines[i];
    while (!part.empty() && IsBlank(part.front())) part.remove_prefix(1);
    while (EndsWithOddBackslashes(part) && i + 1 < lines.size()) {
      logical.append(part.substr(0, part.size() - 1));
      part = lines[++i];
      while (!part.empty() && IsBlank(part.front())) part.remove_prefix(1);
    }
    logical.append(part);

    std::string_view l = logical;
    size_t k = 0;
    while (k < l.size()) {
      char c = l[k];
      if (c == '\\') {
        k += 2;
        continue;
      }
      if (c == '=' || c == ':' || IsBlank(c)) break;
      ++k;
    }
    if (k > l.size()) k = l.size();
    std::string_view raw_key = l.substr(0, k);
    size_t v = k;
    while (v < l.size() && IsBlank(l[v])) ++v;
    if (v < l.size() && (l[v] == '=' || l[v] == ':')) ++v;
    while (v < l.size() && IsBlank(l[v])) ++v;
    std::string_view raw_value = l.substr(v);
    // Trailing blanks are dropped unless escaped.
    while (!raw_value.empty() && IsBlank(raw_value.back()) &&
           !EndsWithOddBackslashes(raw_value.substr(0, raw_value.size() - 1))) {
      raw_value.remove_suffix(1);
    }
    auto key = UnescapeProperties(raw_key, first_line);
    if (!key) return key.error();
    auto value = UnescapeProperties(raw_value, first_line);
    if (!value) return value.error();
    PutText(out, Lower(*key), std::move(*value));
  }
  return out;
}

// KEY=VALUE lines with an optional "export " before the key; '#' starts a
// comment line, or a comment after white space in an unquoted value. Values
// may be in double quotes (with \n \r \t \" \\ escapes) or single quotes
// (taken as written); quoted values may span lines.
Result<Values> ParseDotenv(std::string_view text) {
  Values out;
  auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i]);
    if (line.empty() || line[0] == '#') continue;
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") line = Trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return LineError(i + 1, "missing '='");
    std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) return LineError(i + 1, "empty key");
    std::string_view value = Trim(line.substr(eq + 1));
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      // Find the quote's place in the untrimmed line so the reader can go on
      // from there across lines.
      size_t start = static_cast<size_t>(value.data() - lines[i].data());
      auto quoted = DotenvQuoted(lines, i, start);
      if (!quoted) return quoted.error();
      PutText(out, Lower(key), std::move(*quoted));
      continue;
    }
    PutText(out, Lower(key), std::string(CutInlineComment(value, "#")));
  }
  return out;
}

}  // namespace svc::config::internal
