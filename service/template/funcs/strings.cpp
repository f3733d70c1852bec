// String functions. Several of them work byte by byte rather than rune by
// rune (abbrev, trunc, substr, wrap, initials, nospace); that is deliberate,
// templates written for the reference renderer rely on the same output.
#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "service/template/funcs/internal/common.h"
#include "service/template/internal/utf8.h"
#include "service/tools/tools.h"

namespace svc::template_::funcs {
namespace {

using text::AppendRune;
using text::DecodeRune;

// Decodes s into code points for the helpers that change or reorder whole characters. An
// undecodable byte becomes one U+FFFD, so passing the result to FromRunes writes that character's
// encoding and does not restore the byte. The byte length is reserved because a string cannot hold
// more runes than bytes.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto d = DecodeRune(s.substr(i));
    out.push_back(d.rune);
    i += d.width;
  }
  return out;
}

std::string FromRunes(const std::vector<char32_t>& rs) {
  std::string out;
  out.reserve(rs.size());
  for (char32_t r : rs) AppendRune(out, r);
  return out;
}

// A byte taken as a rune (Latin-1), the way some helpers of the reference
// copy bytes: bytes from 0x80 up come out as two-byte sequences.
void AppendByteRune(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    AppendRune(out, c);
  }
}

Error TooLong(std::string_view fn) {
  return Fail(std::string(fn) + ": result larger than " + std::to_string(kMaxValueBytes) + " bytes");
}

// Moves b forward and then e backward over whole space runes. The second pass decodes only s[b,
// e), so it cannot run past the first; for input that is all spaces b reaches the end, that pass
// does not run and the result is empty.
std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const auto d = DecodeRune(s.substr(b));
    if (!text::IsSpace(d.rune)) break;
    b += d.width;
  }
  size_t e = s.size();
  while (e > b) {
    const auto d = text::DecodeLastRune(s.substr(b, e - b));
    if (!text::IsSpace(d.rune)) break;
    e -= d.width;
  }
  return std::string(s.substr(b, e - b));
}

// Tells whether the rune just decoded from the text occurs in cutset. The width is needed because
// an undecodable byte and an encoded U+FFFD yield the same rune; only width 1 marks the former.
bool CutsetHas(std::string_view cutset, char32_t r, size_t width) {
  if (r == text::kRuneError && width == 1) {
    // an invalid byte matches an invalid byte or U+FFFD in the cutset
    size_t i = 0;
    while (i < cutset.size()) {
      const auto d = DecodeRune(cutset.substr(i));
      if (d.rune == text::kRuneError) return true;
      i += d.width;
    }
    return false;
  }
  size_t i = 0;
  while (i < cutset.size()) {
    const auto d = DecodeRune(cutset.substr(i));
    if (d.rune == r) return true;
    i += d.width;
  }
  return false;
}

// Strips from both ends the runes found in cutset, which is a set and not a prefix: "xyx" as
// cutset also removes a leading "yyx". An empty cutset leaves s as it is.
std::string Trim(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return std::string(s);
  size_t b = 0;
  while (b < s.size()) {
    const auto d = DecodeRune(s.substr(b));
    if (!CutsetHas(cutset, d.rune, d.width)) break;
    b += d.width;
  }
  size_t e = s.size();
  while (e > b) {
    const auto d = text::DecodeLastRune(s.substr(b, e - b));
    if (!CutsetHas(cutset, d.rune, d.width)) break;
    e -= d.width;
  }
  return std::string(s.substr(b, e - b));
}

