/*
 * Rewrites a set of templates so that what actions print is escaped for the place in the HTML
 * where it lands. EscapeTemplate starts an Escaper in a text context, and the Escaper hands a
 * Context from node to node: text moves it through the transition functions, actions pick escapers
 * from it, and branches must join to one context. Edits gather in maps keyed by node while the set
 * stays unchanged. Commit applies them only after the walk has ended without an error and back in
 * text.
 */
#include "service/template/internal/escape.h"

#include <algorithm>
#include <map>
#include <memory>

#include "service/template/internal/utf8.h"
#include "service/template/internal/web_syntax.h"

namespace svc::template_::escape {

using parse::ActionNode;
using parse::BranchNode;
using parse::Builtin;
using parse::CommandNode;
using parse::IdentifierNode;
using parse::ListNode;
using parse::Node;
using parse::NodeType;
using parse::PipeNode;
using parse::TemplateNode;
using parse::TextNode;

namespace {

// --- contexts ------------------------------------------------------------------------

enum class State : uint8_t {
  // The declaration order gives the numbers by which StateName indexes its table, so a new state
  // needs an entry at the same place there.
  Text,
  Tag,
  AttrName,
  AfterName,
  BeforeValue,
  HTMLCmt,
  // Content of textarea and title elements, which runs on as text until the element's own end tag.
  RCDATA,
  // A plain attribute value; URL, Srcset, JS or CSS take its place when the attribute's name calls
  // for them.
  Attr,
  URL,
  Srcset,
  JS,
  JSDqStr,
  JSSqStr,
  JSBqStr,
  JSRegexp,
  JSBlockCmt,
  JSLineCmt,
  CSS,
  CSSDqStr,
  CSSSqStr,
  CSSDqURL,
  CSSSqURL,
  CSSURL,
  CSSBlockCmt,
  CSSLineCmt,
  // Comes with a filled Context::err, and Transition and Join hand it on.
  Error,
  // Follows a break or continue. Control does not reach the end of the list from there, so Join
  // takes the other side's context.
  Dead,
};
// What ends the attribute value being read; None means the position is not inside a value.
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
// Position within a URL. At None an action's value would begin the URL, which is why EscapeAction
// adds a filter there; Unknown arises when joined branches disagree.
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
// What a slash would start at this point of a script. Unknown arises when joined branches
// disagree, and TJS fails if it meets such a slash.
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };
// ScriptType marks the type attribute of a script tag, whose value decides in ContextAfterText
// whether the element's content is still read as script.
enum class Attr : uint8_t { None, Script, ScriptType, Style, URL, Srcset };

const char* StateName(State s) {
  static const char* kNames[] = {"stateText",        "stateTag",        "stateAttrName",   "stateAfterName",
                                 "stateBeforeValue", "stateHTMLCmt",    "stateRCDATA",     "stateAttr",
                                 "stateURL",         "stateSrcset",     "stateJS",         "stateJSDqStr",
                                 "stateJSSqStr",     "stateJSBqStr",    "stateJSRegexp",   "stateJSBlockCmt",
                                 "stateJSLineCmt",   "stateCSS",        "stateCSSDqStr",   "stateCSSSqStr",
                                 "stateCSSDqURL",    "stateCSSSqURL",   "stateCSSURL",     "stateCSSBlockCmt",
                                 "stateCSSLineCmt",  "stateError",      "stateDead"};
  return kNames[static_cast<int>(s)];
}
const char* DelimName(Delim d) {
  static const char* kNames[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote", "delimSpaceOrTagEnd"};
  return kNames[static_cast<int>(d)];
}
const char* UrlPartName(UrlPart u) {
  static const char* kNames[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag", "urlPartUnknown"};
  return kNames[static_cast<int>(u)];
}
const char* JsCtxName(JsCtx j) {
  static const char* kNames[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
  return kNames[static_cast<int>(j)];
}
const char* AttrName(Attr a) {
  static const char* kNames[] = {"attrNone", "attrScript", "attrScriptType", "attrStyle", "attrURL", "attrSrcset"};
  return kNames[static_cast<int>(a)];
}
const char* ElementName(Element e) {
  static const char* kNames[] = {"elementNone", "elementScript", "elementStyle", "elementTextarea", "elementTitle"};
  return kNames[static_cast<int>(e)];
}

// Why escaping failed. A line of 0 means that none is known, and EscapeTemplate then leaves the
// number out of its message.
struct EscError {
  const Node* node = nullptr;
  int line = 0;
  std::string name;
  std::string description;
};

// The position reached between two nodes. It is passed by value, so each branch goes on from its
// own copy; a default Context is plain HTML text.
struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart url_part = UrlPart::None;
  JsCtx js_ctx = JsCtx::Regexp;
  Attr attr = Attr::None;
  Element element = Element::None;
  const Node* n = nullptr;  // for range break/continue
  std::shared_ptr<EscError> err;

  // Leaves out n, which only tells where a break or continue stood. Errors are equal only when
  // they are the same object, because err is compared as a pointer.
  bool Eq(const Context& d) const {
    return state == d.state && delim == d.delim && url_part == d.url_part && js_ctx == d.js_ctx && attr == d.attr &&
           element == d.element && err == d.err;
  }

  std::string String() const {
    std::string s = "{";
    s += StateName(state);
    s += " ";
    s += DelimName(delim);
    s += " ";
    s += UrlPartName(url_part);
    s += " ";
    s += JsCtxName(js_ctx);
    s += " ";
    s += AttrName(attr);
    s += " ";
    s += ElementName(element);
    s += " ";
    s += err ? err->description : "<nil>";
    s += "}";
    return s;
  }

  // Names the copy of a template made for one start context, since the same body needs different
  // escapers in different places. Fields at their defaults are left out: template x called at the
  // start of a double-quoted URL value becomes x$htmltemplate_stateURL_delimDoubleQuote_attrURL.
  // In text the name stays as it is.
  std::string Mangle(const std::string& name) const {
    if (state == State::Text) return name;
    std::string s = name + "$htmltemplate_" + StateName(state);
    if (delim != Delim::None) s += std::string("_") + DelimName(delim);
    if (url_part != UrlPart::None) s += std::string("_") + UrlPartName(url_part);
    if (js_ctx != JsCtx::Regexp) s += std::string("_") + JsCtxName(js_ctx);
    if (attr != Attr::None) s += std::string("_") + AttrName(attr);
    if (element != Element::None) s += std::string("_") + ElementName(element);
    return s;
  }
};

Context ErrorContext(const Node* node, int line, std::string desc) {
  Context c;
  c.state = State::Error;
  c.err = std::make_shared<EscError>();
  c.err->node = node;
  c.err->line = line;
  c.err->description = std::move(desc);
  return c;
}

// EscapeText drops the text of these states from the output when it lies outside an attribute
// value.
bool IsComment(State s) {
  return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt || s == State::CSSBlockCmt ||
         s == State::CSSLineCmt;
}

// Ignores parameters, letter case and surrounding white space, so "Text/JavaScript; charset=utf-8"
// matches text/javascript. An empty type matches nothing.
bool IsJSType(std::string_view mime) {
  if (size_t semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  std::string m = ToLowerAscii(mime);
  size_t b = m.find_first_not_of(" \t\n\r\v\f");
  size_t e = m.find_last_not_of(" \t\n\r\v\f");
  // With only white space left both searches return npos, which substr would reject by throwing;
  // testing b avoids that.
  m = b == std::string::npos ? "" : m.substr(b, e - b + 1);
  static const char* kTypes[] = {"application/ecmascript",
                                 "application/javascript",
                                 "application/json",
                                 "application/ld+json",
                                 "application/x-ecmascript",
                                 "application/x-javascript",
                                 "module",
                                 "text/ecmascript",
                                 "text/javascript",
                                 "text/javascript1.0",
                                 "text/javascript1.1",
                                 "text/javascript1.2",
                                 "text/javascript1.3",
                                 "text/javascript1.4",
                                 "text/javascript1.5",
                                 "text/jscript",
                                 "text/livescript",
                                 "text/x-ecmascript",
                                 "text/x-javascript"};
  for (const char* t : kTypes) {
    if (m == t) return true;
  }
  return false;
}

// --- HTML entities (html.UnescapeString) ---------------------------------------------------

std::string UnescapeHtml(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  // The semicolon is part of the key, so a name decodes without one only if it is also listed that
  // way. A name that is not listed stays in the text as written.
  static const std::map<std::string_view, char32_t> kEntities = {
      {"amp;", '&'}, {"amp", '&'},   {"lt;", '<'},     {"lt", '<'},     {"gt;", '>'},   {"gt", '>'},
      {"quot;", '"'}, {"quot", '"'}, {"apos;", '\''}, {"nbsp;", 0xA0}, {"nbsp", 0xA0}, {"num;", '#'},
      {"quest;", '?'}, {"sol;", '/'}, {"colon;", ':'}, {"Tab;", '\t'}, {"NewLine;", '\n'},
  };
  // Characters for the numeric references 0x80 to 0x9F, indexed by the number minus 0x80.
  // Reference 150 is 0x96, takes entry 22 and becomes 0x2013.
  static const char32_t kC1[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                   0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view rest = s.substr(i);
    if (rest.size() > 1 && rest[1] == '#') {
      size_t j = 2;
      bool hex = false;
      // At least two characters must follow the number sign; a shorter tail keeps its ampersand as
      // plain text.
      if (rest.size() <= 3) {
        out.push_back('&');
        ++i;
        continue;
      }
      if (rest[j] == 'x' || rest[j] == 'X') {
        hex = true;
        ++j;
      }
      size_t digits_start = j;
      uint64_t x = 0;
      while (j < rest.size()) {
        char c = rest[j];
        int d = -1;
        if (c >= '0' && c <= '9') {
          d = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          d = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          d = c - 'A' + 10;
        }
        if (d < 0) break;
        // Stops growing once x has passed the last code point, so a long run of digits cannot
        // overflow. The digits are still consumed, and the result is 0xFFFD.
        if (x < 0x110000) x = x * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        ++j;
      }
      if (j == digits_start) {
        out.push_back('&');
        ++i;
        continue;
      }
      if (j < rest.size() && rest[j] == ';') ++j;
      char32_t r = static_cast<char32_t>(x);
      if (x >= 0x80 && x <= 0x9F) {
        r = kC1[x - 0x80];
      } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
        r = 0xFFFD;
      }
      text::AppendRune(out, r);
      i += j;
      continue;
    }
    // The name is the longest run of letters and digits and is looked up as a whole, so a listed
    // name followed directly by more letters is not recognised.
    size_t j = 1;
    while (j < rest.size() && std::isalnum(static_cast<unsigned char>(rest[j]))) ++j;
    if (j < rest.size() && rest[j] == ';') ++j;
    auto it = kEntities.find(rest.substr(1, j - 1));
    if (j > 1 && it != kEntities.end()) {
      text::AppendRune(out, it->second);
      i += j;
      continue;
    }
    // j is at least 1, so the loop moves on even for a lone ampersand.
    out.append(rest.substr(0, j));
    i += j;
  }
  return out;
}

// --- transitions ----------------------------------------------------------------------------

size_t IndexAny(std::string_view s, std::string_view chars) {
  size_t i = s.find_first_of(chars);
  return i;
}

// Index of any of the given runes (UTF-8 aware for the few non-ASCII ones used).
size_t IndexAnyRunes(std::string_view s, std::u32string_view runes) {
  for (size_t i = 0; i < s.size();) {
    auto d = text::DecodeRune(s.substr(i));
    if (runes.find(d.rune) != std::u32string_view::npos) return i;
    i += d.width;
  }
  return std::string_view::npos;
}

bool AsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool AsciiAlphaNum(char c) { return AsciiAlpha(c) || (c >= '0' && c <= '9'); }

// Returns the index after the tag name and the element it stands for. An index equal to i means
// there is no name, as a name must begin with a letter. Names other than the four special ones
// give None.
std::pair<size_t, Element> EatTagName(std::string_view s, size_t i) {
  if (i == s.size() || !AsciiAlpha(s[i])) return {i, Element::None};
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (AsciiAlphaNum(x)) {
      ++j;
      continue;
    }
    // A colon or hyphen belongs to the name only if a letter or digit follows: x-y is one name,
    // while x- ends after the x.
    if ((x == ':' || x == '-') && j + 1 < s.size() && AsciiAlphaNum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  std::string name = ToLowerAscii(s.substr(i, j - i));
  Element e = Element::None;
  if (name == "script") {
    e = Element::Script;
  } else if (name == "style") {
    e = Element::Style;
  } else if (name == "textarea") {
    e = Element::Textarea;
  } else if (name == "title") {
    e = Element::Title;
  }
  return {j, e};
}

// Returns s.size() when nothing but white space is left; the tag transitions then keep their state
// for the next node.
size_t EatWhiteSpace(std::string_view s, size_t i) {
  for (size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')) return j;
  }
  return s.size();
}

// Returns the end of the attribute name, or npos with err set.
size_t EatAttrName(std::string_view s, size_t i, std::shared_ptr<EscError>& err) {
  for (size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ': case '\t': case '\n': case '\f': case '\r': case '=': case '>': return j;
      // A quote or less-than sign inside a name fails the escape rather than being taken as part
      // of the name.
      case '\'': case '"': case '<': {
        err = std::make_shared<EscError>();
        std::string_view tail = s.substr(0, std::min<size_t>(s.size(), 32));
        err->description = svc::Quote(s.substr(j, 1)) + " in attribute name: " + svc::Quote(tail);
        return std::string_view::npos;
      }
      default: break;
    }
  }
  return s.size();
}

State ElementContentState(Element e) {
  switch (e) {
    case Element::None: return State::Text;
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea:
    case Element::Title: return State::RCDATA;
  }
  return State::Text;
}

// ScriptType gets the plain Attr state: its value is escaped like any other, and only
// ContextAfterText looks at what it says.
State AttrStartState(Attr a) {
  switch (a) {
    case Attr::None: return State::Attr;
    case Attr::Script: return State::JS;
    case Attr::ScriptType: return State::Attr;
    case Attr::Style: return State::CSS;
    case Attr::URL: return State::URL;
    case Attr::Srcset: return State::Srcset;
  }
  return State::Attr;
}

using Step = std::pair<Context, size_t>;

// Looks for the next comment or tag start. A less-than sign that begins neither, as in a < b, is
// passed over, and EscapeText writes it as an entity.
Step TText(Context c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i).starts_with("<!--")) {
      Context d;
      d.state = State::HTMLCmt;
      return {d, i + 4};
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      ++i;
    }
    auto [j, e] = EatTagName(s, i);
    if (j != i) {
      // An end tag opens no content. Were the element kept, text after a closing title tag would
      // be read as title content.
      if (end) e = Element::None;
      Context d;
      d.state = State::Tag;
      d.element = e;
      return {d, j};
    }
    k = j;
  }
}

