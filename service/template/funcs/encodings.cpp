// Encodings and digests, paths, URLs, host lookup, regular expressions and
// the environment.
#include <netdb.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "service/template/funcs/internal/common.h"
#include "service/template/internal/utf8.h"
#include "service/tools/strconv.h"

namespace svc::template_::funcs {
namespace {

// --- base64 / base32 (standard alphabets with padding) ---

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A character's position is its five-bit value; B32Index computes the same mapping backwards, so
// the two must agree.
const char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

std::string B64Encode(std::string_view in) {
  std::string out;
  // The exact output length, four characters for each group of three bytes begun: 4 input bytes
  // give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended over their
    // neighbours.
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                       static_cast<uint8_t>(in[i + 2]);
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One or two bytes may be left over. They are padded with zero bits and the missing characters
  // become '=': the single byte "M" (77) splits into 19 and 16, which gives "TQ==".
  const size_t rem = in.size() - i;
  if (rem) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rem == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(rem == 2 ? kB64[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

namespace {

// Returns -1 for characters outside the alphabet. That includes '=' and line breaks, which
// B64Decode then tells apart itself.
int B64Index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error CorruptInput(std::string_view kind, size_t at) {
  return Error("illegal " + std::string(kind) + " data at input byte " + std::to_string(at));
}

}  // namespace

// Decodes standard padded base64; line feeds and carriage returns are
// skipped. The error names the offending byte like the reference does.
Result<std::string> B64Decode(std::string_view src) {
  std::string out;
  size_t si = 0;
  auto is_nl = [&](size_t i) { return src[i] == '\n' || src[i] == '\r'; };
  // One pass handles a group of four characters, collecting six bits from each into dbuf.
  while (si < src.size()) {
    int dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    Error err;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between groups is complete. Ending inside a group means padding is
        // missing, and the error then points back by the characters already collected.
        if (j == 0) return out;
        return CorruptInput("base64", si - j);
      }
      const unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      const int v = B64Index(in);
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Undoes the loop's increment so a line break takes no place in the group. At j = 0 the
        // unsigned value wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (in != '=') return CorruptInput("base64", si - 1);
      // Padding cannot stand first or second: a single character holds six bits, too few for a
      // byte.
      if (j < 2) return CorruptInput("base64", si - 1);
      // After two characters a second '=' is required, possibly behind line breaks; after three,
      // the one already read is enough.
      if (j == 2) {
        while (si < src.size() && is_nl(si)) ++si;
        if (si == src.size()) return CorruptInput("base64", src.size());
        if (src[si] != '=') return CorruptInput("base64", si - 1);
        ++si;
      }
      while (si < src.size() && is_nl(si)) ++si;
      // Padding ends the data, so whatever follows it, other than line breaks, is an error.
      if (si < src.size()) err = CorruptInput("base64", si);
      dlen = j;
      break;
    }
    const uint32_t val = (static_cast<uint32_t>(dbuf[0]) << 18) | (static_cast<uint32_t>(dbuf[1]) << 12) |
                         (static_cast<uint32_t>(dbuf[2]) << 6) | static_cast<uint32_t>(dbuf[3]);
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
    // Four characters carry three bytes, three carry two and two carry one, hence dlen - 1. "TWE="
    // has dlen 3 and yields the two bytes "Ma".
    out.append(bytes, dlen - 1);
    if (err) return err;
  }
  return out;
}

namespace {

std::string B32Encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    // Works on groups of five bytes, or forty bits. A short last group is filled with zeros so the
    // same shifts serve for it.
    uint8_t b[5] = {0, 0, 0, 0, 0};
    const size_t n = std::min<size_t>(5, in.size() - i);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(in[i + k]);
    const uint8_t idx[8] = {
        static_cast<uint8_t>(b[0] >> 3),
        static_cast<uint8_t>((b[0] << 2 | b[1] >> 6) & 31),
        static_cast<uint8_t>(b[1] >> 1 & 31),
        static_cast<uint8_t>((b[1] << 4 | b[2] >> 4) & 31),
        static_cast<uint8_t>((b[2] << 1 | b[3] >> 7) & 31),
        static_cast<uint8_t>(b[3] >> 2 & 31),
        static_cast<uint8_t>((b[3] << 3 | b[4] >> 5) & 31),
        static_cast<uint8_t>(b[4] & 31),
    };
    // Indexed by the bytes in the group: how many characters carry data before '=' fills up to
    // eight. One byte is 8 bits and needs two characters, so "f" becomes "MY======".
    static const size_t kChars[6] = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < 8; ++k) out.push_back(k < kChars[n] ? kB32[idx[k]] : '=');
    i += n;
  }
  return out;
}

// Lower-case letters are not accepted and give -1, like other characters outside the alphabet.
int B32Index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

Result<std::string> B32Decode(std::string_view input) {
  // Line breaks are removed up front, so the byte positions in errors count within the stripped
  // text, unlike in B64Decode.
  std::string src;
  for (char c : input) {
    if (c != '\n' && c != '\r') src.push_back(c);
  }
  std::string out;
  const size_t olen = src.size();
  std::string_view rest = src;
  bool end = false;
  while (!rest.empty() && !end) {
    uint8_t dbuf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t dlen = 8;
    for (size_t j = 0; j < 8;) {
      // Input ran out in mid-group; the position reported is where that group starts.
      if (rest.empty()) return CorruptInput("base32", olen - rest.size() - j);
      const unsigned char in = static_cast<unsigned char>(rest[0]);
      rest.remove_prefix(1);
      // '=' counts as padding from the third place on and when fewer than eight characters follow.
      // Elsewhere it reaches B32Index, which rejects it.
      if (in == '=' && j >= 2 && rest.size() < 8) {
        // The j data characters, this '=' and what remains must fill a group of eight, so fewer
        // than 7 - j remaining characters are too few.
        if (rest.size() + j < 7) return CorruptInput("base32", olen);
        for (size_t k = 0; k < 7 - j; ++k) {
          if (rest.size() > k && rest[k] != '=') return CorruptInput("base32", olen - rest.size() + k - 1);
        }
        dlen = j;
        end = true;
        // Three or six data characters match no whole number of bytes; B32Encode produces groups
        // of 2, 4, 5, 7 or 8.
        if (dlen == 1 || dlen == 3 || dlen == 6) return CorruptInput("base32", olen - rest.size() - 1);
        break;
      }
      const int v = B32Index(in);
      if (v < 0) return CorruptInput("base32", olen - rest.size() - 1);
      dbuf[j] = static_cast<uint8_t>(v);
      ++j;
    }
    // Repacks eight five-bit values into five bytes; narrowing to uint8_t drops the bits that
    // belong to the byte before.
    uint8_t o[5];
    o[4] = static_cast<uint8_t>(dbuf[6] << 5 | dbuf[7]);
    o[3] = static_cast<uint8_t>(dbuf[4] << 7 | dbuf[5] << 2 | dbuf[6] >> 3);
    o[2] = static_cast<uint8_t>(dbuf[3] << 4 | dbuf[4] >> 1);
    o[1] = static_cast<uint8_t>(dbuf[1] << 6 | dbuf[2] << 1 | dbuf[3] >> 4);
    o[0] = static_cast<uint8_t>(dbuf[0] << 3 | dbuf[1] >> 2);
    // The reverse of kChars, indexed by data characters: 2, 4, 5, 7 and 8 give 1, 2, 3, 4 and 5
    // bytes. The zeros mark lengths that do not yield output.
    static const size_t kBytes[9] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    out.append(reinterpret_cast<const char*>(o), kBytes[dlen]);
  }
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// --- paths (slash-separated, lexical) ---

std::string CleanPath(std::string_view path) {
  // Builds the result in one pass over the components, dropping empty and "." ones and resolving
  // ".." against what has been written.
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  // r is the read position. dotdot is the length of out that a ".." may not remove: the leading
  // slash, or the ".." components already kept.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // This test has to come before the one for "..": it takes the case where the dot is the last
      // character, so the next branch can read path[r + 1].
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Removes the last component and the slash before it. With "a/b/.." out holds "a/b", shrinks
      // to "a/" and then to "a".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // A relative path may climb above its start, so the ".." is kept and then protected:
        // "../.." stays as it is. Under a root there is nothing above, and it is dropped.
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A rooted result that is still just "/" already ends in the separator; a relative one needs
      // none before its first component.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  // With trailing slashes trimmed, an empty rest means the path was nothing but slashes. "a/b/"
  // gives "b" and "//" gives "/".
  if (path.empty()) return "/";
  return std::string(path);
}

std::string DirPath(std::string_view path) {
  const size_t i = path.rfind('/');
  // Keeps the text up to and including the last slash and lets CleanPath remove it: "a/b" becomes
  // "a/" and then "a". Without a slash the empty text becomes ".".
  return CleanPath(path.substr(0, i == std::string_view::npos ? 0 : i + 1));
}

std::string ExtPath(std::string_view path) {
  // Searches backwards and stops at a slash, so a dot in a directory name does not count:
  // "x.tar.gz" gives ".gz", "a.d/b" gives nothing.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return std::string();
}

// --- URLs ---

enum class Enc { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool IsHex(char c) { return HexVal(c) >= 0; }

bool ShouldEscape(unsigned char c, Enc mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // Unescape also uses this function to decide which characters a host may contain, so a character
  // added here becomes acceptable in parsed hosts too.
  if (mode == Enc::Host || mode == Enc::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    // Whether a reserved character needs escaping depends on whether it would be taken as a
    // delimiter in that part of the URL. For a host, what still arrives here is '/', '?' and '@',
    // and these are escaped.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Enc::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Enc::Path: return c == '?';
        case Enc::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::QueryComponent: return true;
        case Enc::Fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Enc::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Enc mode) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // In a query a space becomes '+'. A real '+' is percent-escaped in that mode, so Unescape can
    // tell the two apart.
    if (c == ' ' && mode == Enc::QueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Enc mode) {
  // The first pass only validates. The second relies on it and reads the two digits behind each
  // '%' without checking again.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      // In a host, an escaped ASCII byte is refused unless it is "%25": "%41" fails because its
      // first digit is below 8, while "%C3" passes.
      if (mode == Enc::Host && HexVal(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      i += 3;
    } else {
      // Bytes of 0x80 and above may stand unescaped in a host; ASCII characters must be ones that
      // ShouldEscape leaves alone.
      if ((mode == Enc::Host || mode == Enc::Zone) && static_cast<unsigned char>(s[i]) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(s[i]), mode)) {
        return Error("invalid character \"" + std::string(s.substr(i, 1)) + "\" in host name");
      }
      ++i;
    }
  }
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(HexVal(s[i + 1]) << 4 | HexVal(s[i + 2])));
      i += 3;
    } else if (s[i] == '+' && mode == Enc::QueryComponent) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  // A missing port and a lone ":" are both valid. Digits are checked but not the numeric range.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the still escaped text, which is why '%' is allowed. '@' is allowed because ParseUrl
// splits the authority at the last one.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The parts of a URL. ParseUrl stores host, path, fragment, username and password decoded, and
// String escapes them again; raw_query and opaque are kept and written as they stand.
struct Url {
  std::string scheme, opaque, host, path, raw_query, fragment;
  bool has_user = false, has_password = false, force_query = false;
  std::string username, password;

  std::string UserString() const {
    std::string s = Escape(username, Enc::UserPassword);
    // has_password separates an empty password from none: the first gives "name:", the second
    // "name".
    if (has_password) s += ":" + Escape(password, Enc::UserPassword);
    return s;
  }
  std::string Hostname() const {
    std::string_view h = host;
    const size_t colon = h.rfind(':');
    // The last colon starts a port only if digits or nothing follow. "[::1]:80" loses ":80" and
    // then its brackets; in "[::1]" the tail ":1]" is no port, so the address stays whole.
    if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return std::string(h);
  }
  std::string String() const {
    std::string buf;
    if (!scheme.empty()) buf += scheme + ":";
    if (!opaque.empty()) {
      buf += opaque;
    } else {
      if (!scheme.empty() || !host.empty() || has_user) {
        if (!host.empty() || !path.empty() || has_user) buf += "//";
        if (has_user) buf += UserString() + "@";
        if (!host.empty()) buf += Escape(host, Enc::Host);
      }
      // The path "*" is special and stays bare; escaping would turn it into "%2A".
      const std::string p = path == "*" ? path : Escape(path, Enc::Path);
      // Without this slash a relative path would run into the host name.
      if (!p.empty() && p[0] != '/' && !host.empty()) buf.push_back('/');
      // Nothing has been written yet, so a colon in the first segment would read as the end of a
      // scheme. The path "a:b" is written "./a:b".
      if (buf.empty()) {
        const std::string_view seg = std::string_view(p).substr(0, p.find('/'));
        if (seg.find(':') != std::string_view::npos) buf += "./";
      }
      buf += p;
    }
    if (force_query || !raw_query.empty()) buf += "?" + raw_query;
    if (!fragment.empty()) buf += "#" + Escape(fragment, Enc::Fragment);
    return buf;
  }
};

Result<Url> ParseUrl(std::string_view raw) {
  Url u;
  std::string_view frag;
  // The fragment is cut off before everything else, so '?', ':' or '/' behind the '#' cannot be
  // mistaken for delimiters.
  const size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
  } else {
    std::string_view rest = raw;
    // Looks for a scheme: a letter, then letters, digits, '+', '-' or '.', up to a colon. Another
    // character, or a digit or sign in first place, ends the search and leaves the scheme empty.
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        if (i == 0) break;
        continue;
      }
      if (c == ':') {
        if (i == 0) return Error("missing protocol scheme");
        u.scheme = LowerString(raw.substr(0, i));
        rest = raw.substr(i + 1);
      }
      break;
    }
    const size_t q = rest.find('?');
    // A '?' with nothing after it is remembered in force_query, so that String can write it back;
    // otherwise it would look like a URL without a query.
    if (!rest.empty() && rest.back() == '?' && q == rest.size() - 1) {
      u.force_query = true;
      rest.remove_suffix(1);
    } else if (q != std::string_view::npos) {
      u.raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    bool done = false;
    // After a scheme, text that does not begin with a slash is opaque and not split further:
    // "mailto:x" has opaque "x" and an empty path.
    if (rest.empty() || rest[0] != '/') {
      if (!u.scheme.empty()) {
        u.opaque = std::string(rest);
        done = true;
      } else {
        const std::string_view seg = rest.substr(0, rest.find('/'));
        // Without a scheme such a colon is ambiguous, so it is refused; String avoids producing
        // this form by writing "./" first.
        if (seg.find(':') != std::string_view::npos) return Error("first path segment in URL cannot contain colon");
      }
    }
    if (!done) {
      if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        rest = {};
        const size_t slash = authority.find('/');
        if (slash != std::string_view::npos) {
          rest = authority.substr(slash);
          authority = authority.substr(0, slash);
        }
        std::string_view host = authority;
        // The last '@' separates user from host, so one inside the user part stays there.
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
          const std::string_view userinfo = authority.substr(0, at);
          host = authority.substr(at + 1);
          if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
          u.has_user = true;
          const size_t colon = userinfo.find(':');
          // Name and password are split before decoding, so an escaped colon stays inside its
          // part. Without a colon the substring is the whole text.
          auto name = Unescape(userinfo.substr(0, colon), Enc::UserPassword);
          if (!name) return name.error();
          u.username = *name;
          if (colon != std::string_view::npos) {
            auto pass = Unescape(userinfo.substr(colon + 1), Enc::UserPassword);
            if (!pass) return pass.error();
            u.has_password = true;
            u.password = *pass;
          }
        }
        // Inside brackets the colons belong to an IPv6 address, so the port is looked for behind
        // the closing bracket.
        if (!host.empty() && host[0] == '[') {
          const size_t close = host.rfind(']');
          if (close == std::string_view::npos) return Error("missing ']' in host");
          if (!ValidOptionalPort(host.substr(close + 1))) return Error("invalid port after host");
        } else {
          const size_t colon = host.rfind(':');
          if (colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) {
            return Error("invalid port \"" + std::string(host.substr(colon)) + "\" after host");
          }
        }
        // Decoded after the port check, so the port has to appear as literal digits.
        auto h = Unescape(host, Enc::Host);
        if (!h) return h.error();
        u.host = *h;
      }
      auto p = Unescape(rest, Enc::Path);
      if (!p) return p.error();
      u.path = *p;
    }
  }
  if (!frag.empty()) {
    auto f = Unescape(frag, Enc::Fragment);
    if (!f) return f.error();
    u.fragment = *f;
  }
  return u;
}