// Puts the first letter of each word in title case and leaves the other letters alone. A word
// starts after any ASCII character other than a letter, digit or underscore, so "don't stop"
// becomes "Don'T Stop"; beyond ASCII only a space starts one.
std::string Title(std::string_view s) {
  auto is_sep = [](char32_t r) {
    if (r <= 0x7F) {
      if ((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_') return false;
      return true;
    }
    if (text::IsLetter(r) || text::IsDigit(r)) return false;
    return text::IsSpace(r);
  };
  std::string out;
  // Starting with a blank makes the first rune of the text count as the start of a word.
  char32_t prev = ' ';
  size_t i = 0;
  while (i < s.size()) {
    const auto d = DecodeRune(s.substr(i));
    const char32_t r = is_sep(prev) ? ToTitle(d.rune) : d.rune;
    prev = d.rune;
    // An unchanged rune is copied as its source bytes. U+FFFD is excluded from this path so that
    // an undecodable byte is written as the encoded character, not passed through raw.
    if (r == d.rune && d.rune != text::kRuneError) {
      out.append(s.substr(i, d.width));
    } else {
      AppendRune(out, r);
    }
    i += d.width;
  }
  return out;
}

// Lowers the first rune after each stretch of spaces. Any rune that is not a space uses up the
// flag, so in "(Abc" the bracket is what gets lowered and the A stays.
std::string Untitle(std::string_view s) {
  if (s.empty()) return std::string();
  auto rs = Runes(s);
  bool next = true;
  for (auto& r : rs) {
    if (text::IsSpace(r)) {
      next = true;
    } else if (next) {
      r = ToLower(r);
      next = false;
    }
  }
  return FromRunes(rs);
}

// Upper and title case become lower case; a lower case letter becomes title case at the start of a
// word and upper case elsewhere, so "hELLO wORLD" gives "Hello World".
std::string SwapCase(std::string_view s) {
  if (s.empty()) return std::string();
  auto rs = Runes(s);
  bool ws = true;
  for (auto& r : rs) {
    if (text::IsUpper(r) || text::IsTitle(r)) {
      r = ToLower(r);
      ws = false;
    } else if (text::IsLower(r)) {
      if (ws) {
        r = ToTitle(r);
        ws = false;
      } else {
        r = ToUpper(r);
      }
    } else {
      // Only a space opens a new word. Punctuation and digits clear the flag, so a lower case
      // letter after them takes the ToUpper branch.
      ws = text::IsSpace(r);
    }
  }
  return FromRunes(rs);
}

// Keeps the first byte after each run of spaces, so "First Try" gives "FT". A word starting with a
// multi-byte character contributes only its lead byte, widened by AppendByteRune: for bytes C3 A9
// the output is U+00C3.
std::string Initials(std::string_view s) {
  std::string out;
  bool gap = true;
  for (unsigned char c : s) {
    if (text::IsSpace(c)) {
      gap = true;
    } else if (gap) {
      AppendByteRune(out, c);
      gap = false;
    }
  }
  return out;
}

std::string NoSpace(std::string_view s) {
  std::string out;
  bool removed = false;
  for (unsigned char c : s) {
    if (text::IsSpace(c)) {
      removed = true;
    } else {
      AppendByteRune(out, c);
    }
  }
  // Without a removed space the input is returned untouched. As soon as one was removed the
  // rebuilt text is used, in which every byte from 0x80 up has been widened, so non-ASCII text
  // survives only in the first case.
  return removed ? out : std::string(s);
}

// Shortens str to max_width bytes, marking cut text with "...". With "1234 5678 9123", offset 5
// and width 10, the start is dropped, the recursive call turns "5678 9123" into "5678..." at width
// 7, and the result is "...5678...". Sets err when the width leaves no room for the marks the cut
// needs.
std::string Abbreviate(std::string_view str, int64_t offset, int64_t max_width, bool& err) {
  err = false;
  const int64_t len = static_cast<int64_t>(str.size());
  if (str.empty()) return std::string();
  if (max_width < 4) {
    err = true;
    return std::string();
  }
  if (len <= max_width) return std::string(str);
  if (offset > len) offset = len;
  // An offset too near the end is pulled back so that the tail fills the width: in the 14-byte
  // text above, offset 10 with width 10 becomes 7 and yields "...78 9123".
  if (len - offset < max_width - 3) offset = len - (max_width - 3);
  // Dropping four bytes or fewer would hardly pay for the three dots at the front, so the text is
  // then cut only at its end. Negative offsets also land here.
  if (offset <= 4) return std::string(str.substr(0, static_cast<size_t>(max_width - 3))) + "...";
  if (max_width < 7) {
    err = true;
    return std::string();
  }
  if (offset + max_width - 3 < len) {
    // The inner call cannot fail: max_width is at least 7 here, so it receives at least 4, and
    // offset 0 takes the prefix branch. Its error flag is therefore ignored.
    bool inner_err = false;
    return "..." + Abbreviate(str.substr(static_cast<size_t>(offset)), 0, max_width - 3, inner_err);
  }
  return "..." + std::string(str.substr(static_cast<size_t>(len - (max_width - 3))));
}

// Breaks str into lines of at most wrap_len bytes at blanks, joined by nl. The blank at a break is
// replaced by nl. A word longer than the line is split when wrap_long is set and otherwise stays
// whole on an overlong line.
std::string WrapCustom(std::string_view str, int64_t wrap_len, std::string_view nl, bool wrap_long) {
  if (str.empty()) return std::string();
  if (nl.empty()) nl = "\n";
  if (wrap_len < 1) wrap_len = 1;
  const int64_t len = static_cast<int64_t>(str.size());
  int64_t offset = 0;
  std::string out;
  // Leading blanks are skipped only while more than one line's worth is left; a last piece that
  // fits is appended as it stands. The condition also bounds wrap_len + offset below len, which
  // keeps the positions computed in the loop in range.
  while (len - offset > wrap_len) {
    if (str[static_cast<size_t>(offset)] == ' ') {
      ++offset;
      continue;
    }
    // The window is one byte wider than the line so that a blank directly after a full line counts
    // as a break. With "ab cd" and width 2 the window is "ab ", the break is at 2 and the output
    // is "ab", nl, "cd".
    const int64_t end = wrap_len + offset + 1;
    const auto window = str.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
    const size_t sp = window.rfind(' ');
    if (sp != std::string_view::npos) {
      const int64_t at = static_cast<int64_t>(sp) + offset;
      out.append(str.substr(static_cast<size_t>(offset), static_cast<size_t>(at - offset)));
      out.append(nl);
      offset = at + 1;
    } else if (wrap_long) {
      out.append(str.substr(static_cast<size_t>(offset), static_cast<size_t>(wrap_len)));
      out.append(nl);
      offset += wrap_len;
    } else {
      const int64_t e = wrap_len + offset;
      // No blank lies within the line, so the search goes on from its end to find where the long
      // word stops. If it runs to the end of the text, offset is set to len and the final append
      // adds nothing.
      const size_t idx = str.substr(static_cast<size_t>(e)).find(' ');
      if (idx == std::string_view::npos) {
        out.append(str.substr(static_cast<size_t>(offset)));
        offset = len;
      } else {
        const int64_t at = static_cast<int64_t>(idx) + e;
        out.append(str.substr(static_cast<size_t>(offset), static_cast<size_t>(at - offset)));
        out.append(nl);
        offset = at + 1;
      }
    }
  }
  out.append(str.substr(static_cast<size_t>(offset)));
  return out;
}

// --- case conversion of identifiers (camelcase, snakecase, kebabcase) ---

bool IsConnector(char32_t r) { return r == '-' || r == '_' || text::IsSpace(r); }

// Letters in the three ranges refused below are not treated as alphabetic, so NextWord neither
// joins them to an alphabetic word nor starts one with them. Everything under 0x3400 that is a
// letter is accepted without testing the ranges.
bool IsAlphabet(char32_t r) {
  if (!text::IsLetter(r)) return false;
  if (r < 0x3400) return true;
  if (r >= 0x4E00 && r <= 0x9FCC) return false;
  if (r >= 0x3400 && r <= 0x4D85) return false;
  if (r >= 0x20000 && r <= 0x2B81D) return false;
  return true;
}

// Joins words by dropping the connector between them and raising the letter after it, while other
// letters are lowered: "http_server" gives "HttpServer". Leading connectors are kept.
std::string CamelCase(std::string_view str) {
  if (str.empty()) return std::string();
  std::string buf;
  char32_t r0 = 0, r1 = 0;
  size_t size = 0;
  while (!str.empty()) {
    const auto d = DecodeRune(str);
    r0 = d.rune;
    size = d.width;
    str.remove_prefix(size);
    if (!IsConnector(r0)) {
      r0 = ToUpper(r0);
      break;
    }
    AppendRune(buf, r0);
  }
  if (str.empty()) {
    if (size != 0) AppendRune(buf, r0);
    return buf;
  }
  while (!str.empty()) {
    // r1 is the previous rune, still unwritten, and r0 the new one; a rune is written one step
    // late, once its successor is known. A single connector is dropped, but of a run all except
    // the last are written, so "a__b" gives "A_B".
    r1 = r0;
    const auto d = DecodeRune(str);
    r0 = d.rune;
    str.remove_prefix(d.width);
    if (IsConnector(r0) && IsConnector(r1)) {
      AppendRune(buf, r1);
      continue;
    }
    if (IsConnector(r1)) {
      r0 = ToUpper(r0);
    } else {
      r0 = ToLower(r0);
      AppendRune(buf, r1);
    }
  }
  // The last rune is still pending when the loop ends. A single trailing connector is thus kept:
  // "a_" gives "A_".
  AppendRune(buf, r0);
  return buf;
}

enum WordType { kInvalidWord, kNumberWord, kUpperCaseWord, kAlphabetWord, kConnectorWord, kPunctWord, kOtherWord };

struct NextValid {
  char32_t r;
  size_t size;
};

// Finds the next usable rune; size counts the skipped bytes too, so callers can advance by it
// alone. If none is left, prev is returned, which lets a run of one class absorb trailing bad
// bytes instead of ending at them.
NextValid NextValidRune(std::string_view s, char32_t prev) {
  size_t size = 0;
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    size += d.width;
    // every U+FFFD, encoded or invalid, is skipped
    if (d.rune != text::kRuneError) return {d.rune, size};
    s.remove_prefix(d.width);
  }
  return {prev, size};
}

struct Word {
  WordType wt = kInvalidWord;
  std::string_view word, remaining;
};

// Splits off the leading run of runes of one class. The word and the remainder are adjacent slices
// that together make up str, so the caller must keep the underlying text alive. Empty input gives
// kInvalidWord with both slices empty.
Word NextWord(std::string_view str) {
  Word w;
  if (str.empty()) return w;
  size_t offset = 0;
  std::string_view remaining = str;
  // Passing U+FFFD as the previous rune makes it the sign that the text has no usable rune at all;
  // the whole of it then becomes one invalid word.
  const NextValid first = NextValidRune(remaining, text::kRuneError);
  char32_t r = first.r;
  size_t size = first.size;
  offset += size;
  if (r == text::kRuneError) {
    w.wt = kInvalidWord;
    w.word = str.substr(0, offset);
    w.remaining = str.substr(offset);
    return w;
  }
  // Extends the word while pred holds. r and size describe the last rune read, and offset and
  // remaining advance together only after it is accepted, so the rune that ends the run stays at
  // the front of remaining.
  auto adv = [&](auto pred) {
    remaining.remove_prefix(size);
    while (!remaining.empty()) {
      auto n = NextValidRune(remaining, r);
      r = n.r;
      size = n.size;
      if (!pred(r)) break;
      offset += size;
      remaining.remove_prefix(size);
    }
  };
  if (IsConnector(r)) {
    w.wt = kConnectorWord;
    adv([](char32_t c) { return IsConnector(c); });
  } else if (text::IsPunct(r)) {
    w.wt = kPunctWord;
    adv([](char32_t c) { return text::IsPunct(c); });
  } else if (text::IsUpper(r)) {
    // Covers both an all-capitals run and a capital followed by lower case letters, so "HTTP" and
    // "Server" both get this type.
    w.wt = kUpperCaseWord;
    remaining.remove_prefix(size);
    if (!remaining.empty()) {
      auto n = NextValidRune(remaining, r);
      r = n.r;
      size = n.size;
      if (text::IsUpper(r)) {
        size_t prev_size = size;
        offset += size;
        remaining.remove_prefix(size);
        while (!remaining.empty()) {
          auto m = NextValidRune(remaining, r);
          r = m.r;
          size = m.size;
          if (!text::IsUpper(r)) break;
          prev_size = size;
          offset += size;
          remaining.remove_prefix(size);
        }
        // A lower case letter after several capitals means that the last capital begins the next
        // word, so it is given back. For "HTTPServer" the run reaches offset 5, steps back to 4
        // and leaves "HTTP" and "Server". If the text ended with the capitals, nothing is given
        // back.
        if (!remaining.empty() && IsAlphabet(r)) {
          offset -= prev_size;
          remaining = str.substr(offset);
        }
      } else if (IsAlphabet(r)) {
        offset += size;
        remaining.remove_prefix(size);
        while (!remaining.empty()) {
          auto m = NextValidRune(remaining, r);
          r = m.r;
          size = m.size;
          if (!IsAlphabet(r) || text::IsUpper(r)) break;
          offset += size;
          remaining.remove_prefix(size);
        }
      }
    }
  } else if (IsAlphabet(r)) {
    w.wt = kAlphabetWord;
    adv([](char32_t c) { return IsAlphabet(c) && !text::IsUpper(c); });
  } else if (IsNumber(r)) {
    w.wt = kNumberWord;
    adv([](char32_t c) { return IsNumber(c); });
  } else {
    w.wt = kOtherWord;
    remaining.remove_prefix(size);
    while (!remaining.empty()) {
      auto n = NextValidRune(remaining, r);
      r = n.r;
      size = n.size;
      if (size == 0 || IsConnector(r) || IsAlphabet(r) || IsNumber(r) || text::IsPunct(r)) break;
      offset += size;
      remaining.remove_prefix(size);
    }
  }
  w.word = str.substr(0, offset);
  w.remaining = remaining;
  return w;
}

// Only capitals and connectors need rewriting, and NextWord places them in these two word types,
// so other words are copied byte for byte. Each connector rune becomes one connector character;
// runs are not collapsed.
void WordToLower(std::string& buf, WordType wt, std::string_view s, char connector) {
  if (wt != kUpperCaseWord && wt != kConnectorWord) {
    buf.append(s);
    return;
  }
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    s.remove_prefix(d.width);
    if (IsConnector(d.rune)) {
      buf.push_back(connector);
    } else if (text::IsUpper(d.rune)) {
      AppendRune(buf, ToLower(d.rune));
    } else {
      AppendRune(buf, d.rune);
    }
  }
}

