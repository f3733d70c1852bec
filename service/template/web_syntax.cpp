/*
 * Classifies HTML attribute names by the kind of content their values hold, and resolves backslash
 * escapes in CSS text. The two functions are independent and keep no state apart from a lookup
 * table built on first use. Names are compared byte for byte, so the table and prefix tests match
 * lower-case names only.
 */
#include "service/template/internal/web_syntax.h"

#include <unordered_map>

#include "service/template/internal/utf8.h"

namespace svc::template_::escape {

// Strips a prefix, then tries the table, then guesses from the spelling of the remaining name. The
// order matters: "srclang" and "srcset" both contain "src", but their table entries must win over
// the URL guess further down.
ContentType AttrType(std::string_view name) {
  // The keys are views of string literals, so they stay valid for the life of the table, and a
  // lookup needs no string copy.
  static const std::unordered_map<std::string_view, ContentType> kMap = {
      {"accept", ContentType::Plain},        {"accept-charset", ContentType::Unsafe},
      {"action", ContentType::URL},          {"alt", ContentType::Plain},
      {"archive", ContentType::URL},         {"async", ContentType::Unsafe},
      {"autocomplete", ContentType::Plain},  {"autofocus", ContentType::Plain},
      {"autoplay", ContentType::Plain},      {"background", ContentType::URL},
      {"border", ContentType::Plain},        {"checked", ContentType::Plain},
      {"cite", ContentType::URL},            {"challenge", ContentType::Unsafe},
      {"charset", ContentType::Unsafe},      {"class", ContentType::Plain},
      {"classid", ContentType::URL},         {"codebase", ContentType::URL},
      {"cols", ContentType::Plain},          {"colspan", ContentType::Plain},
      {"content", ContentType::Unsafe},      {"contenteditable", ContentType::Plain},
      {"contextmenu", ContentType::Plain},   {"controls", ContentType::Plain},
      {"coords", ContentType::Plain},        {"crossorigin", ContentType::Unsafe},
      {"data", ContentType::URL},            {"datetime", ContentType::Plain},
      {"default", ContentType::Plain},       {"defer", ContentType::Unsafe},
      {"dir", ContentType::Plain},           {"dirname", ContentType::Plain},
      {"disabled", ContentType::Plain},      {"draggable", ContentType::Plain},
      {"dropzone", ContentType::Plain},      {"enctype", ContentType::Unsafe},
      {"for", ContentType::Plain},           {"form", ContentType::Unsafe},
      {"formaction", ContentType::URL},      {"formenctype", ContentType::Unsafe},
      {"formmethod", ContentType::Unsafe},   {"formnovalidate", ContentType::Unsafe},
      {"formtarget", ContentType::Plain},    {"headers", ContentType::Plain},
      {"height", ContentType::Plain},        {"hidden", ContentType::Plain},
      {"high", ContentType::Plain},          {"href", ContentType::URL},
      {"hreflang", ContentType::Plain},      {"http-equiv", ContentType::Unsafe},
      {"icon", ContentType::URL},            {"id", ContentType::Plain},
      {"ismap", ContentType::Plain},         {"keytype", ContentType::Unsafe},
      {"kind", ContentType::Plain},          {"label", ContentType::Plain},
      {"lang", ContentType::Plain},          {"language", ContentType::Unsafe},
      {"list", ContentType::Plain},          {"longdesc", ContentType::URL},
      {"loop", ContentType::Plain},          {"low", ContentType::Plain},
      {"manifest", ContentType::URL},        {"max", ContentType::Plain},
      {"maxlength", ContentType::Plain},     {"media", ContentType::Plain},
      {"mediagroup", ContentType::Plain},    {"method", ContentType::Unsafe},
      {"min", ContentType::Plain},           {"multiple", ContentType::Plain},
      {"name", ContentType::Plain},          {"novalidate", ContentType::Unsafe},
      {"open", ContentType::Plain},          {"optimum", ContentType::Plain},
      {"pattern", ContentType::Unsafe},      {"placeholder", ContentType::Plain},
      {"poster", ContentType::URL},          {"profile", ContentType::URL},
      {"preload", ContentType::Plain},       {"pubdate", ContentType::Plain},
      {"radiogroup", ContentType::Plain},    {"readonly", ContentType::Plain},
      {"rel", ContentType::Unsafe},          {"required", ContentType::Plain},
      {"reversed", ContentType::Plain},      {"rows", ContentType::Plain},
      {"rowspan", ContentType::Plain},       {"sandbox", ContentType::Unsafe},
      {"spellcheck", ContentType::Plain},    {"scope", ContentType::Plain},
      {"scoped", ContentType::Plain},        {"seamless", ContentType::Plain},
      {"selected", ContentType::Plain},      {"shape", ContentType::Plain},
      {"size", ContentType::Plain},          {"sizes", ContentType::Plain},
      {"span", ContentType::Plain},          {"src", ContentType::URL},
      {"srcdoc", ContentType::HTML},         {"srclang", ContentType::Plain},
      {"srcset", ContentType::Srcset},       {"start", ContentType::Plain},
      {"step", ContentType::Plain},          {"style", ContentType::CSS},
      {"tabindex", ContentType::Plain},      {"target", ContentType::Plain},
      {"title", ContentType::Plain},         {"type", ContentType::Unsafe},
      {"usemap", ContentType::URL},          {"value", ContentType::Unsafe},
      {"width", ContentType::Plain},         {"wrap", ContentType::Plain},
      {"xmlns", ContentType::URL},
  };
  // A custom data attribute is judged by the rest of its name: "data-href" is looked up as "href"
  // and yields URL. Only one prefix is removed, since the colon test is skipped in this case.
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    // Namespace declarations such as "xmlns:svg" hold a URI whatever follows the colon, so they
    // are settled before the prefix is dropped. Other prefixes are ignored: "xlink:href" becomes
    // "href".
    if (name.substr(0, colon) == "xmlns") return ContentType::URL;
    name.remove_prefix(colon + 1);
  }
  if (auto it = kMap.find(name); it != kMap.end()) return it->second;
  // Event handlers are recognised by prefix rather than listed. This test precedes the substring
  // guess, so a handler name containing "url" is still JS.
  if (name.starts_with("on")) return ContentType::JS;
  // Catches unlisted names that suggest an address, for instance "data-thumburl", which arrives
  // here as "thumburl".
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return ContentType::URL;
  }
  return ContentType::Plain;
}