Result<std::string> DictString(const MapData& d, const char* key) {
  auto it = d.entries.find(key);
  // A missing key counts as empty text, while a value of another kind is an error.
  if (it == d.entries.end()) return std::string();
  if (it->second.kind() != Kind::String) {
    return Error(std::string("unable to parse ") + key + " key, must be of type string, but " +
                 std::string(it->second.KindName()) + " found");
  }
  return it->second.AsString();
}

// --- name lookups ---

// The addresses of a host name (each once, in the resolver's order); none
// when it does not resolve.
std::vector<std::string> ResolveHost(const std::string& name) {
  std::vector<std::string> addrs;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return addrs;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = p->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (inet_ntop(p->ai_family, src, buf, sizeof buf)) {
      // The list can still repeat an address; comparing against those already collected keeps the
      // resolver's order.
      if (std::find(addrs.begin(), addrs.end(), buf) == addrs.end()) addrs.emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  return addrs;
}

// The resolver cannot be interrupted, so each lookup runs on a thread of its
// own and the render waits for it only until `until`; a lookup still running
// then finishes on its thread unattended. At most kMaxPendingLookups run at
// once in the process: a silent resolver cannot pile up threads.
constexpr int kMaxPendingLookups = 4;
// Process-wide count of lookup threads, raised before a thread starts and lowered when its work is
// over.
std::atomic<int> g_pending_lookups{0};

// The result handed from the lookup thread to the waiting render. Both hold it through a shared
// pointer, so it outlives whichever side finishes first.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                // guarded by mu
  std::vector<std::string> addrs;   // guarded by mu
};