Step TTag(Context c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    Context d;
    d.state = ElementContentState(c.element);
    // The element stays in the context so that TSpecialTagEnd knows which end tag closes the
    // content.
    d.element = c.element;
    return {d, i + 1};
  }
  std::shared_ptr<EscError> err;
  size_t j = EatAttrName(s, i, err);
  if (err) {
    Context d;
    d.state = State::Error;
    d.err = err;
    return {d, s.size()};
  }
  // Only an equals sign with no name before it gets here: EatAttrName fails on quotes, and the
  // other characters it stops at were handled above.
  if (i == j) {
    return {ErrorContext(nullptr, 0, "expected space, attr name, or end of tag, but got " + svc::Quote(s.substr(i))),
            s.size()};
  }
  std::string attr_name = ToLowerAscii(s.substr(i, j - i));
  Attr attr = Attr::None;
  if (c.element == Element::Script && attr_name == "type") {
    attr = Attr::ScriptType;
  } else {
    switch (AttrType(attr_name)) {
      case ContentType::URL: attr = Attr::URL; break;
      case ContentType::CSS: attr = Attr::Style; break;
      case ContentType::JS: attr = Attr::Script; break;
      case ContentType::Srcset: attr = Attr::Srcset; break;
      default: break;
    }
  }
  Context d;
  // A name that reaches the end of the text may go on in the next node, so it stays open as
  // AttrName.
  d.state = j == s.size() ? State::AttrName : State::AfterName;
  d.element = c.element;
  d.attr = attr;
  return {d, j};
}