// Consumes s from the front: each round copies the text before the next backslash, then decodes
// one escape. Input without a backslash is returned as a plain copy.
std::string DecodeCSS(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string b;
  while (!s.empty()) {
    size_t i = s.find('\\');
    if (i == std::string_view::npos) i = s.size();
    b.append(s.substr(0, i));
    s.remove_prefix(i);
    // Ends the loop when the text is used up, and also drops a lone backslash at the very end,
    // which has nothing to escape.
    if (s.size() < 2) break;
    if (IsHex(s[1])) {
      // j ends one past the last hex digit. Digits occupy positions 1 to 6, so an escape takes at
      // most six and a seventh is ordinary text.
      size_t j = 2;
      while (j < s.size() && j < 7 && IsHex(s[j])) ++j;
      uint32_t r = 0;
      for (size_t k = 1; k < j; ++k) {
        char c = s[k];
        r = r * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : ((c | 0x20) - 'a' + 10));
      }
      // Only six digits can exceed the limit, so giving back one digit is enough. For \110000 the
      // value drops from 0x110000 to 0x11000, and the final 0 stays in s as literal text.
      if (r > 0x10FFFF) {
        r /= 16;
        --j;
      }
      // Surrogate values such as \D800 are written as kRuneError by AppendRune.
      text::AppendRune(b, r);
      s.remove_prefix(j);
      // skipCSSSpace
      if (!s.empty()) {
        // One whitespace character after a hex escape only marks its end and is swallowed: "\41 b"
        // decodes to "Ab". A second space would be kept as text.
        if (s[0] == '\t' || s[0] == '\n' || s[0] == '\f' || s[0] == ' ') {
          s.remove_prefix(1);
        } else if (s[0] == '\r') {
          // A CR LF pair counts as a single whitespace character.
          s.remove_prefix(s.size() >= 2 && s[1] == '\n' ? 2 : 1);
        }
      }
    } else {
      // Any other escaped character stands for itself, so "\{" gives "{". The original bytes are
      // copied instead of the decoded rune, which carries malformed bytes through unchanged. At
      // least one byte follows the backslash here, so the width is never zero.
      auto d = text::DecodeRune(s.substr(1));
      b.append(s.substr(1, d.width));
      s.remove_prefix(1 + d.width);
    }
  }
  return b;
}

}  // namespace svc::template_::escape