Result<std::vector<std::string>> LookupHost(const std::string& name, std::chrono::steady_clock::time_point until) {
  // The slot is taken first and checked afterwards. Testing before adding would let two callers
  // both see the last free slot; a caller that got none gives its count back.
  if (g_pending_lookups.fetch_add(1) >= kMaxPendingLookups) {
    g_pending_lookups.fetch_sub(1);
    return Error("lookup " + name + ": too many lookups in progress");
  }
  auto lookup = std::make_shared<PendingLookup>();
  try {
    // The name and the shared state are captured by value because the caller may have timed out
    // and returned while the thread still runs.
    std::thread([lookup, name] {
      auto addrs = ResolveHost(name);
      {
        std::lock_guard<std::mutex> lk(lookup->mu);
        lookup->addrs = std::move(addrs);
        lookup->done = true;
      }
      lookup->cv.notify_all();
      // The thread itself frees the slot, not the waiter, so a lookup that was given up on still
      // counts against the limit.
      g_pending_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // The thread did not start, so nobody else would return the slot.
    g_pending_lookups.fetch_sub(1);
    return Error("lookup " + name + ": " + e.what());
  }
  std::unique_lock<std::mutex> lk(lookup->mu);
  // The predicate covers a lookup that finished before the wait began as well as spurious
  // wake-ups.
  if (!lookup->cv.wait_until(lk, until, [&] { return lookup->done; })) {
    return Error("lookup " + name + ": timed out");
  }
  // Moving out is fine once done is set: the thread wrote the addresses before that and does not
  // touch them again.
  return std::move(lookup->addrs);
}

// --- regular expressions ---

// The few places where RE2 accepts more than the reference syntax: \C (any
// byte) and capture names beyond ASCII letters, digits and underscores.
Error CheckSyntax(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'C') return Error("error parsing regexp: invalid escape sequence: `\\C`");
      // Skips the escaped character, so that in an escaped backslash followed by C the C is not
      // taken for the \C escape.
      ++i;
    } else if (p.compare(i, 4, "(?P<") == 0) {
      const size_t close = p.find('>', i + 4);
      // A name without its closing '>' is left for RE2 to reject.
      if (close == std::string_view::npos) continue;
      const std::string_view name = p.substr(i + 4, close - i - 4);
      const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
      if (!valid) return Error("error parsing regexp: invalid named capture: `" + std::string(p.substr(i, close - i + 1)) + "`");
    }
  }
  return Error();
}

