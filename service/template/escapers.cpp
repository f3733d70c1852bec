/*
 * Turns template values into text fit for one output context, such as HTML, CSS, JavaScript or a
 * URL. Run picks the work by Builtin: string contexts first flatten the arguments with Stringify,
 * while the JavaScript value context gives the value itself to the JSON encoder so that its type
 * survives. Escapers rewrite single characters and copy the stretches between them; filters judge
 * a whole input or element and put the marker ZgotmplZ in place of what they refuse. AppendRun
 * writes the HTML family straight into the caller's buffer. Replacement tables are built on first
 * use and only read afterwards, so concurrent renders share them.
 */
#include "service/template/internal/escapers.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <vector>

#include "service/template/internal/utf8.h"
#include "service/template/internal/web_syntax.h"

namespace svc::template_::escape {

using parse::Builtin;

namespace {

// The text of the arguments: a lone string as it is; otherwise fmt.Sprint
// of the arguments without untyped nils.
std::string Stringify(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == Kind::String) return args[0].AsString();
  if (args.size() == 1) {
    // One operand: Sprint of it is its %v form (nothing for a nil).
    std::string s;
    if (args[0].kind() != Kind::Invalid && args[0].kind() != Kind::Nil) AppendValue(s, args[0]);
    return s;
  }
  // Nils are dropped before the Sprint call, so they leave no text of their own and the values
  // around them become neighbours.
  std::vector<Value> kept;
  kept.reserve(args.size());
  for (const auto& a : args) {
    if (a.kind() == Kind::Invalid || a.kind() == Kind::Nil) continue;
    kept.push_back(a);
  }
  return Sprint(kept);
}

// Indexed by ASCII code; a null entry means the character is kept. There are 128 entries, so a
// caller must check that the code is below 0x80 before it looks one up.
struct Table {
  const char* repl[128] = {};
};

// With amp false an ampersand is kept, so a reference already in the text, such as &lt;, stays one
// instead of becoming &amp;lt;.
Table MakeHtmlTable(bool amp) {
  Table t;
  t.repl[0] = "\xEF\xBF\xBD";
  t.repl[static_cast<int>('"')] = "&#34;";
  if (amp) t.repl[static_cast<int>('&')] = "&amp;";
  t.repl[static_cast<int>('\'')] = "&#39;";
  t.repl[static_cast<int>('+')] = "&#43;";
  t.repl[static_cast<int>('<')] = "&lt;";
  t.repl[static_cast<int>('>')] = "&gt;";
  return t;
}

// Whitespace, = and the backtick are replaced here as well, because an unquoted attribute value
// ends at the first space: "a b" becomes a&#32;b and remains one value.
Table MakeNospaceTable(bool amp) {
  Table t;
  t.repl[0] = "&#xfffd;";
  t.repl[static_cast<int>('\t')] = "&#9;";
  t.repl[static_cast<int>('\n')] = "&#10;";
  t.repl[static_cast<int>('\v')] = "&#11;";
  t.repl[static_cast<int>('\f')] = "&#12;";
  t.repl[static_cast<int>('\r')] = "&#13;";
  t.repl[static_cast<int>(' ')] = "&#32;";
  t.repl[static_cast<int>('"')] = "&#34;";
  if (amp) t.repl[static_cast<int>('&')] = "&amp;";
  t.repl[static_cast<int>('\'')] = "&#39;";
  t.repl[static_cast<int>('+')] = "&#43;";
  t.repl[static_cast<int>('<')] = "&lt;";
  t.repl[static_cast<int>('=')] = "&#61;";
  t.repl[static_cast<int>('>')] = "&gt;";
  t.repl[static_cast<int>('`')] = "&#96;";
  return t;
}

const Table& HtmlTable() {
  static const Table t = MakeHtmlTable(true);
  return t;
}
const Table& NospaceTable() {
  static const Table t = MakeNospaceTable(true);
  return t;
}

// Appends s with the ASCII characters the table names replaced; without
// bad_runes the noncharacters U+FDD0..U+FDEF and U+FFF0..U+FFFF are written
// as numeric references too. Runs of characters kept as they are go out in
// one append.
void HtmlReplace(std::string& out, std::string_view s, const Table& table, bool bad_runes) {
  // written is the end of the input already dealt with, and i scans ahead of it. For "a<b" the hit
  // at i = 1 appends "a" and "&lt;" and sets written to 2; the append after the loop adds "b".
  size_t written = 0;
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char* r = table.repl[c]) {
        out.append(s.data() + written, i - written);
        out.append(r);
        written = i + 1;
      }
      ++i;
      continue;
    }
    if (bad_runes) {
      // No table entry is above ASCII: the bytes of a rune pass unchanged.
      ++i;
      continue;
    }
    auto d = text::DecodeRune(s.substr(i));
    // U+FFFD itself lies in the second range, so it is written as &#xfffd;. Both ranges end by
    // U+FFFF, which keeps the reference to four hex digits and well inside buf.
    if ((d.rune >= 0xfdd0 && d.rune <= 0xfdef) || (d.rune >= 0xfff0 && d.rune <= 0xffff)) {
      out.append(s.data() + written, i - written);
      char buf[16];
      std::snprintf(buf, sizeof buf, "&#x%x;", static_cast<unsigned>(d.rune));
      out.append(buf);
      written = i + d.width;
    }
    i += d.width;
  }
  out.append(s.data() + written, n - written);
}