// Continues a name left open by an earlier node and keeps the attribute kind found so far.
Step TAttrName(Context c, std::string_view s) {
  std::shared_ptr<EscError> err;
  size_t i = EatAttrName(s, 0, err);
  if (err) {
    Context d;
    d.state = State::Error;
    d.err = err;
    return {d, s.size()};
  }
  if (i != s.size()) c.state = State::AfterName;
  return {c, i};
}

Step TAfterName(Context c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  // Without an equals sign the attribute has no value, and the character is left for TTag to read.
  if (s[i] != '=') {
    c.state = State::Tag;
    return {c, i};
  }
  c.state = State::BeforeValue;
  return {c, i + 1};
}

// Consumes an opening quote, but not the first character of an unquoted value, as that already
// belongs to the value.
Step TBeforeValue(Context c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim delim = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') {
    delim = Delim::SingleQuote;
    ++i;
  } else if (s[i] == '"') {
    delim = Delim::DoubleQuote;
    ++i;
  }
  c.state = AttrStartState(c.attr);
  c.delim = delim;
  return {c, i};
}

Step THTMLCmt(Context c, std::string_view s) {
  size_t i = s.find("-->");
  if (i != std::string_view::npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// Returns the offset of the end tag in the s passed in; res counts what remove_prefix has cut off.
// If the </ at offset 2 belongs to another tag, res becomes 4, and a match at 2 in the remainder
// is reported as 6. A separator must follow the name, so a longer name with the same start is no
// match.
size_t IndexTagEnd(std::string_view s, std::string_view tag) {
  size_t res = 0;
  const size_t plen = 2;
  while (!s.empty()) {
    size_t i = s.find("</");
    if (i == std::string_view::npos) return std::string_view::npos;
    s.remove_prefix(i + plen);
    if (tag.size() <= s.size() && EqualFoldAscii(tag, s.substr(0, tag.size()))) {
      s.remove_prefix(tag.size());
      if (!s.empty() && std::string_view("> \t\n\f/").find(s[0]) != std::string_view::npos) return res + i;
      res += tag.size();
    }
    res += i + plen;
  }
  return std::string_view::npos;
}

// Stops right before the end tag of a special element and returns a text context, so that TText
// reads the tag itself next. With no such element or no end tag, the whole text stays in c.
Step TSpecialTagEnd(Context c, std::string_view s) {
  if (c.element != Element::None) {
    std::string_view tag;
    switch (c.element) {
      case Element::Script: tag = "script"; break;
      case Element::Style: tag = "style"; break;
      case Element::Textarea: tag = "textarea"; break;
      case Element::Title: tag = "title"; break;
      default: break;
    }
    size_t i = IndexTagEnd(s, tag);
    if (i != std::string_view::npos) return {Context{}, i};
  }
  return {c, s.size()};
}

Step TAttr(Context c, std::string_view s) { return {c, s.size()}; }

// Reads the whole piece at once. A # or ? moves to QueryOrFrag, which is not left again here;
// other text that is not blank moves None to PreQuery; white space alone changes nothing.
Step TURL(Context c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url_part = UrlPart::QueryOrFrag;
  } else if (s.size() != EatWhiteSpace(s, 0) && c.url_part == UrlPart::None) {
    c.url_part = UrlPart::PreQuery;
  }
  return {c, s.size()};
}

std::string_view TrimRightJsSpace(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    auto d = text::DecodeLastRune(s);
    if (d.rune == '\t' || d.rune == '\n' || d.rune == '\f' || d.rune == '\r' || d.rune == ' ' || d.rune == 0x2028 ||
        d.rune == 0x2029) {
      s.remove_suffix(d.width);
      continue;
    }
    return s;
  }
}

// Judges by the last token of s what a slash after it would start. Blank text leaves the earlier
// answer standing.
JsCtx NextJSCtx(std::string_view s, JsCtx preceding) {
  s = TrimRightJsSpace(s);
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      // An odd run of signs, as in a+, ends in an operator that still needs an operand, so a
      // regular expression may follow. An even run, as in a++, is taken as an increment of a
      // value, so a slash divides.
      if (((n - start) & 1) == 1) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
    case '.':
      // A dot after a digit, as in 42., ends a number.
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
      return JsCtx::Regexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^': case '?':
    case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JsCtx::Regexp;
    default: {
      size_t j = n;
      while (j > 0 && IsJSIdentPart(static_cast<unsigned char>(s[j - 1]))) --j;
      static const char* kKeywords[] = {"break", "case",       "continue", "delete", "do",  "else",   "finally",
                                        "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
      // The whole trailing identifier is compared, so a name that merely ends in a keyword does
      // not count as one.
      std::string_view word = s.substr(j);
      for (const char* k : kKeywords) {
        if (word == k) return JsCtx::Regexp;
      }
      // Also reached for characters such as a closing parenthesis or bracket, where word is empty:
      // they end a value, so a slash divides.
      return JsCtx::DivOp;
    }
  }
}