// Bounds of one regular expression: the longest pattern, and the memory RE2
// may use for its compiled program and its matching cache together (past it
// the pattern fails to compile, or matching falls back to the slower
// linear-time engine).
constexpr size_t kMaxPatternBytes = 4096;
constexpr int64_t kRegexMaxMem = int64_t{1} << 20;
// Patterns kept compiled per render; a render that builds more distinct
// patterns than this compiles the rest at every call.
constexpr size_t kMaxCachedPatterns = 16;

// The compiled pattern, from the render's cache or compiled now.
Result<std::shared_ptr<const RE2>> Compile(const std::string& pattern) {
  Budget* budget = CurrentBudget();
  if (budget != nullptr) {
    auto& cache = budget->regex_cache();
    auto it = cache.find(pattern);
    // A hit costs no steps. The cache stores pointers of a general type, so the cast relies on its
    // entries being RE2 objects.
    if (it != cache.end()) return std::static_pointer_cast<const RE2>(it->second);
  }
  // The length is checked before steps are charged or RE2 sees the pattern, so an oversized one
  // costs next to nothing.
  if (pattern.size() > kMaxPatternBytes) {
    return Error("error parsing regexp: pattern longer than " + std::to_string(kMaxPatternBytes) + " bytes");
  }
  if (auto e = CheckSyntax(pattern)) return e;
  if (auto e = ChargeSteps(pattern.size())) return e;
  RE2::Options opts;
  // The error goes back to the template, so RE2 need not log it as well.
  opts.set_log_errors(false);
  opts.set_encoding(RE2::Options::EncodingUTF8);
  opts.set_max_mem(kRegexMaxMem);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return Error("error parsing regexp: " + re->error());
  if (budget != nullptr && budget->regex_cache().size() < kMaxCachedPatterns) {
    // A kept pattern holds its text and its program (about 16 bytes an
    // instruction); its matching cache stays within kRegexMaxMem.
    budget->Count(pattern.size() + 16 * static_cast<size_t>(re->ProgramSize()));
    budget->regex_cache().emplace(pattern, re);
  }
  return re;
}