// The caller must pass a code below 32, since the table is indexed without a check.
const char* LowUnicode(unsigned c) {
  static const char* kTable[32] = {"\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006",
                                   "\\u0007", "\\u0008", "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",
                                   "\\u000e", "\\u000f", "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014",
                                   "\\u0015", "\\u0016", "\\u0017", "\\u0018", "\\u0019", "\\u001a", "\\u001b",
                                   "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  return kTable[c];
}

std::string JsReplace(std::string_view s, const Table& table) {
  std::string b;
  size_t written = 0;
  for (size_t i = 0; i < s.size();) {
    auto d = text::DecodeRune(s.substr(i));
    const char* repl = nullptr;
    // Control characters are taken first, so a table entry below 32 would never be used. The test
    // against 128 in the next branch keeps the index inside the table. U+2028 and U+2029 have
    // counted as line ends in JavaScript source, so they are escaped although no table names them.
    if (d.rune < 32) {
      repl = LowUnicode(d.rune);
    } else if (d.rune < 128 && table.repl[d.rune] != nullptr) {
      repl = table.repl[d.rune];
    } else if (d.rune == 0x2028) {
      repl = "\\u2028";
    } else if (d.rune == 0x2029) {
      repl = "\\u2029";
    }
    if (repl != nullptr) {
      b.append(s.substr(written, i - written));
      b.append(repl);
      written = i + d.width;
    }
    i += d.width;
  }
  // Zero means that nothing was replaced: even a hit on the first character moves written past it.
  if (written == 0) return std::string(s);
  b.append(s.substr(written));
  return b;
}

Table MakeJsStrTable() {
  Table t;
  t.repl[static_cast<int>('"')] = "\\u0022";
  t.repl[static_cast<int>('`')] = "\\u0060";
  t.repl[static_cast<int>('&')] = "\\u0026";
  t.repl[static_cast<int>('\'')] = "\\u0027";
  t.repl[static_cast<int>('+')] = "\\u002b";
  t.repl[static_cast<int>('/')] = "\\/";
  t.repl[static_cast<int>('<')] = "\\u003c";
  t.repl[static_cast<int>('>')] = "\\u003e";
  t.repl[static_cast<int>('\\')] = "\\\\";
  return t;
}

Table MakeJsRegexpTable() {
  Table t;
  const char* pairs[][2] = {{"\"", "\\u0022"}, {"$", "\\$"},  {"&", "\\u0026"}, {"'", "\\u0027"}, {"(", "\\("},
                            {")", "\\)"},      {"*", "\\*"},  {"+", "\\u002b"}, {"-", "\\-"},     {".", "\\."},
                            {"/", "\\/"},      {"<", "\\u003c"}, {">", "\\u003e"}, {"?", "\\?"},  {"[", "\\["},
                            {"\\", "\\\\"},    {"]", "\\]"},  {"^", "\\^"},     {"{", "\\{"},     {"|", "\\|"},
                            {"}", "\\}"}};
  for (auto& p : pairs) t.repl[static_cast<unsigned char>(p[0][0])] = p[1];
  return t;
}

std::string CssEscaper(std::string_view s) {
  static const std::map<char32_t, const char*> kTable = {
      {0, "\\0"},     {'\t', "\\9"},  {'\n', "\\a"},  {'\f', "\\c"},  {'\r', "\\d"},  {'"', "\\22"}, {'&', "\\26"},
      {'\'', "\\27"}, {'(', "\\28"},  {')', "\\29"},  {'+', "\\2b"},  {'/', "\\2f"},  {':', "\\3a"}, {';', "\\3b"},
      {'<', "\\3c"},  {'>', "\\3e"},  {'\\', "\\\\"}, {'{', "\\7b"},  {'}', "\\7d"}};
  std::string b;
  size_t written = 0;
  for (size_t i = 0; i < s.size();) {
    auto d = text::DecodeRune(s.substr(i));
    auto it = kTable.find(d.rune);
    if (it != kTable.end()) {
      b.append(s.substr(written, i - written));
      b.append(it->second);
      written = i + d.width;
      // A CSS hex escape runs on over following hex digits and swallows one whitespace character,
      // so a space is added to end it. "<a" becomes "\3c a", as \3ca would name another character,
      // while "<x" needs none and becomes "\3cx". At the end of the input the next character is
      // unknown, so the space is added there too. The escaped backslash is no hex escape and is
      // left out.
      if (std::string_view(it->second) != "\\\\" &&
          (written == s.size() || IsHex(s[written]) || std::string_view("\t\n\f\r ").find(s[written]) != std::string_view::npos)) {
        b.push_back(' ');
      }
    }
    i += d.width;
  }
  if (written == 0) return std::string(s);
  b.append(s.substr(written));
  return b;
}

constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

std::string CssValueFilter(std::string_view s) {
  // Escapes are decoded before the checks, so a forbidden character written as a CSS escape is
  // seen as well. An accepted value is returned in this decoded form.
  std::string b = DecodeCSS(s);
  std::string id;
  for (size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    switch (c) {
      case 0: case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[': case '\\': case ']':
      case '`': case '{': case '}':
        return std::string(kFilterFailsafe);
      case '-':
        // Two hyphens in a row are refused, as they could take part in an HTML comment delimiter.
        // A single one is kept in the value but not in id, so "-moz-binding" is collected as
        // "mozbinding" and caught below.
        if (i != 0 && b[i - 1] == '-') return std::string(kFilterFailsafe);
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x80 && IsCSSNmchar(static_cast<unsigned char>(c))) id.push_back(c);
    }
  }
  // Only id is lowered, which makes the keyword search ignore case; b keeps its own. Since id
  // skips characters outside names, "ex pression" is still found as "expression".
  id = ToLowerAscii(id);
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    return std::string(kFilterFailsafe);
  }
  return b;
}