Step TJS(Context c, std::string_view s) {
  size_t i = s.find_first_of("\"`'/");
  if (i == std::string_view::npos) {
    c.js_ctx = NextJSCtx(s, c.js_ctx);
    return {c, s.size()};
  }
  // Has to come before the switch, because a slash is judged by the code in front of it.
  c.js_ctx = NextJSCtx(s.substr(0, i), c.js_ctx);
  switch (s[i]) {
    // js_ctx has no meaning within a literal; one fixed value keeps contexts equal in Join that
    // differ in nothing else.
    case '"': c.state = State::JSDqStr; c.js_ctx = JsCtx::Regexp; break;
    case '\'': c.state = State::JSSqStr; c.js_ctx = JsCtx::Regexp; break;
    case '`': c.state = State::JSBqStr; c.js_ctx = JsCtx::Regexp; break;
    case '/':
      // Entering a comment leaves js_ctx alone, so a slash after the comment is judged by the code
      // in front of it.
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::JSBlockCmt;
        ++i;
      } else if (c.js_ctx == JsCtx::Regexp) {
        c.state = State::JSRegexp;
      } else if (c.js_ctx == JsCtx::DivOp) {
        // A division needs an operand next, so another slash would start a regular expression.
        c.js_ctx = JsCtx::Regexp;
      } else {
        std::string_view tail = s.substr(i);
        size_t lim = 0;
        // Counts 32 runes rather than bytes, so the excerpt in the message does not split a
        // character.
        for (int k = 0; k < 32 && lim < tail.size(); ++k) lim += text::DecodeRune(tail.substr(lim)).width;
        return {ErrorContext(nullptr, 0, "'/' could start a division or regexp: " + svc::Quote(tail.substr(0, lim))),
                s.size()};
      }
      break;
    default: break;
  }
  return {c, i + 1};
}

Step TJSDelimited(Context c, std::string_view s) {
  std::string_view specials = "\\\"";
  switch (c.state) {
    case State::JSSqStr: specials = "\\'"; break;
    case State::JSBqStr: specials = "`\\"; break;
    case State::JSRegexp: specials = "\\/[]"; break;
    default: break;
  }
  size_t k = 0;
  bool in_charset = false;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        // Steps over the escaped character, so that an escaped quote does not close the string. A
        // backslash at the very end fails, because the character it applies to is not in this
        // text.
        ++i;
        if (i == s.size()) {
          return {ErrorContext(nullptr, 0, "unfinished escape sequence in JS string: " + svc::Quote(s)), s.size()};
        }
        break;
      // Brackets are among the specials only for regular expressions. Within a character class a
      // slash is literal, so [/] does not close the expression.
      case '[': in_charset = true; break;
      case ']': in_charset = false; break;
      default:
        if (!in_charset) {
          c.state = State::JS;
          // The finished literal is a value, so a slash after it divides.
          c.js_ctx = JsCtx::DivOp;
          return {c, i + 1};
        }
    }
    k = i + 1;
  }
  // in_charset is local and not carried to the next node, so a class must be closed in the text
  // that opens it.
  if (in_charset) return {ErrorContext(nullptr, 0, "unfinished JS regexp charset: " + svc::Quote(s)), s.size()};
  return {c, s.size()};
}

Step TBlockCmt(Context c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return {c, i + 2};
}

// Leaves the line end unread, as it belongs to the code after the comment and counts there as
// white space.
Step TLineCmt(Context c, std::string_view s) {
  size_t i;
  State end_state;
  if (c.state == State::JSLineCmt) {
    i = IndexAnyRunes(s, U"\n\r\u2028\u2029");
    end_state = State::JS;
  } else {
    i = IndexAny(s, "\n\f\r");
    end_state = State::CSS;
  }
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = end_state;
  return {c, i};
}

// The character before the keyword must not be a name character, so curl( is not taken for url(.
// Letter case is ignored in b only; kw must be given in lower case.
bool EndsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  size_t i = b.size() - kw.size();
  if (i != 0) {
    auto d = text::DecodeLastRune(b.substr(0, i));
    if (IsCSSNmchar(d.rune)) return false;
  }
  return ToLowerAscii(b.substr(i)) == kw;
}

Step TCSS(Context c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && std::string_view("\t\n\f\r ").find(p.back()) != std::string_view::npos) p.remove_suffix(1);
        if (EndsWithCSSKeyword(p, "url")) {
          std::string_view rest = s.substr(i + 1);
          size_t lead = 0;
          while (lead < rest.size() && std::string_view("\t\n\f\r ").find(rest[lead]) != std::string_view::npos) ++lead;
          size_t j = i + 1 + lead;
          if (j != s.size() && s[j] == '"') {
            c.state = State::CSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            c.state = State::CSSSqURL;
            ++j;
          } else {
            // An unquoted URL begins with this very character, so nothing is consumed for it.
            c.state = State::CSSURL;
          }
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = State::CSSLineCmt;
            return {c, i + 2};
          }
          if (s[i + 1] == '*') {
            c.state = State::CSSBlockCmt;
            return {c, i + 2};
          }
        }
        break;
      case '"': c.state = State::CSSDqStr; return {c, i + 1};
      case '\'': c.state = State::CSSSqStr; return {c, i + 1};
      default: break;
    }
    k = i + 1;
  }
}

// Serves CSS strings as well as URLs. Both track url_part through TURL, because EscapeAction
// chooses its escapers by it for either kind.
Step TCSSStr(Context c, std::string_view s) {
  std::string_view end_and_esc;
  switch (c.state) {
    case State::CSSDqStr:
    case State::CSSDqURL: end_and_esc = "\\\""; break;
    case State::CSSSqStr:
    case State::CSSSqURL: end_and_esc = "\\'"; break;
    // An unquoted URL ends at white space or a closing parenthesis, a quoted one only at its
    // quote.
    default: end_and_esc = "\\\t\n\f\r )"; break;
  }
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(end_and_esc, k);
    if (i == std::string_view::npos) {
      std::string dec = DecodeCSS(s.substr(k));
      auto [c2, nread] = TURL(c, dec);
      (void)nread;
      return {c2, s.size()};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        return {ErrorContext(nullptr, 0, "unfinished escape sequence in CSS string: " + svc::Quote(s)), s.size()};
      }
    } else {
      c.state = State::CSS;
      return {c, i + 1};
    }
    c = TURL(c, DecodeCSS(s.substr(0, i + 1))).first;
    k = i + 1;
  }
}

Step TError(Context c, std::string_view s) { return {c, s.size()}; }