// Charges a match of `re` over `subject`: the slower engine costs time in
// proportion to the subject's length times the program's size.
Error ChargeMatch(const RE2& re, std::string_view subject) {
  // The added 1 makes even an empty subject cost something. A subject of 1280 bytes and a program
  // of size 10 cost 1 + 12800 / 128 = 101 steps.
  return ChargeSteps(1 + subject.size() * static_cast<uint64_t>(re.ProgramSize()) / 128);
}

// Leftmost-first match at or after pos; the whole subject stays the context
// for anchors and word boundaries.
bool MatchAt(const RE2& re, std::string_view s, size_t pos, std::vector<re2::StringPiece>& groups) {
  // Entry 0 is the whole match and the captures follow. A group that took no part in the match
  // keeps a null data pointer, which Expand checks for.
  groups.assign(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1, re2::StringPiece());
  return re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()));
}

size_t RuneWidthAt(std::string_view s, size_t pos) {
  // Zero at the end of the text; callers must then step on by one themselves or they would not
  // move.
  if (pos >= s.size()) return 0;
  return text::DecodeRune(s.substr(pos)).width;
}

// FindAllStringIndex: match spans; an empty match right after the previous
// match is skipped.
Result<std::vector<std::pair<size_t, size_t>>> FindAll(const RE2& re, std::string_view s, int64_t n) {
  if (auto e = ChargeMatch(re, s)) return e;
  std::vector<std::pair<size_t, size_t>> out;
  // A negative n means no limit. Each position, the end included, can contribute at most one
  // match, so size + 1 is enough.
  if (n < 0) n = static_cast<int64_t>(s.size()) + 1;
  std::vector<re2::StringPiece> g;
  size_t pos = 0;
  // Starts at -1 so that an empty match at position 0 is not taken for one that follows an earlier
  // match.
  int64_t prev_end = -1;
  while (static_cast<int64_t>(out.size()) < n && pos <= s.size()) {
    if (auto e = ChargeSteps(1)) return e;
    if (!MatchAt(re, s, pos, g)) break;
    // The groups are views into s, so the difference of the pointers is the offset of the match.
    const size_t b = static_cast<size_t>(g[0].data() - s.data());
    const size_t e = b + g[0].size();
    bool accept = true;
    // The match is empty and sits at pos, so pos must be pushed on by one character or the loop
    // would find it again. With "a*" on "baa" the spans are (0,0) and (1,3); the empty match at 3
    // touches the previous one and is skipped.
    if (e == pos) {
      if (static_cast<int64_t>(b) == prev_end) accept = false;
      const size_t w = RuneWidthAt(s, pos);
      pos += w ? w : 1;
    } else {
      pos = e;
    }
    prev_end = static_cast<int64_t>(e);
    if (accept) out.emplace_back(b, e);
  }
  return out;
}

// Expands $1, ${1}, $name, ${name} and $$ in a replacement template.
void Expand(std::string& dst, std::string_view tmpl, const RE2& re, const std::vector<re2::StringPiece>& g) {
  while (!tmpl.empty()) {
    const size_t d = tmpl.find('$');
    // The remaining text has no '$' and is copied after the loop.
    if (d == std::string_view::npos) break;
    dst.append(tmpl.substr(0, d));
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    // extract a name or {name}
    std::string_view str = tmpl;
    bool brace = false;
    if (!str.empty() && str[0] == '{') {
      brace = true;
      str.remove_prefix(1);
    }
    size_t i = 0;
    // Takes the longest run of letters, digits and underscores: "$1x" names the group "1x", and
    // "${1}x" is needed for group 1 followed by x.
    while (i < str.size()) {
      const auto r = text::DecodeRune(str.substr(i));
      if (!text::IsLetter(r.rune) && !text::IsDigit(r.rune) && r.rune != '_') break;
      i += r.width;
    }
    // Not a valid reference, so the '$' is literal. tmpl still starts right behind it, and the
    // text that follows is processed as usual.
    if (i == 0 || (brace && (i >= str.size() || str[i] != '}'))) {
      dst.push_back('$');
      continue;
    }
    const std::string_view name = str.substr(0, i);
    if (brace) ++i;
    tmpl = str.substr(i);
    // A purely decimal name is a group number. The cap keeps the value from overflowing; longer
    // numbers are looked up as names.
    int64_t num = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // "0" is the whole match, but a number with a leading zero such as "01" is treated as a name.
    if (name[0] == '0' && name.size() > 1) num = -1;
    if (num >= 0) {
      // A number beyond the last group, or a group that did not take part in the match, expands to
      // nothing. Unknown names do the same below.
      if (static_cast<size_t>(num) < g.size() && g[static_cast<size_t>(num)].data()) {
        dst.append(g[static_cast<size_t>(num)].data(), g[static_cast<size_t>(num)].size());
      }
    } else {
      const auto& names = re.CapturingGroupNames();
      for (const auto& [idx, n] : names) {
        if (n == name && static_cast<size_t>(idx) < g.size() && g[static_cast<size_t>(idx)].data()) {
          dst.append(g[static_cast<size_t>(idx)].data(), g[static_cast<size_t>(idx)].size());
          break;
        }
      }
    }
  }
  dst.append(tmpl);
}