// Text before the first colon counts as a scheme only if it holds no slash: "/a:b" is a relative
// path and passes, "javascript:x" is refused, and so is ":x" with its empty scheme. Without a
// colon the URL is relative and passes.
bool IsSafeURL(std::string_view s) {
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view protocol = s.substr(0, colon);
    if (protocol.find('/') == std::string_view::npos) {
      if (!EqualFoldAscii(protocol, "http") && !EqualFoldAscii(protocol, "https") && !EqualFoldAscii(protocol, "mailto")) {
        return false;
      }
    }
  }
  return true;
}

// Appends s percent-encoded to b and tells whether anything changed; b gets the full text either
// way. In the switch, continue keeps the character and break goes on to encode it. With norm the
// delimiters stay, so "a b&c" gives a%20b&c; without it the text is one component and gives
// a%20b%26c.
bool ProcessURLOnto(std::string_view s, bool norm, std::string& b) {
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/': case ':': case ';': case '=':
      case '?': case '@': case '[': case ']':
        if (norm) continue;
        break;
      case '-': case '.': case '_': case '~': continue;
      case '%':
        // A complete escape is kept when normalizing, so "%2f" is not encoded twice. A stray
        // percent sign is encoded: "%zz" becomes %25zz.
        if (norm && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) continue;
        break;
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    }
    b.append(s.substr(written, i - written));
    char buf[8];
    // The cast to unsigned char stops a negative char from being widened into more than two
    // digits. Bytes above ASCII are encoded one by one.
    std::snprintf(buf, sizeof buf, "%%%02x", static_cast<unsigned char>(c));
    b.append(buf);
    written = i + 1;
  }
  b.append(s.substr(written));
  return written != 0;
}

std::string UrlProcessor(bool norm, std::string_view s) {
  std::string b;
  if (ProcessURLOnto(s, norm, b)) return b;
  return std::string(s);
}