Step Transition(State st, Context c, std::string_view s) {
  switch (st) {
    case State::Text: return TText(c, s);
    case State::Tag: return TTag(c, s);
    case State::AttrName: return TAttrName(c, s);
    case State::AfterName: return TAfterName(c, s);
    case State::BeforeValue: return TBeforeValue(c, s);
    case State::HTMLCmt: return THTMLCmt(c, s);
    case State::RCDATA: return TSpecialTagEnd(c, s);
    case State::Attr: return TAttr(c, s);
    case State::URL:
    case State::Srcset: return TURL(c, s);
    case State::JS: return TJS(c, s);
    case State::JSDqStr:
    case State::JSSqStr:
    case State::JSBqStr:
    case State::JSRegexp: return TJSDelimited(c, s);
    case State::JSBlockCmt:
    case State::CSSBlockCmt: return TBlockCmt(c, s);
    case State::JSLineCmt:
    case State::CSSLineCmt: return TLineCmt(c, s);
    case State::CSS: return TCSS(c, s);
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL: return TCSSStr(c, s);
    case State::Error:
    case State::Dead: return TError(c, s);
  }
  return TError(c, s);
}

std::string_view DelimEnds(Delim d) {
  switch (d) {
    case Delim::DoubleQuote: return "\"";
    case Delim::SingleQuote: return "'";
    case Delim::SpaceOrTagEnd: return " \t\n\f\r>";
    default: return "";
  }
}

// Reads one step of text and returns the new context with the number of bytes used; EscapeText
// calls it until the text is used up. Outside an attribute value the state's own function reads.
// Inside one the delimiter is searched first, since it ends the value whatever the state within.
Step ContextAfterText(Context c, std::string_view s) {
  if (c.delim == Delim::None) {
    auto [c1, i] = TSpecialTagEnd(c, s);
    // The end tag stands right at the start: only the state changes, and the caller reads the tag
    // in the next step.
    if (i == 0) return {c1, 0};
    // The piece is cut at the end tag because HTML closes a script or style element there, even in
    // the middle of a string.
    return Transition(c.state, c, s.substr(0, i));
  }
  size_t i = s.find_first_of(DelimEnds(c.delim));
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    // These characters in an unquoted value suggest faulty quoting, so the template is refused.
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos) {
      return {ErrorContext(nullptr, 0, svc::Quote(s.substr(j, 1)) + " in unquoted attr: " + svc::Quote(s.substr(0, i))),
              s.size()};
    }
  }
  // The value goes on past this text. A browser decodes character references before it reads a
  // URL, script or style, so the transitions get the decoded text. Decoding may change the length,
  // hence the count returned is that of s.
  if (i == s.size()) {
    std::string u = UnescapeHtml(s);
    std::string_view uv = u;
    while (!uv.empty()) {
      auto [c1, i1] = Transition(c.state, c, uv);
      c = c1;
      uv.remove_prefix(i1);
      if (i1 == 0 && c.state == c1.state) break;  // cannot happen for these states; guards a loop
    }
    return {c, s.size()};
  }
  // The value ends within this text, so its inner state is dropped. Only the element lives on, and
  // a type that is not a script type clears it, which makes the content plain text.
  Element element = c.element;
  if (c.state == State::Attr && c.element == Element::Script && c.attr == Attr::ScriptType &&
      !IsJSType(s.substr(0, i))) {
    element = Element::None;
  }
  // A closing quote is consumed, while a space or tag end is left for TTag, which has to see it.
  if (c.delim != Delim::SpaceOrTagEnd) ++i;
  Context d;
  d.state = State::Tag;
  d.element = element;
  return {d, i};
}

// Makes the step that an action causes by printing where markup is expected: it starts an
// attribute name within a tag, or an unquoted value after an equals sign. EscapeAction needs this
// before it picks escapers.
Context Nudge(Context c) {
  switch (c.state) {
    case State::Tag: c.state = State::AttrName; break;
    case State::BeforeValue:
      c.state = AttrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = Attr::None;
      break;
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = Attr::None;
      break;
    default: break;
  }
  return c;
}

// Merges the end contexts of two branches. An error wins, and a dead side yields the other. If
// only url_part or only js_ctx differs, that field becomes Unknown, which does no harm unless a
// later action or slash depends on it.
Context Join(Context a, Context b, const Node* node, const std::string& node_name, int depth = 0) {
  if (a.state == State::Error) return a;
  if (b.state == State::Error) return b;
  if (a.state == State::Dead) return b;
  if (b.state == State::Dead) return a;
  if (a.Eq(b)) return a;
  Context c = a;
  c.url_part = b.url_part;
  if (c.Eq(b)) {
    c.url_part = UrlPart::Unknown;
    return c;
  }
  c = a;
  c.js_ctx = b.js_ctx;
  if (c.Eq(b)) {
    c.js_ctx = JsCtx::Unknown;
    return c;
  }
  Context na = Nudge(a), nb = Nudge(b);
  // An action after an equals sign leaves an unquoted value, while an empty else branch still
  // waits for one; nudging both makes them equal. Nudging twice changes nothing, so the inner call
  // does not recurse again.
  if (!(na.Eq(a) && nb.Eq(b)) && depth < 4) {
    Context e = Join(na, nb, node, node_name, depth + 1);
    if (e.state != State::Error) return e;
  }
  return ErrorContext(node, 0,
                      "{{" + node_name + "}} branches end in different contexts: " + a.String() + ", " + b.String());
}

// --- the escaper ----------------------------------------------------------------------------------

// Nodes one escaping run may visit.
constexpr uint64_t kMaxEscapeWork = 2'000'000;

// Contexts seen at the break and continue nodes of one range, kept until JoinRange merges them
// with the end of the body.
struct RangeContext {
  RangeContext* outer = nullptr;
  std::vector<Context> breaks;
  std::vector<Context> continues;
};

bool IsPredefinedEscaper(std::string_view name) { return name == "html" || name == "urlquery"; }

// Maps an escaper to the predefined one it corresponds to, so that EnsurePipelineContains notices
// when both would run. Other names come back unchanged.
std::string_view NormalizeEscFn(std::string_view e) {
  if (e == "_html_template_attrescaper" || e == "_html_template_htmlescaper" || e == "_html_template_rcdataescaper") {
    return "html";
  }
  if (e == "_html_template_urlescaper" || e == "_html_template_urlnormalizer") return "urlquery";
  return e;
}

// True when next need not run after last; AppendCmd then drops next.
bool Redundant(std::string_view last, std::string_view next) {
  if (last == "_html_template_commentescaper") {
    return next == "_html_template_attrescaper" || next == "_html_template_nospaceescaper" ||
           next == "_html_template_htmlescaper";
  }
  if (last == "_html_template_cssescaper" || last == "_html_template_jsregexpescaper" ||
      last == "_html_template_jsstrescaper") {
    return next == "_html_template_attrescaper";
  }
  if (last == "_html_template_urlescaper") return next == "_html_template_urlnormalizer";
  return false;
}

std::unique_ptr<CommandNode> NewIdentCmd(const std::string& name, int pos) {
  auto cmd = std::make_unique<CommandNode>(pos);
  auto id = std::make_unique<IdentifierNode>(pos, name);
  // The lookups fill in builtin here because this node is built by hand and not by the parser.
  id->builtin = parse::LookupEscaper(name);
  if (id->builtin == Builtin::None) id->builtin = parse::LookupBuiltin(name);
  cmd->args.push_back(std::move(id));
  return cmd;
}