Result<std::string> ReplaceAll(const RE2& re, std::string_view src, std::string_view repl, bool literal) {
  if (auto e = ChargeMatch(re, src)) return e;
  std::string buf;
  size_t last_end = 0, search = 0;
  std::vector<re2::StringPiece> g;
  while (search <= src.size()) {
    if (auto e = ChargeSteps(1)) return e;
    if (!MatchAt(re, src, search, g)) break;
    const size_t b = static_cast<size_t>(g[0].data() - src.data());
    const size_t e = b + g[0].size();
    // Copies the text between the previous match and this one, also when the match itself is not
    // replaced.
    buf.append(src.substr(last_end, b - last_end));
    // An empty match right behind the previous one is not replaced, except at the very start.
    // Replacing "a*" by "x" in "baa" gives "xbx", without another x at the end.
    if (e > last_end || b == 0) {
      if (literal) {
        buf.append(repl);
      } else {
        Expand(buf, repl, re, g);
      }
    }
    // Checked after each match, so a short pattern with a long replacement stops early instead of
    // first building the whole result.
    if (buf.size() > kMaxValueBytes) return Error("regexReplaceAll: result too large");
    last_end = e;
    const size_t w = RuneWidthAt(src, search);
    // Continues at the end of the match, but at least one character further on. At the end of the
    // text the width is zero and the plain increment ends the loop.
    if (search + w > e) {
      search += w;
    } else if (search + 1 > e) {
      ++search;
    } else {
      search = e;
    }
  }
  buf.append(src.substr(last_end));
  return buf;
}

Value Strings(std::vector<std::string> v, bool nil_when_empty) {
  // Lets the caller choose between a nil list and an empty one, which templates can tell apart.
  if (v.empty() && nil_when_empty) return Value::NilList(kStringType);
  return StringList(std::move(v));
}

// The environment variable `name` when the settings let templates read it,
// else the empty text.
std::string AllowedEnv(const Limits& limits, std::string_view name) {
  // A variable that may not be read looks just like one that is not set, so a template cannot find
  // out that it exists.
  if (!limits.EnvAllowed(name)) return std::string();
  const char* v = std::getenv(std::string(name).c_str());
  return std::string(v ? v : "");
}

// os.Expand with the environment (the variables templates may read).
std::string ExpandEnv(std::string_view s) {
  // These characters form a name by themselves, as in a shell: "$12" is the variable "1" followed
  // by the text "2".
  auto special = [](char c) {
    return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
  };
  auto alnum = [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  const Limits& limits = ActiveLimits();
  auto getenv_str = [&limits](std::string_view name) { return AllowedEnv(limits, name); };
  std::string buf;
  bool any = false;
  size_t i = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    // A '$' at the very end has nothing to name and is copied as ordinary text with the tail.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    any = true;
    buf.append(s.substr(i, j - i));
    const std::string_view t = s.substr(j + 1);
    std::string_view name;
    // The number of characters after the '$' that the reference uses up, braces included.
    size_t w = 0;
    if (t[0] == '{') {
      if (t.size() > 2 && special(t[1]) && t[2] == '}') {
        name = t.substr(1, 1);
        w = 3;
      } else {
        w = 1;  // bad syntax: eat "${"
        for (size_t k = 1; k < t.size(); ++k) {
          if (t[k] == '}') {
            if (k == 1) {
              w = 2;  // eat "${}"
            } else {
              name = t.substr(1, k - 1);
              w = k + 1;
            }
            break;
          }
        }
      }
    } else if (special(t[0])) {
      name = t.substr(0, 1);
      w = 1;
    } else {
      while (w < t.size() && alnum(t[w])) ++w;
      name = t.substr(0, w);
    }
    // A name that is empty although characters were consumed is bad syntax. If nothing was
    // consumed, as in "$ 5", the '$' is ordinary text and is kept.
    if (name.empty() && w > 0) {
      // invalid syntax: the characters are dropped
    } else if (name.empty()) {
      buf.push_back('$');
    } else {
      buf.append(getenv_str(name));
    }
    // Moves to the last character of the reference, and i to the one after it. In "a${X}b" the '$'
    // is at 1 and w is 3, so j becomes 4 and copying resumes at 5 with "b".
    j += w;
    i = j + 1;
  }
  if (!any) return std::string(s);
  buf.append(s.substr(std::min(i, s.size())));
  return buf;
}

}  // namespace