bool IsHTMLSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == 0x0b; }

// Handles one candidate, s[left, right): leading space, URL, then a descriptor. The URL must pass
// IsSafeURL and the descriptor may hold only ASCII letters, digits and space, as in "a.png 2x";
// otherwise the whole candidate becomes #ZgotmplZ. An empty candidate passes and adds only its
// spaces.
void FilterSrcsetElement(std::string_view s, size_t left, size_t right, std::string& b) {
  size_t start = left;
  while (start < right && IsHTMLSpace(static_cast<unsigned char>(s[start]))) ++start;
  size_t end = right;
  for (size_t i = start; i < right; ++i) {
    if (IsHTMLSpace(static_cast<unsigned char>(s[i]))) {
      end = i;
      break;
    }
  }
  std::string_view url = s.substr(start, end - start);
  if (IsSafeURL(url)) {
    bool ok = true;
    for (size_t i = end; i < right; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (!(IsHTMLSpace(c) || (c < 0x80 && std::isalnum(c)))) {
        ok = false;
        break;
      }
    }
    if (ok) {
      b.append(s.substr(left, start - left));
      ProcessURLOnto(url, true, b);
      b.append(s.substr(end, right - end));
      return;
    }
  }
  b.push_back('#');
  b.append(kFilterFailsafe);
}

// Every comma ends a candidate, and the last one is handled after the loop. Each is judged alone,
// so "a.png 1x, javascript:x 2x" keeps its first part and gives "a.png 1x,#ZgotmplZ".
std::string SrcsetEscaper(std::string_view s) {
  std::string b;
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      FilterSrcsetElement(s, written, i, b);
      b.push_back(',');
      written = i + 1;
    }
  }
  FilterSrcsetElement(s, written, s.size(), b);
  return b;
}

std::string HtmlNameFilter(std::string_view in) {
  // An empty name is refused because it would leave an attribute value with no name before it.
  if (in.empty()) return std::string(kFilterFailsafe);
  std::string s = ToLowerAscii(in);
  // strings.ToLower also lowers non-ASCII letters; names with them fail below anyway.
  if (AttrType(s) != ContentType::Plain) return std::string(kFilterFailsafe);
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::string(kFilterFailsafe);
  }
  return s;
}

std::string JsValEscaper(std::span<const Value> args) {
  Value a;
  if (args.size() == 1) {
    a = args[0];
    if (a.kind() == Kind::Time || a.kind() == Kind::Opaque) {
      // Stringers marshal as their String form; time.Time marshals itself.
      if (a.kind() == Kind::Opaque) a = Value::String(ToText(a));
    }
  } else {
    // Several arguments, or none, become one string and so one JavaScript string literal. This is
    // Sprint and not Stringify, so nils are not dropped first.
    a = Value::String(Sprint(args));
  }
  std::string b;
  if (Error e = AppendJson(b, a, true)) {
    std::string msg = e.text();
    size_t p;
    while ((p = msg.find("*/")) != std::string::npos) msg.replace(p, 2, "* /");
    return " /* " + msg + " */null ";
  }
  if (b.empty()) return " null ";
  char32_t first = text::DecodeRune(b).rune;
  char32_t last = text::DecodeLastRune(b).rune;
  // Spaces keep the value from merging with a word beside it: 42 right after typeof is written as
  // " 42 ". A quoted string starts and ends with a quote and needs none.
  bool pad = IsJSIdentPart(first) || IsJSIdentPart(last);
  std::string out;
  if (pad) out.push_back(' ');
  out.append(b);
  if (pad) out.push_back(' ');
  // U+2028/2029 are already escaped by the JSON encoder.
  return pad ? out : b;
}

}  // namespace

// Unlike the table used by AppendRun, this keeps the plus sign. Bytes above ASCII are copied, so
// UTF-8 text stays intact.
std::string HtmlEscapeString(std::string_view s) {
  std::string b;
  for (char c : s) {
    switch (c) {
      case '\0': b.append("\xEF\xBF\xBD"); break;
      case '"': b.append("&#34;"); break;
      case '\'': b.append("&#39;"); break;
      case '&': b.append("&amp;"); break;
      case '<': b.append("&lt;"); break;
      case '>': b.append("&gt;"); break;
      default: b.push_back(c);
    }
  }
  return b;
}