// Turns an identifier into lower case words separated by connector, looking one word ahead to
// decide whether a separator belongs between two words. "HTTPServer" with '_' gives "http_server".
// Connectors already present are converted rather than doubled, and punctuation gets none beside
// it.
std::string CamelToLower(std::string_view str, char connector) {
  if (str.empty()) return std::string();
  std::string buf;
  Word w = NextWord(str);
  while (!w.remaining.empty()) {
    // A connector word is held back here and written in the switch below. The last word of the
    // text is written after the loop, so no word is written twice.
    if (w.wt != kConnectorWord) WordToLower(buf, w.wt, w.word, connector);
    const WordType prev = w.wt;
    const std::string_view last = w.word;
    w = NextWord(w.remaining);
    switch (prev) {
      case kNumberWord:
        // Letters that follow a number without a capital belong to it: "3abcDef" gives "3abc_def".
        while (w.wt == kAlphabetWord || w.wt == kNumberWord) {
          WordToLower(buf, w.wt, w.word, connector);
          w = NextWord(w.remaining);
        }
        // The text may have ended in the loop above, which leaves an empty kInvalidWord; testing
        // for it avoids a trailing connector.
        if (w.wt != kInvalidWord && w.wt != kPunctWord && w.wt != kConnectorWord) buf.push_back(connector);
        break;
      case kConnectorWord:
        WordToLower(buf, prev, last, connector);
        break;
      case kPunctWord:
        break;
      default: {
        if (w.wt != kNumberWord) {
          if (w.wt != kConnectorWord && w.wt != kPunctWord) buf.push_back(connector);
          break;
        }
        // A number after a word is placed by what follows it. At the end it sticks to the word, as
        // in "Area51" giving "area51"; before a capital it also sticks, "Http2Go" giving
        // "http2_go"; before lower case letters it opens a new word, "Area51x" giving "area_51x".
        if (w.remaining.empty()) break;
        const std::string_view num = w.word;
        w = NextWord(w.remaining);
        if (w.wt != kAlphabetWord) {
          WordToLower(buf, kNumberWord, num, connector);
          if (w.wt != kConnectorWord && w.wt != kPunctWord) buf.push_back(connector);
          break;
        }
        buf.push_back(connector);
        WordToLower(buf, kNumberWord, num, connector);
        while (w.wt == kAlphabetWord || w.wt == kNumberWord) {
          WordToLower(buf, w.wt, w.word, connector);
          w = NextWord(w.remaining);
        }
        if (w.wt != kInvalidWord && w.wt != kConnectorWord && w.wt != kPunctWord) buf.push_back(connector);
        break;
      }
    }
  }
  WordToLower(buf, w.wt, w.word, connector);
  return buf;
}

