// A small reader for the HCL settings format: "key = value" entries,
// "block { ... }" and "block "label" { ... }" nesting, strings, numbers,
// booleans, lists and inline objects, with #, // and /* */ comments.
// Blocks of one name are merged; labels become key parts
// (service "a" { port = 1 } -> service.a.port).
#include "service/config/internal/formats.h"
#include "service/config/internal/json_tree.h"

namespace svc::config::internal {
namespace {

// Body and ValueAt both test this limit because they call each other once per nested brace or
// bracket, so unbounded input would exhaust the call stack. Depth 100 is still accepted, 101
// fails.
constexpr int kMaxDepth = 100;

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// A dot is part of the name, so a.b = 1 makes one member called "a.b" in the tree, not a b inside
// an a.
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Blocks and objects given twice are merged key by key; other values are
// replaced by the later one.
void Merge(nlohmann::json& dst, nlohmann::json src) {
  // This case also covers the null that operator[] leaves for a new key. Lists are replaced whole,
  // not appended.
  if (!dst.is_object() || !src.is_object()) {
    dst = std::move(src);
    return;
  }
  // With a { x = 1 } followed by a { x = 2, y = 3 }, x exists and is replaced by 2, while y is
  // moved in, giving x = 2 and y = 3.
  for (auto& [k, v] : src.items()) {
    auto it = dst.find(k);
    if (it == dst.end()) {
      dst[k] = std::move(v);
    } else {
      Merge(*it, std::move(v));
    }
  }
}

// Recursive descent over one cursor, pos_. Each parsing method expects the cursor on its first
// character, so callers run Skip beforehand, and leaves it just past what it read. The first error
// is passed straight up and ends the parse. An instance reads its text once.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<nlohmann::json> Document() { return Body(false, 0); }

 private:
  Error Fail(std::string_view what) const { return LineError(line_, what); }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // The '\0' at the end matches no character class, so callers can test the next character without
  // a bounds check; AtEnd tells the end from a real NUL.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  // Must not be called at the end of the text. Code that moves pos_ directly skips the line count,
  // so it may do so only over characters that cannot be a newline, or when about to fail.
  void Advance() {
    if (s_[pos_] == '\n') ++line_;
    ++pos_;
  }

  // Skips white space and comments.
  Error Skip() {
    while (!AtEnd()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        Advance();
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (!AtEnd() && s_[pos_] != '\n') Advance();
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        // Kept so that an unterminated comment is reported where it opens, not at the last line of
        // the text.
        size_t start_line = line_;
        pos_ += 2;
        while (!AtEnd() && !(s_[pos_] == '*' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) Advance();
        if (AtEnd()) return LineError(start_line, "unterminated comment");
        pos_ += 2;
      } else {
        break;
      }
    }
    return {};
  }

  // body := { item [","] }, ended by '}' when nested or by the end of text.
  Result<nlohmann::json> Body(bool nested, int depth) {
    // When nested, the caller has already consumed the '{'.
    if (depth > kMaxDepth) return Fail("nesting deeper than 100 levels");
    nlohmann::json obj = nlohmann::json::object();
    while (true) {
      if (Error e = Skip()) return e;
      if (AtEnd()) {
        if (nested) return Fail("missing '}'");
        return obj;
      }
      if (Peek() == '}') {
        if (!nested) return Fail("unexpected '}'");
        Advance();
        return obj;
      }
      if (Error e = Item(obj, depth)) return e;
      if (Error e = Skip()) return e;
      // The comma is optional and newlines carry no meaning, so a = 1 b = 2 on one line is two
      // items. A second comma in a row reaches Key and fails.
      if (Peek() == ',') Advance();
    }
  }

  // item := key { label } ( "=" value | "{" body "}" )
  Error Item(nlohmann::json& obj, int depth) {
    auto key = Key();
    if (!key) return key.error();
    std::vector<std::string> path{std::move(*key)};
    while (true) {
      // Skip also passes newlines, so '{' may stand on the line after its key. For the same reason
      // a key without a value takes the next line's key as a label.
      if (Error e = Skip()) return e;
      char c = Peek();
      if (c == '=' || c == ':') {
        Advance();
        if (Error e = Skip()) return e;
        // Without labels path holds just the key; a "b" = 1 arrives here with two parts and is
        // refused.
        if (path.size() > 1) return Fail("labels are only allowed before a block");
        auto v = ValueAt(depth + 1);
        if (!v) return v.error();
        Put(obj, path, std::move(*v));
        return {};
      }
      if (c == '{') {
        Advance();
        auto v = Body(true, depth + 1);
        if (!v) return v.error();
        Put(obj, path, std::move(*v));
        return {};
      }
      if (c == '"' || IsIdentStart(c)) {
        auto label = Key();
        if (!label) return label.error();
        path.push_back(std::move(*label));
        continue;
      }
      if (AtEnd()) return Fail("unexpected end after key \"" + path[0] + "\"");
      return Fail(std::string("expected '=' or '{' after key \"") + path[0] + "\", found '" + c + "'");
    }
  }