std::string JsEscapeString(std::string_view s) {
  std::string b;
  static const char kHexU[] = "0123456789ABCDEF";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': b.append("\\\\"); break;
        case '\'': b.append("\\'"); break;
        case '"': b.append("\\\""); break;
        case '<': b.append("\\u003C"); break;
        case '>': b.append("\\u003E"); break;
        case '&': b.append("\\u0026"); break;
        case '=': b.append("\\u003D"); break;
        default:
          if (c < ' ') {
            b.append("\\u00");
            b.push_back(kHexU[c >> 4]);
            b.push_back(kHexU[c & 15]);
          } else {
            b.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto d = text::DecodeRune(s.substr(i));
    if (text::IsPrint(d.rune)) {
      b.append(s.substr(i, d.width));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.rune));
      b.append(buf);
    }
    i += d.width;
  }
  return b;
}

// A space becomes a plus sign, so a real plus has to be encoded: "a b+c" gives a+b%2Bc.
std::string QueryEscape(std::string_view s) {
  std::string b;
  static const char kHexU[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      b.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      b.push_back('+');
    } else {
      b.push_back('%');
      b.push_back(kHexU[c >> 4]);
      b.push_back(kHexU[c & 15]);
    }
  }
  return b;
}

std::string EvalArgs(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == Kind::String) return args[0].AsString();
  return Sprint(args);
}

// Must name exactly the builtins that Run passes to AppendRun. If one were missing here, the two
// functions would call each other without end; an extra one would be escaped as HTML.
bool AppendsInPlace(Builtin fn) {
  return fn == Builtin::EscHtml || fn == Builtin::EscAttr || fn == Builtin::EscRcdata || fn == Builtin::EscNospace;
}

void AppendRun(std::string& out, Builtin fn, std::span<const Value> args) {
  if (!AppendsInPlace(fn)) {
    out.append(Run(fn, args));
    return;
  }
  const Table& table = fn == Builtin::EscNospace ? NospaceTable() : HtmlTable();
  bool bad_runes = fn != Builtin::EscNospace;
  // A lone string goes to HtmlReplace directly, without the separate string that Stringify would
  // build.
  if (args.size() == 1 && args[0].kind() == Kind::String) {
    HtmlReplace(out, args[0].AsString(), table, bad_runes);
  } else {
    HtmlReplace(out, Stringify(args), table, bad_runes);
  }
}

std::string Run(Builtin fn, std::span<const Value> args) {
  static const Table kJsStr = MakeJsStrTable();
  static const Table kJsRegexp = MakeJsRegexpTable();
  switch (fn) {
    case Builtin::EscHtml:
    case Builtin::EscAttr:
    case Builtin::EscRcdata:
    case Builtin::EscNospace: {
      std::string out;
      AppendRun(out, fn, args);
      return out;
    }
    case Builtin::EscComment: return "";
    case Builtin::EscCss: return CssEscaper(Stringify(args));
    case Builtin::EscCssValue: return CssValueFilter(Stringify(args));
    case Builtin::EscHtmlName: return HtmlNameFilter(Stringify(args));
    case Builtin::EscJsRegexp: {
      std::string s = JsReplace(Stringify(args), kJsRegexp);
      // An empty pattern between two slashes would read as the start of a line comment, so an
      // empty group stands in for it.
      return s.empty() ? "(?:)" : s;
    }
    case Builtin::EscJsStr: return JsReplace(Stringify(args), kJsStr);
    // The arguments are passed unflattened because their type shapes the output: the number 1
    // stays a number, the string "1" gets quotes.
    case Builtin::EscJsVal: return JsValEscaper(args);
    case Builtin::EscSrcset: return SrcsetEscaper(Stringify(args));
    case Builtin::EscUrl: return UrlProcessor(false, Stringify(args));
    case Builtin::EscUrlNorm: return UrlProcessor(true, Stringify(args));
    case Builtin::EscUrlFilter: {
      std::string s = Stringify(args);
      // Only the scheme is judged here, and an accepted URL comes back unencoded; EscUrl and
      // EscUrlNorm encode but do not look at the scheme. The leading # turns a refused URL into a
      // fragment of the current page.
      if (!IsSafeURL(s)) return "#" + std::string(kFilterFailsafe);
      return s;
    }
    case Builtin::EvalArgs: return EvalArgs(args);
    default: return "";
  }
}

}  // namespace svc::template_::escape