// --- random strings ---

// Draws from the system's random source a block at a time: one call per
// value would cost a microsecond or more each.
class CryptoRandom {
 public:
  // A uniform value in [0, n), by rejection sampling.
  uint32_t Below(uint32_t n) {
    // limit is a multiple of n, so each remainder is equally likely below it and higher draws are
    // repeated. For n = 10 it is 4294967290. n must not be zero.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    for (;;) {
      const uint32_t x = Next();
      if (x < limit) return x % n;
    }
  }

 private:
  uint32_t Next() {
    if (next_ == kBlock) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(block_), sizeof block_) != 1) {
        for (auto& x : block_) x = static_cast<uint32_t>(ThreadEngine<std::mt19937>()());
      }
      next_ = 0;
    }
    return block_[next_++];
  }

  static constexpr size_t kBlock = 256;
  uint32_t block_[kBlock];
  // Starting at the end of the block marks it as used up, so the first Next fills it before
  // reading.
  size_t next_ = kBlock;
};

// Picks count characters independently from alphabet, which must not be empty and must hold
// single-byte characters, since one byte is taken per draw. A count of zero or less gives an empty
// string. The size limit and both charges come before the allocation, so a refused request costs
// no memory.
Result<Value> RandomString(int64_t count, std::string_view alphabet) {
  if (count <= 0) return Value::String("");
  if (static_cast<uint64_t>(count) > kMaxValueBytes) return TooLong("random string");
  // Each character costs a draw from the system's random source.
  if (auto e = ChargeSteps(static_cast<uint64_t>(count) / 8)) return e;
  if (auto e = CheckBytes(static_cast<size_t>(count))) return e;
  std::string out;
  out.reserve(static_cast<size_t>(count));
  CryptoRandom random;
  for (int64_t i = 0; i < count; ++i) {
    out.push_back(alphabet[random.Below(static_cast<uint32_t>(alphabet.size()))]);
  }
  return Value::String(std::move(out));
}