void AppendCmd(std::vector<std::unique_ptr<CommandNode>>& cmds, std::unique_ptr<CommandNode> cmd) {
  if (!cmds.empty()) {
    const Node* last = cmds.back()->args[0].get();
    const Node* next = cmd->args[0].get();
    if (last->type == NodeType::Identifier && next->type == NodeType::Identifier &&
        Redundant(static_cast<const IdentifierNode*>(last)->ident, static_cast<const IdentifierNode*>(next)->ident)) {
      return;
    }
  }
  cmds.push_back(std::move(cmd));
}

// Adds the escapers in s to the pipeline without doubling one the template already has. For x |
// html and the HTML escaper in s, both normalise to html: the entry in s becomes html, the last
// command is cut, and html is appended again. s is a copy because its entries are changed.
void EnsurePipelineContains(PipeNode* p, std::vector<std::string> s) {
  if (s.empty()) return;
  size_t pipeline_len = p->cmds.size();
  if (pipeline_len > 0) {
    CommandNode* last = p->cmds[pipeline_len - 1].get();
    if (last->args[0]->type == NodeType::Identifier) {
      auto* id = static_cast<IdentifierNode*>(last->args[0].get());
      std::string esc = id->ident;
      if (IsPredefinedEscaper(esc)) {
        if (p->cmds.size() == 1 && last->args.size() > 1) {
          // {{html x y}} -> {{_eval_args_ x y | html | ...}}
          auto eval = std::make_unique<IdentifierNode>(id->pos, "_eval_args_");
          eval->builtin = Builtin::EvalArgs;
          last->args[0] = std::move(eval);
          AppendCmd(p->cmds, NewIdentCmd(esc, p->pos));
          ++pipeline_len;
        }
        bool dup = false;
        for (auto& e : s) {
          if (NormalizeEscFn(esc) == NormalizeEscFn(e)) {
            e = esc;
            dup = true;
          }
        }
        // Leaves the template's own escaper out of the copy below; its entry in s brings it back
        // at the right place in the order.
        if (dup) --pipeline_len;
      }
    }
  }
  std::vector<std::unique_ptr<CommandNode>> new_cmds;
  std::vector<std::string> inserted;
  for (size_t i = 0; i < pipeline_len; ++i) {
    if (p->cmds[i]->args[0]->type == NodeType::Identifier) {
      inserted.emplace_back(NormalizeEscFn(static_cast<IdentifierNode*>(p->cmds[i]->args[0].get())->ident));
    }
    new_cmds.push_back(std::move(p->cmds[i]));
  }
  for (const auto& name : s) {
    if (std::find(inserted.begin(), inserted.end(), NormalizeEscFn(name)) == inserted.end()) {
      AppendCmd(new_cmds, NewIdentCmd(name, p->pos));
    }
  }
  p->cmds = std::move(new_cmds);
}

class Escaper {
 public:
  explicit Escaper(parse::TreeSet& set) : set_(set), work_(&own_work_) {}

  // Template lookups: the set first, then templates derived during escaping.
  parse::Tree* Lookup(const std::string& name) {
    if (auto it = set_.trees.find(name); it != set_.trees.end()) return it->second.get();
    if (auto it = derived_.find(name); it != derived_.end()) return it->second.get();
    return nullptr;
  }

  // Escapes a template for a call in context c and returns its end context with the name the call
  // must use. Outside text the body is copied under the mangled name, so that edits for this
  // context stay apart from those for others.
  std::pair<Context, std::string> EscapeTree(Context c, const Node* node, const std::string& name, int line) {
    std::string dname = c.Mangle(name);
    // Noted before the lookup, as the filter in EscapeTemplateBody reads it to learn whether a
    // body called itself.
    called_[dname] = true;
    // Ends recursion: EscapeTemplateBody stores an assumed context here before it walks the body.
    if (auto it = output_.find(dname); it != output_.end()) return {it->second, dname};
    parse::Tree* t = Lookup(name);
    if (t == nullptr) {
      return {ErrorContext(node, line, "no such template " + svc::Quote(name)), dname};
    }
    if (dname != name) {
      parse::Tree* dt = Lookup(dname);
      if (dt == nullptr) {
        auto nt = std::make_shared<parse::Tree>();
        nt->name = dname;
        nt->root = t->root->CopyList();
        derived_[dname] = nt;
        dt = nt.get();
      }
      t = dt;
    }
    return {ComputeOutCtx(c, t), dname};
  }

  // Applies all gathered edits to the nodes. EscapeTemplate calls it only after success, so a
  // failed run leaves the set as it was.
  void Commit() {
    // Derived copies enter the set under their mangled names, where the calls renamed below will
    // look for them.
    for (auto& [name, t] : derived_) {
      if (set_.trees.find(name) == set_.trees.end()) {
        auto nt = std::make_unique<parse::Tree>();
        nt->name = name;
        nt->root = std::move(t->root);
        // Edits recorded against the derived tree's nodes stay valid: the
        // nodes moved, their addresses did not.
        set_.trees[name] = std::move(nt);
      }
    }
    for (auto& [n, s] : action_edits_) EnsurePipelineContains(n->pipe.get(), s);
    for (auto& [n, name] : template_edits_) n->name = name;
    for (auto& [n, text] : text_edits_) n->text = text;
    called_.clear();
    action_edits_.clear();
    template_edits_.clear();
    text_edits_.clear();
  }

 private:
  Context Escape(Context c, Node* n) {
    // depth_ is handed on to trial escapers, so the bound on recursion also holds across template
    // calls.
    if (++depth_ > 2 * parse::kMaxParseDepth + 100) {
      --depth_;
      return ErrorContext(n, 0, "template nesting too deep to escape");
    }
    // Every range body is escaped twice (once more for loop re-entry), so
    // nested ranges cost exponential work; bound it.
    if (++*work_ > kMaxEscapeWork) {
      --depth_;
      return ErrorContext(n, 0, "template too complex to escape");
    }
    Context r = EscapeNode(c, n);
    --depth_;
    return r;
  }

  Context EscapeNode(Context c, Node* n) {
    switch (n->type) {
      case NodeType::Action: return EscapeAction(c, static_cast<ActionNode*>(n));
      case NodeType::Break:
        // Keeps the node so that JoinRange can report its line.
        c.n = n;
        range_->breaks.push_back(c);
        return Dead();
      case NodeType::Comment: return c;
      case NodeType::Continue: {
        c.n = n;
        // The reference appends to the break list here and stores that as
        // the continue list; kept so both agree on which templates escape.
        std::vector<Context> v = range_->breaks;
        v.push_back(c);
        range_->continues = std::move(v);
        return Dead();
      }
      case NodeType::If: return EscapeBranch(c, static_cast<BranchNode*>(n), "if");
      case NodeType::List: return EscapeList(c, static_cast<ListNode*>(n));
      case NodeType::Range: return EscapeBranch(c, static_cast<BranchNode*>(n), "range");
      case NodeType::Template: return EscapeTemplateCall(c, static_cast<TemplateNode*>(n));
      case NodeType::Text: return EscapeText(c, static_cast<TextNode*>(n));
      case NodeType::With: return EscapeBranch(c, static_cast<BranchNode*>(n), "with");
      default: return ErrorContext(n, 0, "escaping " + n->String() + " is unimplemented");
    }
  }