// As with the date functions, each lambda trusts the parameter types declared beside it. Most
// failures stop the call with an error, but the decoders and regexMatch turn theirs into ordinary
// values.
void RegisterEncodings(FuncMap& m) {
  const std::string_view S = kStringType, I = kIntType;
  const std::string_view M = "map[string]interface {}";

  m.Add("b64enc", {S}, false, [](Args a) -> Result<Value> { return Value::String(B64Encode(a[0].AsString())); });
  m.Add("b64dec", {S}, false, [](Args a) -> Result<Value> {
    auto r = B64Decode(a[0].AsString());
    // A decoding error becomes the text of the result, so the template goes on rendering with the
    // message in place of the data.
    return Value::String(r ? std::move(*r) : r.error().text());
  });
  m.Add("b32enc", {S}, false, [](Args a) -> Result<Value> { return Value::String(B32Encode(a[0].AsString())); });
  m.Add("b32dec", {S}, false, [](Args a) -> Result<Value> {
    auto r = B32Decode(a[0].AsString());
    return Value::String(r ? std::move(*r) : r.error().text());
  });
  m.Add("sha1sum", {S}, false, [](Args a) -> Result<Value> {
    unsigned char md[SHA_DIGEST_LENGTH];
    const std::string& s = a[0].AsString();
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
    return Value::String(Hex(md, sizeof md));
  });
  m.Add("sha256sum", {S}, false, [](Args a) -> Result<Value> {
    unsigned char md[SHA256_DIGEST_LENGTH];
    const std::string& s = a[0].AsString();
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
    return Value::String(Hex(md, sizeof md));
  });
  m.Add("adler32sum", {S}, false, [](Args a) -> Result<Value> {
    const std::string& s = a[0].AsString();
    // This call returns zlib's starting value, which is 1, so empty text gives "1".
    uLong sum = adler32(0L, Z_NULL, 0);
    size_t off = 0;
    while (off < s.size()) {
      // zlib takes the length as an unsigned int, so longer text is fed in pieces of at most 1
      // GiB, each continuing the previous sum.
      const size_t n = std::min<size_t>(s.size() - off, 1u << 30);
      sum = adler32(sum, reinterpret_cast<const Bytef*>(s.data() + off), static_cast<uInt>(n));
      off += n;
    }
    return Value::String(std::to_string(sum));
  });

  m.Add("base", {S}, false, [](Args a) -> Result<Value> { return Value::String(BasePath(a[0].AsString())); });
  m.Add("dir", {S}, false, [](Args a) -> Result<Value> { return Value::String(DirPath(a[0].AsString())); });
  m.Add("clean", {S}, false, [](Args a) -> Result<Value> { return Value::String(CleanPath(a[0].AsString())); });
  m.Add("ext", {S}, false, [](Args a) -> Result<Value> { return Value::String(ExtPath(a[0].AsString())); });
  m.Add("isAbs", {S}, false, [](Args a) -> Result<Value> {
    return Value::Bool(!a[0].AsString().empty() && a[0].AsString()[0] == '/');
  });

  m.Add("urlParse", {S}, false, [](Args a) -> Result<Value> {
    auto u = ParseUrl(a[0].AsString());
    if (!u) return Fail("unable to parse url: parse \"" + a[0].AsString() + "\": " + u.error().text());
    std::map<std::string, Value, std::less<>> d;
    d["scheme"] = Value::String(u->scheme);
    d["host"] = Value::String(u->host);
    // Derived from host for convenience. urlJoin does not read it, so a template that wants
    // another host must change "host".
    d["hostname"] = Value::String(u->Hostname());
    d["path"] = Value::String(u->path);
    d["query"] = Value::String(u->raw_query);
    d["opaque"] = Value::String(u->opaque);
    d["fragment"] = Value::String(u->fragment);
    d["userinfo"] = Value::String(u->has_user ? u->UserString() : std::string());
    return Value::Map(std::move(d));
  });
  m.Add("urlJoin", {M}, false, [](Args a) -> Result<Value> {
    const MapData& d = a[0].AsMap();
    Url u;
    // Pairs each plain field with its key. Missing keys leave the field empty, and the first value
    // that is not a string ends the call.
    for (auto [field, key] : {std::pair{&u.scheme, "scheme"}, std::pair{&u.host, "host"}, std::pair{&u.path, "path"},
                              std::pair{&u.raw_query, "query"}, std::pair{&u.opaque, "opaque"},
                              std::pair{&u.fragment, "fragment"}}) {
      auto v = DictString(d, key);
      if (!v) return v.error();
      *field = *v;
    }
    auto userinfo = DictString(d, "userinfo");
    if (!userinfo) return userinfo.error();
    if (!userinfo->empty()) {
      auto tmp = ParseUrl("proto://" + *userinfo + "@host");
      if (!tmp) return Fail("unable to parse userinfo in dict: " + tmp.error().text());
      u.has_user = tmp->has_user;
      u.has_password = tmp->has_password;
      u.username = tmp->username;
      u.password = tmp->password;
    }
    return Value::String(u.String());
  });
  m.Add("getHostByName", {S}, false, [](Args a) -> Result<Value> {
    const Limits& limits = ActiveLimits();
    if (!limits.host_lookup) return Fail("getHostByName: name lookups are switched off");
    auto until = std::chrono::steady_clock::now() + limits.host_lookup_timeout;
    // The wait ends at the configured timeout or the render's own deadline, whichever comes first.
    if (const Budget* b = CurrentBudget()) until = std::min(until, b->deadline());
    auto found = LookupHost(a[0].AsString(), until);
    if (!found) return found.error();
    const std::vector<std::string>& addrs = *found;
    // Besides reporting the failed lookup, this keeps size() - 1 below from wrapping around on an
    // empty list.
    if (addrs.empty()) return Fail("invalid argument to Intn");
    // Picks one address at random, so repeated calls for the same name may differ.
    return Value::String(
        addrs[std::uniform_int_distribution<size_t>(0, addrs.size() - 1)(ThreadEngine<std::mt19937>())]);
  });

  m.Add("regexMatch", {S, S}, false, [](Args a) -> Result<Value> {
    auto re = Compile(a[0].AsString());
    // An error from Compile counts as no match, whether the pattern is invalid or too long or the
    // step budget refused it; mustRegexMatch returns it.
    if (!re) return Value::Bool(false);
    if (auto e = ChargeMatch(**re, a[1].AsString())) return e;
    std::vector<re2::StringPiece> g;
    return Value::Bool(MatchAt(**re, a[1].AsString(), 0, g));
  });
  m.Add("mustRegexMatch", {S, S}, false, [](Args a) -> Result<Value> {
    auto re = Compile(a[0].AsString());
    if (!re) return re.error();
    if (auto e = ChargeMatch(**re, a[1].AsString())) return e;
    std::vector<re2::StringPiece> g;
    return Value::Bool(MatchAt(**re, a[1].AsString(), 0, g));
  });
  m.Add("regexFind", {S, S}, false, [](Args a) -> Result<Value> {
    auto re = Compile(a[0].AsString());
    if (!re) return re.error();
    if (auto e = ChargeMatch(**re, a[1].AsString())) return e;
    std::vector<re2::StringPiece> g;
    // No match and an empty match both give the empty text.
    if (!MatchAt(**re, a[1].AsString(), 0, g)) return Value::String("");
    return Value::String(std::string(g[0].data(), g[0].size()));
  });
  m.Add("regexFindAll", {S, S, I}, false, [](Args a) -> Result<Value> {
    auto re = Compile(a[0].AsString());
    if (!re) return re.error();
    const std::string& s = a[1].AsString();
    std::vector<std::string> out;
    // A count of zero skips the search and so gives the nil list; a negative count finds all
    // matches.
    if (a[2].AsInt() != 0) {
      auto spans = FindAll(**re, s, a[2].AsInt());
      if (!spans) return spans.error();
      for (auto [b, e] : *spans) out.push_back(s.substr(b, e - b));
    }
    return Strings(std::move(out), true);
  });
  for (const char* name : {"regexReplaceAll", "regexReplaceAllLiteral"}) {
    // Decided once at registration and captured by value, since the lambda is called after this
    // loop has ended.
    const bool literal = std::string_view(name) == "regexReplaceAllLiteral";
    m.Add(name, {S, S, S}, false, [literal](Args a) -> Result<Value> {
      auto re = Compile(a[0].AsString());
      if (!re) return re.error();
      auto r = ReplaceAll(**re, a[1].AsString(), a[2].AsString(), literal);
      if (!r) return r.error();
      return Value::String(std::move(*r));
    });
  }
  m.Add("regexSplit", {S, S, I}, false, [](Args a) -> Result<Value> {
    auto re = Compile(a[0].AsString());
    if (!re) return re.error();
    const std::string& s = a[1].AsString();
    const int64_t n = a[2].AsInt();
    if (n == 0) return Value::NilList(kStringType);
    // Empty text splits into one empty piece. An empty pattern is exempt and goes through the
    // loop, which then yields an empty list.
    if (!a[0].AsString().empty() && s.empty()) return StringList({""});
    std::vector<std::string> out;
    size_t beg = 0, end = 0;
    auto spans = FindAll(**re, s, n);
    if (!spans) return spans.error();
    for (auto [b, e] : *spans) {
      // A positive n limits the number of pieces, and the last one keeps the unsplit rest: "a,b,c"
      // split at "," with n = 2 gives "a" and "b,c".
      if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) break;
      end = b;
      // An empty match at the very start would produce an empty first piece, so it adds none.
      if (e != 0) out.push_back(s.substr(beg, end - beg));
      beg = e;
    }
    // end equals the size only when the last match used was empty and at the end, and its piece is
    // already in the list. So "ab" split by an empty pattern gives "a" and "b" without an empty
    // third piece.
    if (end != s.size()) out.push_back(s.substr(beg));
    return StringList(std::move(out));
  });
  m.Add("regexQuoteMeta", {S}, false, [](Args a) -> Result<Value> {
    std::string out;
    for (char c : a[0].AsString()) {
      // Puts a backslash before each character with a meaning in patterns, so that the result
      // matches the input literally when passed to the other regex functions.
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
    return Value::String(std::move(out));
  });

  m.Add("env", {S}, false,
        [](Args a) -> Result<Value> { return Value::String(AllowedEnv(ActiveLimits(), a[0].AsString())); });
  m.Add("expandenv", {S}, false, [](Args a) -> Result<Value> { return Value::String(ExpandEnv(a[0].AsString())); });
}

}  // namespace svc::template_::funcs