const std::string& AsciiPrintable() {
  static const std::string s = [] {
    std::string a;
    for (char c = 32; c < 127; ++c) a.push_back(c);
    return a;
  }();
  return s;
}

// Replaces every match from left to right without overlap and without rescanning inserted text:
// "aaa" with "aa" replaced by "b" gives "ba". The size is tested after each insertion so that a
// growing result is abandoned early; too_long then tells that empty result from a genuine one.
std::string ReplaceAll(std::string_view src, std::string_view old, std::string_view repl, bool& too_long) {
  too_long = false;
  std::string out;
  if (old.empty()) {
    size_t i = 0;
    // An empty search string matches before the first rune and after each one, so "ab" with "-"
    // gives "-a-b-". Stepping by rune keeps multi-byte characters intact.
    out.append(repl);
    while (i < src.size()) {
      const auto d = DecodeRune(src.substr(i));
      out.append(src.substr(i, d.width));
      out.append(repl);
      i += d.width;
      if (out.size() > kMaxValueBytes) {
        too_long = true;
        return std::string();
      }
    }
    return out;
  }
  size_t pos = 0;
  for (;;) {
    const size_t at = src.find(old, pos);
    if (at == std::string_view::npos) break;
    out.append(src.substr(pos, at - pos));
    out.append(repl);
    pos = at + old.size();
    if (out.size() > kMaxValueBytes) {
      too_long = true;
      return std::string();
    }
  }
  out.append(src.substr(pos));
  return out;
}