  static Context Dead() {
    Context d;
    d.state = State::Dead;
    return d;
  }

  Context EscapeAction(Context c, ActionNode* n) {
    // An action that declares variables prints nothing, so it needs no escaper and leaves the
    // context alone.
    if (!n->pipe->decl.empty()) return c;
    c = Nudge(c);
    for (size_t pos = 0; pos < n->pipe->cmds.size(); ++pos) {
      const Node* a0 = n->pipe->cmds[pos]->args[0].get();
      if (a0->type != NodeType::Identifier) continue;
      const std::string& ident = static_cast<const IdentifierNode*>(a0)->ident;
      if (IsPredefinedEscaper(ident)) {
        // A predefined escaper must be the last command, so that no later one works on its output.
        // In an unquoted plain attribute value html is refused even there.
        if (pos < n->pipe->cmds.size() - 1 ||
            (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && ident == "html")) {
          return ErrorContext(n, n->line, "predefined escaper " + svc::Quote(ident) + " disallowed in template");
        }
      }
    }
    // Escapers in the order they run: first those for the inner language, then the one for the
    // attribute around it.
    std::vector<std::string> s;
    switch (c.state) {
      case State::Error: return c;
      case State::URL:
      case State::CSSDqStr:
      case State::CSSSqStr:
      case State::CSSDqURL:
      case State::CSSSqURL:
      case State::CSSURL:
        switch (c.url_part) {
          // The value may begin the URL, so it is filtered first; the fall through then adds the
          // second escaper.
          case UrlPart::None:
            s.push_back("_html_template_urlfilter");
            [[fallthrough]];
          case UrlPart::PreQuery:
            if (c.state == State::CSSDqStr || c.state == State::CSSSqStr) {
              s.push_back("_html_template_cssescaper");
            } else {
              s.push_back("_html_template_urlnormalizer");
            }
            break;
          case UrlPart::QueryOrFrag: s.push_back("_html_template_urlescaper"); break;
          case UrlPart::Unknown:
            // The joined branches ended in different parts of the URL, and those parts need
            // different escapers.
            return ErrorContext(n, n->line, n->String() + " appears in an ambiguous context within a URL");
        }
        break;
      case State::JS:
        s.push_back("_html_template_jsvalescaper");
        // The printed value is an operand, so a slash after it divides.
        c.js_ctx = JsCtx::DivOp;
        break;
      case State::JSDqStr:
      case State::JSSqStr: s.push_back("_html_template_jsstrescaper"); break;
      case State::JSBqStr: return ErrorContext(n, n->line, n->String() + " appears in a JS template literal");
      case State::JSRegexp: s.push_back("_html_template_jsregexpescaper"); break;
      case State::CSS: s.push_back("_html_template_cssvaluefilter"); break;
      case State::Text: s.push_back("_html_template_htmlescaper"); break;
      case State::RCDATA: s.push_back("_html_template_rcdataescaper"); break;
      // A plain value needs only the escaper for its delimiter, added below.
      case State::Attr: break;
      case State::AttrName:
      case State::Tag:
        c.state = State::AttrName;
        s.push_back("_html_template_htmlnamefilter");
        break;
      case State::Srcset: s.push_back("_html_template_srcsetescaper"); break;
      default:
        if (IsComment(c.state)) {
          s.push_back("_html_template_commentescaper");
        } else {
          return ErrorContext(n, n->line, std::string("unexpected state ") + StateName(c.state));
        }
    }
    switch (c.delim) {
      case Delim::None: break;
      case Delim::SpaceOrTagEnd: s.push_back("_html_template_nospaceescaper"); break;
      default: s.push_back("_html_template_attrescaper"); break;
    }
    action_edits_[n] = std::move(s);
    return c;
  }

  // Handles if, with and range alike: both lists start from the same c, and their ends must join.
  // A missing else list returns c itself, which stands for the body not being run.
  Context EscapeBranch(Context c, BranchNode* n, const std::string& node_name) {
    RangeContext* saved = range_;
    std::unique_ptr<RangeContext> rc;
    if (node_name == "range") {
      rc = std::make_unique<RangeContext>();
      rc->outer = range_;
      range_ = rc.get();
    }
    Context c0 = EscapeList(c, n->list.get());
    if (node_name == "range") {
      if (c0.state != State::Error) c0 = JoinRange(c0, *range_);
      range_ = saved;
      if (c0.state == State::Error) return c0;
      // The trial walk below shares range_, so it gets a fresh record; otherwise its breaks would
      // mix with those already joined.
      auto rc2 = std::make_unique<RangeContext>();
      rc2->outer = range_;
      range_ = rc2.get();
      // Walks the body again from its own end context, as a second iteration would. Without a
      // filter the trial's edits are discarded, and only the resulting context counts.
      Context c1 = EscapeListConditionally(c0, n->list.get(), nullptr).first;
      c0 = Join(c0, c1, n, node_name);
      if (c0.state == State::Error) {
        range_ = saved;
        // Works on a copy, because other contexts may share the error object.
        auto err = std::make_shared<EscError>(*c0.err);
        err->line = n->line;
        err->description = "on range loop re-entry: " + err->description;
        c0.err = err;
        return c0;
      }
      c0 = JoinRange(c0, *range_);
      range_ = saved;
      if (c0.state == State::Error) return c0;
    }
    Context c1 = EscapeList(c, n->else_list.get());
    return Join(c0, c1, n, node_name);
  }

  Context JoinRange(Context c0, const RangeContext& rc) {
    for (const auto& c : rc.breaks) {
      c0 = Join(c0, c, c.n, "range");
      if (c0.state == State::Error) {
        auto err = std::make_shared<EscError>(*c0.err);
        err->line = static_cast<const parse::BreakNode*>(c.n)->line;
        err->description = "at range loop break: " + err->description;
        c0.err = err;
        return c0;
      }
    }
    for (const auto& c : rc.continues) {
      c0 = Join(c0, c, c.n, "range");
      if (c0.state == State::Error) {
        auto err = std::make_shared<EscError>(*c0.err);
        // The continue list can hold contexts taken from breaks as well, as EscapeNode builds it,
        // so the node type decides which cast is valid.
        err->line = c.n->type == NodeType::Continue ? static_cast<const parse::ContinueNode*>(c.n)->line
                                                    : static_cast<const parse::BreakNode*>(c.n)->line;
        err->description = "at range loop continue: " + err->description;
        c0.err = err;
        return c0;
      }
    }
    return c0;
  }

  Context EscapeList(Context c, ListNode* n) {
    if (n == nullptr) return c;
    for (auto& m : n->nodes) {
      c = Escape(c, m.get());
      // Nodes after a break or continue in the same list cannot run, so they are not walked and
      // get no edits.
      if (c.state == State::Dead) break;
    }
    return c;
  }

  using Filter = std::function<bool(Escaper&, const Context&)>;