  // Walks to the parent of the last path part, creating objects on the way, then merges there. For
  // service "a" { port = 1 } the path is service, a, so the body lands in a beside earlier labels.
  static void Put(nlohmann::json& obj, const std::vector<std::string>& path, nlohmann::json v) {
    nlohmann::json* at = &obj;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      nlohmann::json& next = (*at)[path[i]];
      // A missing part is null here and becomes an object; an earlier plain value under that name
      // is dropped in favour of the block.
      if (!next.is_object()) next = nlohmann::json::object();
      at = &next;
    }
    Merge((*at)[path.back()], std::move(v));
  }

  Result<std::string> Key() {
    if (Peek() == '"') return String();
    if (!IsIdentStart(Peek())) return Fail(std::string("expected a key, found '") + Peek() + "'");
    size_t start = pos_;
    while (!AtEnd() && IsIdentChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  Result<nlohmann::json> ValueAt(int depth) {
    if (depth > kMaxDepth) return Fail("nesting deeper than 100 levels");
    char c = Peek();
    if (c == '"') {
      auto s = String();
      if (!s) return s.error();
      return nlohmann::json(std::move(*s));
    }
    if (c == '[') return List(depth);
    if (c == '{') {
      Advance();
      // Depth is passed on unchanged because the caller already counted this level.
      return Body(true, depth);
    }
    if (IsDigit(c) || c == '-' || c == '+' || c == '.') return Number();
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (!AtEnd() && IsIdentChar(s_[pos_])) ++pos_;
      // The whole word is compared, with case: True or true-x is refused like other bare text.
      std::string_view word = s_.substr(start, pos_ - start);
      if (word == "true") return nlohmann::json(true);
      if (word == "false") return nlohmann::json(false);
      return Fail("unquoted text as a value");
    }
    if (AtEnd()) return Fail("missing value");
    return Fail(std::string("unexpected character '") + c + "'");
  }

  // list := "[" [ value { "," value } [","] ] "]"
  Result<nlohmann::json> List(int depth) {
    Advance();  // '['
    nlohmann::json arr = nlohmann::json::array();
    while (true) {
      if (Error e = Skip()) return e;
      if (AtEnd()) return Fail("missing ']'");
      if (Peek() == ']') {
        Advance();
        return arr;
      }
      auto v = ValueAt(depth + 1);
      if (!v) return v.error();
      arr.push_back(std::move(*v));
      if (Error e = Skip()) return e;
      if (Peek() == ',') {
        Advance();
      } else if (Peek() != ']') {
        return Fail("expected ',' or ']' in list");
      }
    }
  }

  // Numbers keep the text they were written with (0x1F, 9000, 1.5e3).
  Result<nlohmann::json> Number() {
    size_t start = pos_;
    if (Peek() == '-' || Peek() == '+') ++pos_;
    if (Peek() == '0' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X')) {
      pos_ += 2;
      size_t digits = pos_;
      while (!AtEnd() && IsHexDigit(s_[pos_])) ++pos_;
      if (pos_ == digits) return Fail("malformed number");
    } else {
      size_t digits = pos_;
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
      if (Peek() == '.') {
        ++pos_;
        while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
      }
      // At least one digit is needed on either side of the dot: "5." and ".5" pass, "-" and "."
      // fail. The first test is for nothing read, the second for a lone dot.
      if (pos_ == digits || (pos_ == digits + 1 && s_[digits] == '.')) return Fail("malformed number");
      if (Peek() == 'e' || Peek() == 'E') {
        ++pos_;
        if (Peek() == '-' || Peek() == '+') ++pos_;
        size_t exp = pos_;
        while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
        if (pos_ == exp) return Fail("malformed number");
      }
    }
    // Refuses a number that runs into more text, such as 10ms or 1.2.3, instead of reading the
    // rest as the next key.
    if (!AtEnd() && IsIdentChar(s_[pos_])) return Fail("malformed number");
    return nlohmann::json(std::string(s_.substr(start, pos_ - start)));
  }

  // A double-quoted string on one line, with \" \\ \n \t \r \/ and \uXXXX escapes.
  Result<std::string> String() {
    Advance();  // '"'
    std::string out;
    while (true) {
      // Refusing a raw newline also keeps line_ right, since this method moves pos_ without
      // Advance.
      if (AtEnd() || s_[pos_] == '\n') return Fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (AtEnd()) return Fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'u': {
          // Checked once here so the loop can read four characters without testing for the end.
          if (pos_ + 4 > s_.size()) return Fail("invalid escape in string");
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            char h = s_[pos_++];
            if (!IsHexDigit(h)) return Fail("invalid escape in string");
            cp = cp * 16 + static_cast<uint32_t>(IsDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return Fail(std::string("invalid escape \\") + e + " in string");
      }
    }
  }

  // A view, so the text must outlive the reader; the tree holds copies and does not depend on it.
  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

Result<Values> ParseHcl(std::string_view text) {
  Reader reader(text);
  auto tree = reader.Document();
  // On a syntax error nothing read so far is returned, only the error.
  if (!tree) return tree.error();
  return FlattenJson(*tree);
}

}  // namespace svc::config::internal