Result<std::string> RepeatString(std::string_view s, int64_t count, std::string_view fn) {
  if (count < 0) return Fail("strings: negative Repeat count");
  if (count == 0 || s.empty()) return std::string();
  // Dividing the limit avoids an overflow in count times size. It relies on the checks above: a
  // negative count would turn into a huge unsigned one, and an empty s would divide by zero.
  if (static_cast<uint64_t>(count) > kMaxValueBytes / s.size()) return TooLong(fn);
  if (auto e = CheckBytes(s.size() * static_cast<size_t>(count))) return e;
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out.append(s);
  return out;
}

// Pads the first line directly and the others by replacing each newline with newline plus padding,
// so "a", newline, "b" with 2 spaces gets two blanks before both. Empty lines are padded too. A
// negative count comes back as the error from RepeatString.
Result<Value> Indent(int64_t spaces, const std::string& v, bool leading_newline) {
  auto pad = RepeatString(" ", spaces, "indent");
  if (!pad) return pad.error();
  bool too_long = false;
  std::string body = ReplaceAll(v, "\n", "\n" + *pad, too_long);
  if (too_long) return TooLong("indent");
  return Value::String((leading_newline ? "\n" : "") + *pad + body);
}

// The non-nil arguments, each written by `put`, separated by blanks.
template <typename F>
Value JoinNonNil(Args a, F put) {
  std::string out;
  bool first = true;
  for (const auto& v : a) {
    // Skipped arguments leave first untouched, so they produce neither a leading nor a doubled
    // blank.
    if (v.IsNil() || !v.IsValid()) continue;
    if (!first) out.push_back(' ');
    first = false;
    put(out, v);
  }
  return Value::String(std::move(out));
}

Error SliceError(int64_t lo, int64_t hi, size_t len) {
  return Fail("runtime error: slice bounds out of range [" + std::to_string(lo) + ":" + std::to_string(hi) +
              "] with length " + std::to_string(len));
}

}  // namespace