  // Walks the list with a trial escaper and takes over its findings only if filter accepts them,
  // so a rejected attempt leaves no edits behind.
  std::pair<Context, bool> EscapeListConditionally(Context c, ListNode* n, const Filter& filter) {
    // called_ and the edit maps start empty here, so the filter sees only the calls made during
    // this trial.
    Escaper e1(set_);
    e1.work_ = work_;
    e1.range_ = range_;
    e1.depth_ = depth_;
    e1.output_ = output_;
    // Derived templates of this escaper are visible to the trial run.
    e1.derived_ = derived_;
    c = e1.EscapeList(c, n);
    bool ok = filter && filter(e1, c);
    if (ok) {
      for (auto& [k, v] : e1.output_) output_[k] = v;
      for (auto& [k, v] : e1.derived_) derived_[k] = v;
      for (auto& [k, v] : e1.called_) called_[k] = v;
      for (auto& [k, v] : e1.action_edits_) action_edits_[k] = v;
      for (auto& [k, v] : e1.template_edits_) template_edits_[k] = v;
      for (auto& [k, v] : e1.text_edits_) text_edits_[k] = v;
    }
    return {c, ok};
  }

  Context EscapeTemplateCall(Context c, TemplateNode* n) {
    auto [c1, name] = EscapeTree(c, n, n->name, n->line);
    // Commit renames the call, so that it runs the copy made for this context.
    if (name != n->name) template_edits_[n] = name;
    return c1;
  }

  // Finds the end context by trial. The first try assumes that a recursive call ends in c. If that
  // fails, the second runs the body from the context just found and assumes the same one for
  // recursive calls; if this fails too, the template is refused.
  Context ComputeOutCtx(Context c, parse::Tree* t) {
    auto [c1, ok] = EscapeTemplateBody(c, t);
    if (!ok) {
      auto [c2, ok2] = EscapeTemplateBody(c1, t);
      if (ok2) {
        c1 = c2;
        ok = true;
      }
    }
    if (!ok && c1.state != State::Error) {
      return ErrorContext(t->root.get(), 0, "cannot compute output context for template " + t->name);
    }
    return c1;
  }

  std::pair<Context, bool> EscapeTemplateBody(Context c, parse::Tree* t) {
    std::string tname = t->name;
    // A body that did not call itself may end in any context but an error. One that did must end
    // in the context c assumed for its recursive call.
    Filter filter = [c, tname](Escaper& e1, const Context& c1) {
      if (c1.state == State::Error) return false;
      if (!e1.called_[tname]) return true;
      return c.Eq(c1);
    };
    // Must be set before the walk, because EscapeTree answers a recursive call from it instead of
    // walking the body again.
    output_[tname] = c;
    return EscapeListConditionally(c, t->root.get(), filter);
  }

  // Steps through the text with ContextAfterText and builds a changed copy in b: stray less-than
  // signs become entities and comments are removed. written marks how far s has been copied or
  // dropped.
  Context EscapeText(Context c, TextNode* n) {
    std::string_view s = n->text;
    size_t written = 0, i = 0;
    std::string b;
    while (i != s.size()) {
      auto [c1, nread] = ContextAfterText(c, s.substr(i));
      size_t i1 = i + nread;
      if (c.state == State::Text || c.state == State::RCDATA) {
        size_t end = i1;
        // A state change means that a tag or comment begins in this piece, so its last less-than
        // sign is markup and must not be escaped.
        if (c1.state != c.state) {
          for (size_t j = end; j > i; --j) {
            if (s[j - 1] == '<') {
              end = j - 1;
              break;
            }
          }
        }
        for (size_t j = i; j < end; ++j) {
          // A doctype is not a tag to TText, so without this exception its sign would be written
          // as an entity.
          if (s[j] == '<' && !(s.size() - j >= 9 && EqualFoldAscii(s.substr(j, 9), "<!DOCTYPE"))) {
            b.append(s.substr(written, j - written));
            b.append("&lt;");
            written = j + 1;
          }
        }
      } else if (IsComment(c.state) && c.delim == Delim::None) {
        switch (c.state) {
          case State::JSBlockCmt: {
            std::string_view seg = s.substr(written, i1 - written);
            // In JavaScript a comment holding a line end counts as one for automatic semicolons,
            // so a newline replaces it; otherwise a space keeps the neighbouring tokens apart.
            bool nl = IndexAnyRunes(seg, U"\n\r\u2028\u2029") != std::string_view::npos;
            b.push_back(nl ? '\n' : ' ');
            break;
          }
          case State::CSSBlockCmt: b.push_back(' '); break;
          default: break;
        }
        written = i1;
      }
      if (c.state != c1.state && IsComment(c1.state) && c1.delim == Delim::None) {
        // Finds where the comment opener starts, so that it is dropped too. With an HTML opener at
        // index 1, i1 is 5 and cs is 5 - 2 - 2 = 1: one character is copied and written becomes 5.
        size_t cs = i1 - 2;
        if (c1.state == State::HTMLCmt) cs -= 2;
        b.append(s.substr(written, cs - written));
        written = i1;
      }
      // A step may use no text if it changes the state, as at an end tag; one that does neither
      // would repeat forever.
      if (i == i1 && c.state == c1.state) {
        return ErrorContext(n, 0, "infinite loop from " + c.String() + " to " + c1.String());
      }
      c = c1;
      i = i1;
    }
    // written is still 0 when nothing was replaced or dropped, and the node then needs no edit. A
    // text ending inside a comment loses its tail.
    if (written != 0 && c.state != State::Error) {
      if (!IsComment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
      text_edits_[n] = std::move(b);
    }
    return c;
  }

  parse::TreeSet& set_;
  std::map<std::string, Context> output_;
  std::map<std::string, std::shared_ptr<parse::Tree>> derived_;
  std::map<std::string, bool> called_;
  std::map<ActionNode*, std::vector<std::string>> action_edits_;
  std::map<TemplateNode*, std::string> template_edits_;
  std::map<TextNode*, std::string> text_edits_;
  // Points at a record owned by the running EscapeBranch call, which restores the previous value
  // before it returns.
  RangeContext* range_ = nullptr;
  int depth_ = 0;
  uint64_t own_work_ = 0;
  uint64_t* work_;  // shared with the trial escapers of one escaping run
};

}  // namespace

// Fails without changing the set on any escaping error, and also when the template ends outside
// text, for instance in an open attribute or script.
Error EscapeTemplate(parse::TreeSet& set, const std::string& name) {
  Escaper e(set);
  Context c = e.EscapeTree(Context{}, nullptr, name, 0).first;
  std::string err;
  if (c.err) {
    const EscError& x = *c.err;
    if (x.line != 0) {
      err = "html/template:" + name + ":" + std::to_string(x.line) + ": " + x.description;
    } else {
      err = "html/template:" + name + ": " + x.description;
    }
  } else if (c.state != State::Text) {
    err = "html/template:" + name + ": ends in a non-text context: " + c.String();
  }
  if (!err.empty()) return Error(err);
  e.Commit();
  return Error();
}

}  // namespace svc::template_::escape