void RegisterStrings(FuncMap& m) {
  const std::string_view S = kStringType, I = kIntType, A = kAnyType;
  // The stored function captures only the plain pointer f; the reference to m is used just while
  // registering and is not kept.
  auto str1 = [&m, S](std::string name, std::string (*f)(std::string_view)) {
    m.Add(std::move(name), {S}, false, [f](Args a) -> Result<Value> { return Value::String(f(a[0].AsString())); });
  };

  m.Add("hello", {}, false, [](Args) -> Result<Value> { return Value::String("Hello!"); });
  m.Add("abbrev", {I, S}, false, [](Args a) -> Result<Value> {
    const int64_t w = a[0].AsInt();
    if (w < 4) return a[1];
    bool err = false;
    return Value::String(Abbreviate(a[1].AsString(), 0, w, err));
  });
  m.Add("abbrevboth", {I, I, S}, false, [](Args a) -> Result<Value> {
    const int64_t left = a[0].AsInt(), right = a[1].AsInt();
    // These widths would make Abbreviate report an error, so the text is returned whole instead
    // and err needs no check afterwards. The test is on left alone, so small positive offsets with
    // a width under 7 are also left uncut.
    if (right < 4 || (left > 0 && right < 7)) return a[2];
    bool err = false;
    return Value::String(Abbreviate(a[2].AsString(), left, right, err));
  });
  m.Add("trunc", {I, S}, false, [](Args a) -> Result<Value> {
    const int64_t c = a[0].AsInt();
    const std::string& s = a[1].AsString();
    const int64_t len = static_cast<int64_t>(s.size());
    // A negative count keeps the end of the text: -2 on "hello" starts at 3 and gives "lo". A
    // count that covers the whole text, from either side, returns it unchanged.
    if (c < 0 && len + c > 0) return Value::String(s.substr(static_cast<size_t>(len + c)));
    if (c >= 0 && len > c) return Value::String(s.substr(0, static_cast<size_t>(c)));
    return a[1];
  });
  str1("trim", TrimSpace);
  for (const char* name : {"trimAll", "trimall"}) {
    m.Add(name, {S, S}, false,
          [](Args a) -> Result<Value> { return Value::String(Trim(a[1].AsString(), a[0].AsString())); });
  }
  m.Add("trimPrefix", {S, S}, false, [](Args a) -> Result<Value> {
    const std::string& p = a[0].AsString();
    const std::string& s = a[1].AsString();
    return Value::String(s.compare(0, p.size(), p) == 0 && s.size() >= p.size() ? s.substr(p.size()) : s);
  });
  m.Add("trimSuffix", {S, S}, false, [](Args a) -> Result<Value> {
    const std::string& p = a[0].AsString();
    const std::string& s = a[1].AsString();
    // The length test must come first, since the unsigned subtraction would wrap for a suffix
    // longer than the text.
    if (s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0) {
      return Value::String(s.substr(0, s.size() - p.size()));
    }
    return a[1];
  });
  str1("upper", UpperString);
  str1("lower", LowerString);
  str1("title", Title);
  str1("untitle", Untitle);
  m.Add("substr", {I, I, S}, false, [](Args a) -> Result<Value> {
    const int64_t start = a[0].AsInt(), end = a[1].AsInt();
    const std::string& s = a[2].AsString();
    const int64_t len = static_cast<int64_t>(s.size());
    // A negative start means from the beginning, and then end must lie within the text. With a
    // valid start, an end that is negative or too large means up to the end: 2 and -1 on "hello"
    // give "llo".
    if (start < 0) {
      if (end < 0 || end > len) return SliceError(0, end, s.size());
      return Value::String(s.substr(0, static_cast<size_t>(end)));
    }
    if (end < 0 || end > len) {
      // std::string::substr throws when the start is past the end, so that case is turned into an
      // error first. A start equal to the length is allowed and gives an empty string.
      if (start > len) return SliceError(start, len, s.size());
      return Value::String(s.substr(static_cast<size_t>(start)));
    }
    if (start > end) return SliceError(start, end, s.size());
    return Value::String(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  });
  m.Add("repeat", {I, S}, false, [](Args a) -> Result<Value> {
    auto r = RepeatString(a[1].AsString(), a[0].AsInt(), "repeat");
    if (!r) return r.error();
    return Value::String(std::move(*r));
  });
  str1("nospace", NoSpace);
  str1("initials", Initials);
  str1("swapcase", SwapCase);
  m.Add("shuffle", {S}, false, [](Args a) -> Result<Value> {
    auto rs = Runes(a[0].AsString());
    auto& rng = ThreadEngine<std::mt19937_64>();
    // Fisher-Yates shuffle: each step swaps the last open position with one chosen from those up
    // to and including itself. Working on runes keeps multi-byte characters whole.
    for (size_t i = rs.size(); i > 1; --i) {
      std::uniform_int_distribution<size_t> pick(0, i - 1);
      std::swap(rs[i - 1], rs[pick(rng)]);
    }
    return Value::String(a[0].AsString().empty() ? std::string() : FromRunes(rs));
  });
  m.Add("snakecase", {S}, false, [](Args a) -> Result<Value> { return Value::String(CamelToLower(a[0].AsString(), '_')); });
  m.Add("kebabcase", {S}, false, [](Args a) -> Result<Value> { return Value::String(CamelToLower(a[0].AsString(), '-')); });
  m.Add("camelcase", {S}, false, [](Args a) -> Result<Value> { return Value::String(CamelCase(a[0].AsString())); });
  m.Add("wrap", {I, S}, false,
        [](Args a) -> Result<Value> { return Value::String(WrapCustom(a[1].AsString(), a[0].AsInt(), "", false)); });
  m.Add("wrapWith", {I, S, S}, false, [](Args a) -> Result<Value> {
    return Value::String(WrapCustom(a[2].AsString(), a[0].AsInt(), a[1].AsString(), true));
  });
  m.Add("contains", {S, S}, false, [](Args a) -> Result<Value> {
    return Value::Bool(a[1].AsString().find(a[0].AsString()) != std::string::npos);
  });
  m.Add("hasPrefix", {S, S}, false, [](Args a) -> Result<Value> {
    const std::string& p = a[0].AsString();
    const std::string& s = a[1].AsString();
    return Value::Bool(s.size() >= p.size() && s.compare(0, p.size(), p) == 0);
  });
  m.Add("hasSuffix", {S, S}, false, [](Args a) -> Result<Value> {
    const std::string& p = a[0].AsString();
    const std::string& s = a[1].AsString();
    return Value::Bool(s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0);
  });
  m.Add("quote", {A}, true, [](Args a) -> Result<Value> {
    return JoinNonNil(a, [](std::string& out, const Value& v) { out.append(svc::Quote(StrVal(v))); });
  });
  m.Add("squote", {A}, true, [](Args a) -> Result<Value> {
    return JoinNonNil(a, [](std::string& out, const Value& v) {
      out.push_back('\'');
      out.append(ToText(v));
      out.push_back('\'');
    });
  });
  m.Add("cat", {A}, true, [](Args a) -> Result<Value> { return JoinNonNil(a, AppendValue); });
  m.Add("indent", {I, S}, false, [](Args a) -> Result<Value> { return Indent(a[0].AsInt(), a[1].AsString(), false); });
  m.Add("nindent", {I, S}, false, [](Args a) -> Result<Value> { return Indent(a[0].AsInt(), a[1].AsString(), true); });
  m.Add("replace", {S, S, S}, false, [](Args a) -> Result<Value> {
    bool too_long = false;
    std::string r = ReplaceAll(a[2].AsString(), a[0].AsString(), a[1].AsString(), too_long);
    if (too_long) return TooLong("replace");
    return Value::String(std::move(r));
  });
  // Exactly 1 selects the first text; zero and negative counts select the second.
  m.Add("plural", {S, S, I}, false, [](Args a) -> Result<Value> { return a[2].AsInt() == 1 ? a[0] : a[1]; });

  // The order matters: randAlpha takes the first 52 characters and randNumeric the rest. Being
  // static, the string outlives this call, as the stored functions read it later.
  static const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  m.Add("randAlphaNum", {I}, false, [](Args a) { return RandomString(a[0].AsInt(), kAlnum); });
  m.Add("randAlpha", {I}, false,
        [](Args a) { return RandomString(a[0].AsInt(), std::string_view(kAlnum).substr(0, 52)); });
  m.Add("randNumeric", {I}, false,
        [](Args a) { return RandomString(a[0].AsInt(), std::string_view(kAlnum).substr(52)); });
  m.Add("randAscii", {I}, false, [](Args a) { return RandomString(a[0].AsInt(), AsciiPrintable()); });
  m.Add("uuidv4", {}, false, [](Args) -> Result<Value> { return Value::String(tools::NewUUID()); });
}

}  // namespace svc::template_::funcs
