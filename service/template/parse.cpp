/*
 * Turns template text into named syntax trees in two passes. A state machine first cuts the text
 * into a flat list of items that ends in Eof or Error; a recursive-descent parser then walks that
 * list with a small pushback buffer, tracking declared variables and range nesting in a scope and
 * storing finished trees in one shared set. Scanning errors travel as items until the parser
 * reaches them, and parse errors are thrown as ParseFailure and turned into a returned Error at
 * the entry point, so a partly filled set is dropped. The remaining code prints and deep-copies
 * nodes and maps function names to builtins and escapers.
 */
#include "service/template/internal/parse.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "service/template/internal/utf8.h"
#include "service/template/value.h"
#include "service/tools/format.h"
#include "service/tools/strconv.h"

namespace svc::template_::parse {

// --- lexer -----------------------------------------------------------------------

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
// Lies above the last Unicode code point, 0x10FFFF, so the end marker cannot be confused with a
// decoded character.
constexpr char32_t kEof = 0xFFFFFFFF;

bool IsSpaceByte(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
bool IsAlphaNumeric(char32_t r) { return r == '_' || text::IsLetter(r) || text::IsDigit(r); }

// The white space after the dash is part of the marker. It tells "{{- 3}}", which trims the text
// before it, from "{{-3}}", which is the number -3.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpaceByte(static_cast<unsigned char>(s[1])); }
bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpaceByte(static_cast<unsigned char>(s[0])) && s[1] == '-'; }

// Returns how many trailing bytes are white space, not the trimmed length: "a \n" gives 2.
size_t RightTrimLength(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsSpaceByte(static_cast<unsigned char>(s[n - 1]))) --n;
  return s.size() - n;
}
size_t LeftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpaceByte(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// Callers compare the result with ItemType::Keyword. Error stands for "not a keyword" and works
// because it sorts below that marker, while the keyword types sort above it.
ItemType KeywordType(std::string_view w) {
  if (w == ".") return ItemType::Dot;
  if (w == "block") return ItemType::Block;
  if (w == "break") return ItemType::Break;
  if (w == "continue") return ItemType::Continue;
  if (w == "define") return ItemType::Define;
  if (w == "else") return ItemType::Else;
  if (w == "end") return ItemType::End;
  if (w == "if") return ItemType::If;
  if (w == "range") return ItemType::Range;
  if (w == "nil") return ItemType::Nil;
  if (w == "template") return ItemType::Template;
  if (w == "with") return ItemType::With;
  return ItemType::Error;
}

// Pads to at least four hex digits. kEof and unprintable characters get the number alone, without
// the quoted form.
std::string QuoteRuneU(char32_t r) {
  // Go's %#U: U+0041 'A'
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string s = buf;
  if (r != kEof && text::IsPrint(r)) {
    s += " '";
    text::AppendRune(s, r);
    s += "'";
  }
  return s;
}

// The bytes from start_ up to pos_ are the item being scanned. Emit and Ignore both close that
// range by moving start_ to pos_. The input is a view and must outlive the lexer, but items own
// copies of their text.
class Lexer {
 public:
  Lexer(std::string_view input, bool break_ok, bool continue_ok)
      : input_(input), break_ok_(break_ok), continue_ok_(continue_ok) {}

  // Drives the states from the helpers' return codes. A helper that reports an error leads to
  // Done, so nothing follows an Error item; the normal exit is LexText running out of input after
  // emitting Eof.
  std::vector<Item> Run() {
    enum class State { Text, LeftDelim, Comment, RightDelim, InsideAction, Done };
    State st = State::Text;
    while (st != State::Done) {
      switch (st) {
        case State::Text: st = LexText() ? State::LeftDelim : State::Done; break;
        case State::LeftDelim: {
          int r = LexLeftDelim();
          st = r == 0 ? State::Comment : State::InsideAction;
          break;
        }
        case State::Comment: st = LexComment() ? State::Text : State::Done; break;
        case State::InsideAction: {
          int r = LexInsideAction();
          st = r == 0 ? State::Done : (r == 1 ? State::RightDelim : State::InsideAction);
          break;
        }
        case State::RightDelim:
          LexRightDelim();
          st = State::Text;
          break;
        case State::Done: break;
      }
    }
    return std::move(items_);
  }

 private:
  // Counts newlines as it passes them. Code that moves pos_ directly has to count the skipped
  // newlines itself, or later line numbers come out too small.
  char32_t Next() {
    if (pos_ >= input_.size()) {
      at_eof_ = true;
      return kEof;
    }
    auto d = text::DecodeRune(input_.substr(pos_));
    pos_ += d.width;
    if (d.rune == '\n') ++line_;
    return d.rune;
  }
  char32_t Peek() {
    char32_t r = Next();
    Backup();
    return r;
  }
  // Steps back over the character that ends at pos_ and undoes its line count. At end of input
  // Next did not move, so stepping back there would wrongly give up a real character.
  void Backup() {
    if (!at_eof_ && pos_ > 0) {
      auto d = text::DecodeLastRune(input_.substr(0, pos_));
      pos_ -= d.width;
      if (d.rune == '\n') --line_;
    }
    // Go's lexer resets atEOF only implicitly: a backup after eof is a no-op
    // but the next Next() must see eof again, which it does.
  }
  // Stamps the item with the line it began on, not the one it ended on, which matters for text and
  // raw strings that span lines.
  void Emit(ItemType t) {
    items_.push_back(Item{t, static_cast<int>(start_), std::string(input_.substr(start_, pos_ - start_)), start_line_});
    start_ = pos_;
    start_line_ = line_;
  }
  // Counts the newlines in the dropped range, so it suits ranges skipped by changing pos_
  // directly. After Next has walked over a newline, calling this would count it twice.
  void Ignore() {
    for (size_t i = start_; i < pos_; ++i) {
      if (input_[i] == '\n') ++line_;
    }
    start_ = pos_;
    start_line_ = line_;
  }
  // Takes one character if it is in the ASCII set, otherwise leaves the position alone. The r <
  // 0x80 test keeps the cast to char from turning a wide character into a matching ASCII one.
  bool Accept(std::string_view valid) {
    char32_t r = Next();
    if (r != kEof && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
    Backup();
    return false;
  }
  void AcceptRun(std::string_view valid) {
    for (;;) {
      char32_t r = Next();
      if (r == kEof || r >= 0x80 || valid.find(static_cast<char>(r)) == std::string_view::npos) break;
    }
    Backup();
  }
  // Only records the message. The caller must also return its stop code, or scanning would carry
  // on after the error.
  void Errorf(std::string msg) {
    items_.push_back(Item{ItemType::Error, static_cast<int>(start_), std::move(msg), start_line_});
  }

  // Returns true when a left delimiter follows (state LeftDelim).
  bool LexText() {
    // Jumps to the next "{{" and emits what lies before it, or the rest of the input followed by
    // Eof. Empty text yields no item, so two adjacent actions have no Text between them.
    size_t x = input_.find(kLeftDelim, pos_);
    at_eof_ = false;
    if (x != std::string_view::npos) {
      size_t ldn = kLeftDelim.size();
      pos_ = x;
      size_t trim = 0;
      // The trim looks back no further than start_, so it cannot reach into an earlier action. For
      // "a \n{{- x}}" it is 2: the item is "a", and the two trimmed bytes are skipped below.
      if (HasLeftTrimMarker(input_.substr(pos_ + ldn))) trim = RightTrimLength(input_.substr(start_, pos_ - start_));
      pos_ -= trim;
      if (pos_ > start_) {
        // find jumped over these bytes without Next, so their newlines are counted here, before
        // Emit takes line_ as the start line of the following item.
        for (size_t i = start_; i < pos_; ++i) {
          if (input_[i] == '\n') ++line_;
        }
        Emit(ItemType::Text);
      }
      pos_ += trim;
      Ignore();
      return true;
    }
    pos_ = input_.size();
    if (pos_ > start_) {
      for (size_t i = start_; i < pos_; ++i) {
        if (input_[i] == '\n') ++line_;
      }
      Emit(ItemType::Text);
    }
    Emit(ItemType::Eof);
    return false;
  }

  // The first value says whether the action closes here, the second whether it closes with a trim
  // marker. " -}}" needs its leading white space; a dash directly before "}}" does not count.
  std::pair<bool, bool> AtRightDelim() {
    std::string_view rest = input_.substr(pos_);
    if (HasRightTrimMarker(rest) && rest.substr(2).starts_with(kRightDelim)) return {true, true};
    if (rest.starts_with(kRightDelim)) return {true, false};
    return {false, false};
  }

  // 0: comment follows; 1: inside action.
  int LexLeftDelim() {
    // For a comment the delimiter is dropped without an item, so the parser sees no trace of it.
    // Otherwise the LeftDelim item is just "{{", with the trim marker skipped after it.
    pos_ += kLeftDelim.size();
    bool trim = HasLeftTrimMarker(input_.substr(pos_));
    size_t after = trim ? 2 : 0;
    if (input_.substr(pos_ + after).starts_with(kLeftComment)) {
      pos_ += after;
      Ignore();
      return 0;
    }
    Emit(ItemType::LeftDelim);
    pos_ += after;
    Ignore();
    // Each action starts with balanced parentheses, whatever the previous one held.
    paren_depth_ = 0;
    return 1;
  }

  bool LexComment() {
    pos_ += kLeftComment.size();
    size_t i = input_.find(kRightComment, pos_);
    if (i == std::string_view::npos) {
      Errorf("unclosed comment");
      return false;
    }
    pos_ = i + kRightComment.size();
    auto [delim, trim] = AtRightDelim();
    if (!delim) {
      Errorf("comment ends before closing delimiter");
      return false;
    }
    if (trim) pos_ += 2;
    pos_ += kRightDelim.size();
    if (trim) pos_ += LeftTrimLength(input_.substr(pos_));
    Ignore();
    return true;
  }

  // The marker's two bytes are ignored before the delimiter is emitted, so the item is "}}" in
  // both cases. White space trimmed on the far side is skipped here, before LexText can take it as
  // text.
  void LexRightDelim() {
    bool trim = HasRightTrimMarker(input_.substr(pos_));
    if (trim) {
      pos_ += 2;
      Ignore();
    }
    pos_ += kRightDelim.size();
    Emit(ItemType::RightDelim);
    if (trim) {
      pos_ += LeftTrimLength(input_.substr(pos_));
      Ignore();
    }
  }

  // Decides whether a word may end here, without consuming anything. "=" is not in the list but
  // ":" is, so "{{$x:=1}}" scans while "{{$x=1}}" fails with bad character U+003D '='.
  bool AtTerminator() {
    char32_t r = Peek();
    if (IsSpaceByte(r)) return true;
    switch (r) {
      case kEof:
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(': return true;
      default: break;
    }
    // A single "}" does not end a word; the full delimiter is needed.
    return input_.substr(pos_).starts_with(kRightDelim);
  }

  // 0: stop (error), 1: right delimiter, 2: continue inside the action.
  int LexInsideAction() {
    // The closing delimiter is tested before any character is read, so the white space of " -}}"
    // is seen as part of the marker and not as a Space item.
    auto [delim, trim] = AtRightDelim();
    (void)trim;
    if (delim) {
      if (paren_depth_ == 0) return 1;
      Errorf("unclosed left paren");
      return 0;
    }
    char32_t r = Next();
    if (r == kEof) {
      Errorf("unclosed action");
      return 0;
    }
    if (IsSpaceByte(r)) {
      Backup();
      return LexSpace();
    }
    switch (r) {
      case '=': Emit(ItemType::Assign); return 2;
      case ':':
        if (Next() != '=') {
          Errorf("expected :=");
          return 0;
        }
        Emit(ItemType::Declare);
        return 2;
      case '|': Emit(ItemType::Pipe); return 2;
      case '"': return LexQuote();
      case '`': return LexRawQuote();
      case '$': return LexVariable();
      case '\'': return LexChar();
      case '(':
        Emit(ItemType::LeftParen);
        ++paren_depth_;
        return 2;
      case ')':
        Emit(ItemType::RightParen);
        --paren_depth_;
        // The RightParen item is already in the list at this point; the Error that follows it is
        // what stops the scan.
        if (paren_depth_ < 0) {
          Errorf("unexpected right paren " + QuoteRuneU(r));
          return 0;
        }
        return 2;
      default: break;
    }
    if (r == '.') {
      // A dot followed by a digit begins a number such as ".5"; followed by anything else it
      // begins a field or stands alone as the dot.
      if (pos_ < input_.size()) {
        char c = input_[pos_];
        if (c < '0' || c > '9') return LexFieldOrVariable(ItemType::Field);
      }
      Backup();
      return LexNumber();
    }
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      Backup();
      return LexNumber();
    }
    if (IsAlphaNumeric(r)) {
      Backup();
      return LexIdentifier();
    }
    if (r < 0x80 && text::IsPrint(r)) {
      Emit(ItemType::Char);
      return 2;
    }
    Errorf("unrecognized character in action: " + QuoteRuneU(r));
    return 0;
  }

  // White space is kept as an item because the parser needs it: "$x .a" is two operands and "$x.a"
  // is one.
  int LexSpace() {
    int num = 0;
    for (;;) {
      char32_t r = Peek();
      if (!IsSpaceByte(r)) break;
      Next();
      ++num;
    }
    // Looks from the last space of the run. In "x  -}}" that space belongs to the trim marker, so
    // it is given back and just the first one is emitted, leaving " -}}" for the next step.
    std::string_view prev = input_.substr(pos_ - 1);
    if (HasRightTrimMarker(prev) && prev.substr(2).starts_with(kRightDelim)) {
      Backup();
      if (num == 1) return 1;
    }
    Emit(ItemType::Space);
    return 2;
  }

  // Reads the longest run of letters, digits and underscores, then requires a terminator, so
  // "foo%" is one error and not an identifier followed by a Char item.
  int LexIdentifier() {
    for (;;) {
      char32_t r = Next();
      if (IsAlphaNumeric(r)) continue;
      Backup();
      std::string_view word = input_.substr(start_, pos_ - start_);
      if (!AtTerminator()) {
        Errorf("bad character " + QuoteRuneU(r));
        return 0;
      }
      ItemType kw = KeywordType(word);
      if (kw > ItemType::Keyword) {
        // When a function named break or continue exists, the word is emitted as an identifier, so
        // the parser treats it as a call.
        if ((kw == ItemType::Break && !break_ok_) || (kw == ItemType::Continue && !continue_ok_)) {
          Emit(ItemType::Identifier);
        } else {
          Emit(kw);
        }
      } else if (word[0] == '.') {
        Emit(ItemType::Field);
      } else if (word == "true" || word == "false") {
        Emit(ItemType::Bool);
      } else {
        Emit(ItemType::Identifier);
      }
      return 2;
    }
  }

  int LexVariable() {
    if (AtTerminator()) {
      Emit(ItemType::Variable);
      return 2;
    }
    return LexFieldOrVariable(ItemType::Variable);
  }

  // Reads a single name. A dot ends it, so ".a.b" becomes the Field items ".a" and ".b", and
  // "$x.a" becomes a Variable and a Field; the parser's Operand joins them again.
  int LexFieldOrVariable(ItemType t) {
    if (AtTerminator()) {
      Emit(t == ItemType::Variable ? ItemType::Variable : ItemType::Dot);
      return 2;
    }
    char32_t r;
    for (;;) {
      r = Next();
      if (!IsAlphaNumeric(r)) {
        Backup();
        break;
      }
    }
    if (!AtTerminator()) {
      Errorf("bad character " + QuoteRuneU(r));
      return 0;
    }
    Emit(t);
    return 2;
  }

  // Finds the closing quote without checking what is inside: 'ab' passes here and is rejected
  // later by NewNumber. A backslash takes the next character with it, so an escaped quote does not
  // end the constant.
  int LexChar() {
    for (;;) {
      char32_t r = Next();
      if (r == '\\') {
        char32_t n = Next();
        if (n != kEof && n != '\n') continue;
        Errorf("unterminated character constant");
        return 0;
      }
      if (r == kEof || r == '\n') {
        Errorf("unterminated character constant");
        return 0;
      }
      if (r == '\'') break;
    }
    Emit(ItemType::CharConstant);
    return 2;
  }

  // Checks the shape of a number, not its value. A leading 0 without a base letter keeps the
  // decimal digit set; ParseUnsigned later reads such digits as octal.
  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // The set's size tells the base: ten digits plus the underscore make 11 for decimal, and the
    // hex set has 23. An exponent is therefore "e" in decimal and "p" in hex, where e is a digit.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    if (IsAlphaNumeric(Peek())) {
      // Takes the offending character into the range so the message shows it, as in bad number
      // syntax: "3k".
      Next();
      return false;
    }
    return true;
  }

  int LexNumber() {
    if (!ScanNumber()) {
      Errorf("bad number syntax: " + svc::Quote(input_.substr(start_, pos_ - start_)));
      return 0;
    }
    char32_t sign = Peek();
    // A sign right after a number can only continue a complex constant, so the second part must
    // end in "i": "1+2i" is accepted and "1-2" is an error.
    if (sign == '+' || sign == '-') {
      if (!ScanNumber() || input_[pos_ - 1] != 'i') {
        Errorf("bad number syntax: " + svc::Quote(input_.substr(start_, pos_ - start_)));
        return 0;
      }
      Emit(ItemType::Complex);
    } else {
      Emit(ItemType::Number);
    }
    return 2;
  }

  int LexQuote() {
    for (;;) {
      char32_t r = Next();
      // The character after a backslash is skipped unseen, so \" does not close the string.
      // Whether the escape is valid is left to Unquote.
      if (r == '\\') {
        char32_t n = Next();
        if (n != kEof && n != '\n') continue;
        Errorf("unterminated quoted string");
        return 0;
      }
      if (r == kEof || r == '\n') {
        Errorf("unterminated quoted string");
        return 0;
      }
      if (r == '"') break;
    }
    Emit(ItemType::String);
    return 2;
  }

  // Backslashes have no meaning here and newlines are allowed; Next keeps the line count right
  // across them.
  int LexRawQuote() {
    for (;;) {
      char32_t r = Next();
      if (r == kEof) {
        Errorf("unterminated raw quoted string");
        return 0;
      }
      if (r == '`') break;
    }
    Emit(ItemType::RawString);
    return 2;
  }

  std::string_view input_;
  bool break_ok_, continue_ok_;
  size_t pos_ = 0;
  size_t start_ = 0;
  // Set once Next runs off the input, which turns Backup into a no-op. LexText clears it.
  bool at_eof_ = false;
  int paren_depth_ = 0;
  int line_ = 1;
  // The line where the pending item starts; line_ runs ahead of it while the item is being read.
  int start_line_ = 1;
  std::vector<Item> items_;
};

}  // namespace

std::vector<Item> Lex(std::string_view text, bool break_ok, bool continue_ok) {
  return Lexer(text, break_ok, continue_ok).Run();
}

std::string Item::Describe() const {
  if (type == ItemType::Eof) return "EOF";
  if (type == ItemType::Error) return val;
  // Types above the marker are keywords and print as "<end>", which sets them apart from quoted
  // ordinary text.
  if (type > ItemType::Keyword) return "<" + val + ">";
  if (text::RuneCount(val) > 10) {
    // %.10q: the first ten runes, quoted.
    size_t i = 0;
    for (int n = 0; n < 10; ++n) i += text::DecodeRune(std::string_view(val).substr(i)).width;
    return svc::Quote(std::string_view(val).substr(0, i)) + "...";
  }
  return svc::Quote(val);
}

// --- string literals -----------------------------------------------------------

namespace {

// strconv.UnquoteChar: decodes one character of a quoted literal.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  // Takes one character or escape off the front of s and appends its value to out. Returns false
  // on a bare closing quote, an incomplete or unknown escape, or empty input.
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    auto d = text::DecodeRune(s);
    text::AppendRune(out, d.rune);
    s.remove_prefix(d.width);
    return true;
  }
  if (c != '\\') {
    out.push_back(static_cast<char>(c));
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int h = HexVal(s[i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out.push_back(static_cast<char>(v));
        return true;
      }
      // Surrogates and values past the last code point are not characters, so the literal is
      // refused.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      text::AppendRune(out, v);
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      uint32_t v = static_cast<uint32_t>(e - '0');
      // An octal escape has exactly three digits and must fit a byte: \377 is 3*64 + 7*8 + 7 =
      // 255, while \400 would be 256 and fails.
      if (s.size() < 2) return false;
      for (int i = 0; i < 2; ++i) {
        int d = s[static_cast<size_t>(i)] - '0';
        if (d < 0 || d > 7) return false;
        v = v * 8 + static_cast<uint32_t>(d);
      }
      if (v > 255) return false;
      s.remove_prefix(2);
      out.push_back(static_cast<char>(v));
      return true;
    }
    case '\\': out.push_back('\\'); return true;
    case '\'':
    case '"':
      // The quote that may be escaped is the one enclosing the literal, so \' inside a
      // double-quoted string is an error.
      if (e != quote) return false;
      out.push_back(e);
      return true;
    default: return false;
  }
}

// strconv.Unquote for "..." and `...` literals.
bool Unquote(std::string_view q, std::string& out) {
  // Appends to out, and on failure may leave part of the value there, so callers should use out
  // when the result is true.
  if (q.size() < 2) return false;
  char quote = q.front();
  if (quote != q.back()) return false;
  std::string_view s = q.substr(1, q.size() - 2);
  if (quote == '`') {
    if (s.find('`') != std::string_view::npos) return false;
    for (char c : s) {
      // Carriage returns are dropped from raw strings, so a template saved with CRLF line ends
      // gives the same value as one with LF.
      if (c != '\r') out.push_back(c);
    }
    return true;
  }
  if (quote != '"' && quote != '\'') return false;
  if (s.find('\n') != std::string_view::npos) return false;
  while (!s.empty()) {
    if (!UnquoteChar(s, quote, out)) return false;
    // A single-quoted literal holds one character; anything left after the first is an error.
    if (quote == '\'' && !s.empty()) return false;
  }
  return true;
}

}  // namespace

// --- node printing ------------------------------------------------------------------

void ListNode::WriteTo(std::string& out) const {
  for (const auto& n : nodes) n->WriteTo(out);
}

// Copies the whole subtree, sharing no nodes with the source, so one copy can be rewritten without
// touching the other.
std::unique_ptr<ListNode> ListNode::CopyList() const {
  auto l = std::make_unique<ListNode>(pos);
  for (const auto& n : nodes) l->nodes.push_back(n->Copy());
  return l;
}

void TextNode::WriteTo(std::string& out) const {
  // %q of the text, as the reference prints text nodes.
  out.append(svc::Quote(text));
}

void VariableNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < ident.size(); ++i) {
    if (i) out.push_back('.');
    out.append(ident[i]);
  }
}

void PipeNode::WriteTo(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i) out.append(", ");
      decl[i]->WriteTo(out);
    }
    out.append(" := ");
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i) out.append(" | ");
    cmds[i]->WriteTo(out);
  }
}

std::unique_ptr<PipeNode> PipeNode::CopyPipe() const {
  auto p = std::make_unique<PipeNode>(pos, line);
  p->is_assign = is_assign;
  // Built directly and not through Copy, because decl holds VariableNode pointers and Copy returns
  // the base type.
  for (const auto& d : decl) p->decl.push_back(std::make_unique<VariableNode>(d->pos, d->ident));
  for (const auto& c : cmds) p->cmds.push_back(c->CopyCommand());
  return p;
}

void ActionNode::WriteTo(std::string& out) const {
  out.append("{{");
  pipe->WriteTo(out);
  out.append("}}");
}

void CommandNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(' ');
    // The parser drops parentheses and nests a PipeNode instead. They are put back here, or "f (g
    // x)" would print as the three-argument-looking "f g x".
    if (args[i]->type == NodeType::Pipe) {
      out.push_back('(');
      args[i]->WriteTo(out);
      out.push_back(')');
    } else {
      args[i]->WriteTo(out);
    }
  }
}

std::unique_ptr<CommandNode> CommandNode::CopyCommand() const {
  auto c = std::make_unique<CommandNode>(pos);
  for (const auto& a : args) c->args.push_back(a->Copy());
  return c;
}

void FieldNode::WriteTo(std::string& out) const {
  for (const auto& id : ident) {
    out.push_back('.');
    out.append(id);
  }
}

void ChainNode::WriteTo(std::string& out) const {
  if (node->type == NodeType::Pipe) {
    out.push_back('(');
    node->WriteTo(out);
    out.push_back(')');
  } else {
    node->WriteTo(out);
  }
  for (const auto& f : field) {
    out.push_back('.');
    out.append(f);
  }
}

void BranchNode::WriteTo(std::string& out) const {
  // if, range and with share this node, and the type field alone tells them apart.
  const char* name = type == NodeType::If ? "if" : (type == NodeType::Range ? "range" : "with");
  out.append("{{").append(name).append(" ");
  pipe->WriteTo(out);
  out.append("}}");
  list->WriteTo(out);
  if (else_list) {
    out.append("{{else}}");
    else_list->WriteTo(out);
  }
  out.append("{{end}}");
}

NodePtr BranchNode::Copy() const {
  auto b = std::make_unique<BranchNode>(type, pos, line);
  b->pipe = pipe->CopyPipe();
  b->list = list->CopyList();
  if (else_list) b->else_list = else_list->CopyList();
  return b;
}

void TemplateNode::WriteTo(std::string& out) const {
  out.append("{{template ").append(svc::Quote(name));
  if (pipe) {
    out.push_back(' ');
    pipe->WriteTo(out);
  }
  out.append("}}");
}

// Null counts as empty. An action, even one that prints nothing, makes the tree non-empty, which
// is what AddTree uses to decide whether a definition may be replaced.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::Comment: return true;
    case NodeType::List:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c.get())) return false;
      }
      return true;
    case NodeType::Text: {
      const auto& t = static_cast<const TextNode*>(n)->text;
      for (char c : t) {
        // bytes.TrimSpace: ASCII white space (and Unicode spaces, rare here).
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
      }
      return true;
    }
    default: return false;
  }
}

// --- builtins -------------------------------------------------------------------------

Builtin LookupBuiltin(std::string_view name) {
  // Built once on first use; the keys are views of string literals, so they stay valid for the
  // life of the program.
  static const std::map<std::string_view, Builtin> kMap = {
      {"and", Builtin::And},       {"or", Builtin::Or},         {"not", Builtin::Not},
      {"len", Builtin::Len},       {"index", Builtin::Index},   {"slice", Builtin::Slice},
      {"print", Builtin::Print},   {"printf", Builtin::Printf}, {"println", Builtin::Println},
      {"html", Builtin::Html},     {"js", Builtin::Js},         {"urlquery", Builtin::Urlquery},
      {"eq", Builtin::Eq},         {"ne", Builtin::Ne},         {"lt", Builtin::Lt},
      {"le", Builtin::Le},         {"gt", Builtin::Gt},         {"ge", Builtin::Ge},
      {"call", Builtin::Call},
  };
  auto it = kMap.find(name);
  return it == kMap.end() ? Builtin::None : it->second;
}

Builtin LookupEscaper(std::string_view name) {
  // The parser's Term does not consult this table. An escaper name written in a template is
  // therefore an undefined function unless the caller's funcs supplies it.
  static const std::map<std::string_view, Builtin> kMap = {
      {"_html_template_attrescaper", Builtin::EscAttr},
      {"_html_template_commentescaper", Builtin::EscComment},
      {"_html_template_cssescaper", Builtin::EscCss},
      {"_html_template_cssvaluefilter", Builtin::EscCssValue},
      {"_html_template_htmlnamefilter", Builtin::EscHtmlName},
      {"_html_template_htmlescaper", Builtin::EscHtml},
      {"_html_template_jsregexpescaper", Builtin::EscJsRegexp},
      {"_html_template_jsstrescaper", Builtin::EscJsStr},
      {"_html_template_jsvalescaper", Builtin::EscJsVal},
      {"_html_template_nospaceescaper", Builtin::EscNospace},
      {"_html_template_rcdataescaper", Builtin::EscRcdata},
      {"_html_template_srcsetescaper", Builtin::EscSrcset},
      {"_html_template_urlescaper", Builtin::EscUrl},
      {"_html_template_urlfilter", Builtin::EscUrlFilter},
      {"_html_template_urlnormalizer", Builtin::EscUrlNorm},
      {"_eval_args_", Builtin::EvalArgs},
  };
  auto it = kMap.find(name);
  return it == kMap.end() ? Builtin::None : it->second;
}

// --- parser -------------------------------------------------------------------------

namespace {

// Thrown by Parser::Errorf to leave the recursion at whatever depth it has reached; Parse catches
// it.
struct ParseFailure {
  std::string message;
};

class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const FuncMap& funcs, TreeSet& set)
      : parse_name_(name), text_(text), funcs_(funcs), set_(set) {}

  // The lexer has to know before it starts whether break and continue are functions, so both names
  // are looked up first.
  void ParseAll() {
    bool break_ok = !HasFunction("break");
    bool continue_ok = !HasFunction("continue");
    items_ = Lex(text_, break_ok, continue_ok);
    Tree t;
    t.name = parse_name_;
    ParseTop(t);
  }

 private:
  // One tree being built (the top-level template, a define, or a block).
  struct Scope {
    // "$" is declared from the start, so it resolves in definitions and blocks that can see no
    // outer variables.
    std::vector<std::string> vars{"$"};
    // Counts the ranges enclosing the current position within this tree. Break and continue are
    // refused when it is 0.
    int range_depth = 0;
  };

  [[noreturn]] void Errorf(const std::string& msg) {
    // This is the line of the newest item read from the list, which may be a lookahead item just
    // past the one being complained about.
    int line = cur_line_;
    throw ParseFailure{"template: " + std::string(parse_name_) + ":" + std::to_string(line) + ": " + msg};
  }

  const Item& NextItem() {
    // Past the end it keeps returning the last item, Eof or Error, so callers can read ahead
    // without a bounds check. This relies on the list not being empty, which the lexer ensures.
    const Item& it = items_[std::min(idx_, items_.size() - 1)];
    if (idx_ < items_.size()) ++idx_;
    return it;
  }

  // Three-token lookahead, as in the reference.
  Item Next() {
    // token_ works as a stack with the newest item in slot 0. Pushed-back items come out from the
    // highest slot down, and a new item is read once peek_count_ is 0.
    if (peek_count_ > 0) {
      --peek_count_;
    } else {
      token_[0] = NextItem();
    }
    cur_line_ = token_[0].line;
    return token_[peek_count_];
  }
  void Backup() { ++peek_count_; }
  // Puts t1 back in front of the item in slot 0, so the caller must have just read exactly one
  // item after t1.
  void Backup2(const Item& t1) {
    token_[1] = t1;
    peek_count_ = 2;
  }
  // The next reads give t2, then t1, then the item already in slot 0. The arguments are thus in
  // reading order, although t2 goes in the higher slot.
  void Backup3(const Item& t2, const Item& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peek_count_ = 3;
  }
  Item Peek() {
    if (peek_count_ > 0) return token_[peek_count_ - 1];
    peek_count_ = 1;
    token_[0] = NextItem();
    cur_line_ = token_[0].line;
    return token_[0];
  }
  Item NextNonSpace() {
    Item t;
    for (;;) {
      t = Next();
      if (t.type != ItemType::Space) break;
    }
    return t;
  }
  // Spaces it passes are lost, since only the item after them is put back. Code that cares about
  // separation has to use Peek or Next.
  Item PeekNonSpace() {
    Item t = NextNonSpace();
    Backup();
    return t;
  }

  Item Expect(ItemType expected, const std::string& context) {
    Item t = NextNonSpace();
    if (t.type != expected) Unexpected(t, context);
    return t;
  }
  Item ExpectOneOf(ItemType a, ItemType b, const std::string& context) {
    Item t = NextNonSpace();
    if (t.type != a && t.type != b) Unexpected(t, context);
    return t;
  }

  [[noreturn]] void Unexpected(const Item& t, const std::string& context) {
    if (t.type == ItemType::Error) {
      std::string extra;
      // Names the opening line when an action spans lines. For "unclosed action" the repeated
      // words are cut, giving "unclosed action started at t:3" and not "unclosed action in action
      // started at t:3".
      if (action_line_ != 0 && action_line_ != t.line) {
        extra = " in action started at " + std::string(parse_name_) + ":" + std::to_string(action_line_);
        if (t.val.ends_with(" action")) extra = extra.substr(std::string(" in action").size());
      }
      Errorf(t.Describe() + extra);
    }
    Errorf("unexpected " + t.Describe() + " in " + context);
  }

  bool HasFunction(std::string_view name) const {
    return funcs_.Find(name) != nullptr || LookupBuiltin(name) != Builtin::None;
  }

  void Enter() {
    // Nested actions, parentheses and else-if links share this one counter. The 1000th level is
    // accepted and the next one fails.
    if (++depth_ > kMaxParseDepth) Errorf("template nesting exceeds " + std::to_string(kMaxParseDepth) + " levels");
  }
  void Leave() { --depth_; }
  struct DepthGuard {
    Parser* p;
    explicit DepthGuard(Parser* pp) : p(pp) { p->Enter(); }
    ~DepthGuard() { p->Leave(); }
  };

  // An empty tree gives way to a later one, and an empty newcomer leaves an existing body in
  // place. Two non-empty bodies under one name are an error.
  void AddTree(std::string name, std::unique_ptr<ListNode> root) {
    auto it = set_.trees.find(name);
    if (it == set_.trees.end() || IsEmptyTree(it->second->root.get())) {
      auto t = std::make_unique<Tree>();
      t->name = name;
      t->root = std::move(root);
      set_.trees[name] = std::move(t);
      return;
    }
    if (!IsEmptyTree(root.get())) Errorf("template: multiple definition of template " + svc::Quote(name));
  }

  // Definitions are added as they are met and the top-level tree last. If a template named "t" is
  // blank apart from a non-empty {{define "t"}}, the defined body is therefore the one kept.
  void ParseTop(Tree& t) {
    Scope scope;
    scope_ = &scope;
    auto root = std::make_unique<ListNode>(Peek().pos);
    while (Peek().type != ItemType::Eof) {
      if (Peek().type == ItemType::LeftDelim) {
        Item delim = Next();
        // This is the place where define is accepted. Inside a branch or another definition the
        // word reaches Pipeline and fails as "unexpected <define> in command".
        if (NextNonSpace().type == ItemType::Define) {
          Scope inner;
          scope_ = &inner;
          ParseDefinition();
          scope_ = &scope;
          continue;
        }
        // Puts "{{" back before the item just read, so TextOrAction sees the action from its
        // start.
        Backup2(delim);
      }
      NodePtr n = TextOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) Errorf("unexpected " + n->String());
      root->nodes.push_back(std::move(n));
    }
    AddTree(t.name, std::move(root));
  }

  void ParseDefinition() {
    const std::string context = "define clause";
    Item name = ExpectOneOf(ItemType::String, ItemType::RawString, context);
    std::string tname;
    if (!Unquote(name.val, tname)) Errorf("invalid syntax");
    Expect(ItemType::RightDelim, context);
    auto [root, end] = ItemList();
    if (end->type != NodeType::End) Errorf("unexpected " + end->String() + " in " + context);
    AddTree(tname, std::move(root));
  }

  // Reads up to the matching end or else and returns that node separately, leaving the caller to
  // judge which of the two is allowed. The node is not stored in the list.
  std::pair<std::unique_ptr<ListNode>, NodePtr> ItemList() {
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().type != ItemType::Eof) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  NodePtr TextOrAction() {
    Item t = NextNonSpace();
    switch (t.type) {
      case ItemType::Text: return std::make_unique<TextNode>(t.pos, t.val);
      case ItemType::LeftDelim: {
        // Remembered so that Unexpected can say where an action that broke off on a later line
        // began.
        action_line_ = t.line;
        NodePtr n = Action();
        action_line_ = 0;
        return n;
      }
      case ItemType::Comment: return std::make_unique<CommentNode>(t.pos, t.val);
      default: Unexpected(t, "input");
    }
  }

  NodePtr Action() {
    DepthGuard g(this);
    Item t = NextNonSpace();
    switch (t.type) {
      case ItemType::Block: return BlockControl();
      case ItemType::Break: return BreakControl(t.pos, t.line);
      case ItemType::Continue: return ContinueControl(t.pos, t.line);
      case ItemType::Else: return ElseControl();
      case ItemType::End: return EndControl();
      case ItemType::If: return BranchControl(NodeType::If, true, "if");
      case ItemType::Range: return BranchControl(NodeType::Range, false, "range");
      case ItemType::Template: return TemplateControl();
      case ItemType::With: return BranchControl(NodeType::With, false, "with");
      default: break;
    }
    // The item was not a keyword, so it is the first item of a pipeline and goes back for Pipeline
    // to read. Peek gives its position and line to the node.
    Backup();
    Item p = Peek();
    return std::make_unique<ActionNode>(p.pos, p.line, Pipeline("command", ItemType::RightDelim));
  }

  NodePtr BreakControl(int pos, int line) {
    Item t = NextNonSpace();
    if (t.type != ItemType::RightDelim) Unexpected(t, "{{break}}");
    // A block body has a scope of its own, so {{break}} inside a block is refused even when the
    // block stands within a range.
    if (scope_->range_depth == 0) Errorf("{{break}} outside {{range}}");
    return std::make_unique<BreakNode>(pos, line);
  }

  NodePtr ContinueControl(int pos, int line) {
    Item t = NextNonSpace();
    if (t.type != ItemType::RightDelim) Unexpected(t, "{{continue}}");
    if (scope_->range_depth == 0) Errorf("{{continue}} outside {{range}}");
    return std::make_unique<ContinueNode>(pos, line);
  }

  // pipeline: declarations? command ('|' command)*
  std::unique_ptr<PipeNode> Pipeline(const std::string& context, ItemType end) {
    // Reads optional declarations, then commands up to the item type in end, which it consumes.
    // The context is more than message text: the value "range" is what permits two variables.
    Item t = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(t.pos, t.line);
  decls:
    if (Item v = PeekNonSpace(); v.type == ItemType::Variable) {
      Next();
      // after may be a space and next is the item beyond it. Both are needed, because if this is
      // no declaration the items must be put back as they were.
      Item after = Peek();
      Item next = PeekNonSpace();
      if (next.type == ItemType::Assign || next.type == ItemType::Declare) {
        pipe->is_assign = next.type == ItemType::Assign;
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{v.val}));
        scope_->vars.push_back(v.val);
      } else if (next.type == ItemType::Char && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{v.val}));
        scope_->vars.push_back(v.val);
        // In "{{range $i, $v := .X}}" the comma after $i comes with one declaration so far, so the
        // jump reads $v. A comma after $v finds two and is an error.
        if (context == "range" && pipe->decl.size() < 2) {
          ItemType pt = PeekNonSpace().type;
          if (pt == ItemType::Variable || pt == ItemType::RightDelim || pt == ItemType::RightParen) goto decls;
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + context);
      } else if (after.type == ItemType::Space) {
        // The space goes back too, because Command uses it to separate operands. Without it "$x
        // .a" would read as the single operand "$x.a".
        Backup3(v, after);
      } else {
        Backup2(v);
      }
    }
    for (;;) {
      Item tok = NextNonSpace();
      if (tok.type == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (tok.type) {
        case ItemType::Bool:
        case ItemType::CharConstant:
        case ItemType::Complex:
        case ItemType::Dot:
        case ItemType::Field:
        case ItemType::Identifier:
        case ItemType::Number:
        case ItemType::Nil:
        case ItemType::RawString:
        case ItemType::String:
        case ItemType::Variable:
        case ItemType::LeftParen:
          // Command reads its own first item, so it is returned. Command also consumes the "|"
          // that ends it, which is why Pipe has no case here.
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default: Unexpected(tok, context);
      }
    }
  }

  // A later stage receives the previous result as an argument, so it cannot be a constant: "{{.X |
  // 3}}" fails at stage 2. The first stage may be one. args[0] exists because Command refuses an
  // empty command.
  void CheckPipeline(const PipeNode& pipe, const std::string& context) {
    if (pipe.cmds.empty()) Errorf("missing value for " + context);
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::Bool:
        case NodeType::Dot:
        case NodeType::Nil:
        case NodeType::Number:
        case NodeType::String:
          Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default: break;
      }
    }
  }

  NodePtr BranchControl(NodeType type, bool allow_else_if, const std::string& context) {
    size_t nvars = scope_->vars.size();
    auto pipe = Pipeline(context, ItemType::RightDelim);
    // Raised after the pipeline and lowered before the else part, so {{break}} in a range's
    // {{else}} belongs to an outer range, or is an error if there is none.
    if (type == NodeType::Range) ++scope_->range_depth;
    auto [list, next] = ItemList();
    if (type == NodeType::Range) --scope_->range_depth;
    std::unique_ptr<ListNode> else_list;
    if (next->type == NodeType::Else) {
      bool done = false;
      // ElseControl left the "if" unread. "{{if a}}1{{else if b}}2{{end}}" becomes an if nested in
      // the else list, and the nested call consumes the one {{end}} for both. For range and with,
      // the leftover "if" fails in ItemList.
      if (allow_else_if && Peek().type == ItemType::If) {
        Next();
        else_list = std::make_unique<ListNode>(next->pos);
        DepthGuard g(this);
        else_list->nodes.push_back(BranchControl(NodeType::If, true, "if"));
        done = true;
      }
      if (!done) {
        NodePtr end;
        std::tie(else_list, end) = ItemList();
        if (end->type != NodeType::End) Errorf("expected end; found " + end->String());
      }
    }
    // Variables declared in the pipeline or in either body go out of scope here, while those
    // declared earlier stay.
    scope_->vars.resize(nvars);
    auto b = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
    b->pipe = std::move(pipe);
    b->list = std::move(list);
    b->else_list = std::move(else_list);
    return b;
  }

  NodePtr EndControl() { return std::make_unique<EndNode>(Expect(ItemType::RightDelim, "end").pos); }

  NodePtr ElseControl() {
    Item p = PeekNonSpace();
    // Returns without consuming "if" or the closing delimiter, leaving them for BranchControl.
    if (p.type == ItemType::If) return std::make_unique<ElseNode>(p.pos, p.line);
    Item t = Expect(ItemType::RightDelim, "else");
    return std::make_unique<ElseNode>(t.pos, t.line);
  }

  // A block is a definition and a call in one: the body is stored as a tree of its own and a
  // TemplateNode takes its place in the surrounding list.
  NodePtr BlockControl() {
    const std::string context = "block clause";
    Item t = NextNonSpace();
    std::string name = ParseTemplateName(t, context);
    auto pipe = Pipeline(context, ItemType::RightDelim);
    // The pipeline above was read in the outer scope and may use its variables. The body starts
    // afresh with "$" and a range depth of 0.
    Scope inner;
    Scope* outer = scope_;
    scope_ = &inner;
    auto [root, end] = ItemList();
    scope_ = outer;
    if (end->type != NodeType::End) Errorf("unexpected " + end->String() + " in " + context);
    AddTree(name, std::move(root));
    return std::make_unique<TemplateNode>(t.pos, t.line, name, std::move(pipe));
  }

  NodePtr TemplateControl() {
    const std::string context = "template clause";
    Item t = NextNonSpace();
    std::string name = ParseTemplateName(t, context);
    std::unique_ptr<PipeNode> pipe;
    // With no argument the pipe stays null, which printing and copying check for.
    if (NextNonSpace().type != ItemType::RightDelim) {
      Backup();
      pipe = Pipeline(context, ItemType::RightDelim);
    }
    return std::make_unique<TemplateNode>(t.pos, t.line, name, std::move(pipe));
  }

  std::string ParseTemplateName(const Item& t, const std::string& context) {
    if (t.type == ItemType::String || t.type == ItemType::RawString) {
      std::string s;
      if (!Unquote(t.val, s)) Errorf("invalid syntax");
      return s;
    }
    Unexpected(t, context);
  }

  // command: operand (space operand)*
  std::unique_ptr<CommandNode> Command() {
    // Collects operands until a pipe or a closing item. The closing item goes back for Pipeline,
    // while a pipe is consumed.
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      NodePtr op = Operand();
      // Null means no operand starts here, as after the trailing space in "{{f }}". The item that
      // follows then ends the command or is reported.
      if (op) cmd->args.push_back(std::move(op));
      Item t = Next();
      if (t.type == ItemType::Space) continue;
      if (t.type == ItemType::RightDelim || t.type == ItemType::RightParen) {
        Backup();
      } else if (t.type != ItemType::Pipe) {
        // Two operands must be separated by white space, so "f(x)" fails at the parenthesis while
        // "f (x)" is a call with one argument.
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    return cmd;
  }

  // operand: term .Field*
  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    // Uses Peek so that a space breaks the chain: in "f .a" the field is a separate argument.
    if (Peek().type == ItemType::Field) {
      auto chain = std::make_unique<ChainNode>(Peek().pos, std::move(node));
      while (Peek().type == ItemType::Field) {
        std::string f = Next().val;
        chain->field.push_back(f.substr(1));
      }
      // Field names after a field or variable are folded into one node, so the items "$x", ".a",
      // ".b" give a variable node holding "$x", "a", "b". Parenthesized pipelines and function
      // names keep the chain node.
      switch (chain->node->type) {
        case NodeType::Field: {
          auto* fnode = static_cast<FieldNode*>(chain->node.get());
          std::vector<std::string> ident = fnode->ident;
          for (auto& f : chain->field) ident.push_back(f);
          return std::make_unique<FieldNode>(chain->pos, std::move(ident));
        }
        case NodeType::Variable: {
          auto* vnode = static_cast<VariableNode*>(chain->node.get());
          std::vector<std::string> ident = vnode->ident;
          for (auto& f : chain->field) ident.push_back(f);
          return std::make_unique<VariableNode>(chain->pos, std::move(ident));
        }
        case NodeType::Bool:
        case NodeType::String:
        case NodeType::Number:
        case NodeType::Nil:
        case NodeType::Dot: Errorf("unexpected . after term " + svc::Quote(chain->node->String()));
        default: return chain;
      }
    }
    return node;
  }

  NodePtr Term() {
    // Reads one basic operand, or puts the item back and returns null if none begins here.
    Item t = NextNonSpace();
    switch (t.type) {
      case ItemType::Identifier: {
        auto id = std::make_unique<IdentifierNode>(t.pos, t.val);
        // The caller's functions are tried first, so they can replace a builtin of the same name.
        // The node keeps the returned pointer, not a copy, so the function entry must outlive the
        // trees.
        if (const FuncSpec* f = funcs_.Find(t.val)) {
          id->func = f;
        } else if (Builtin b = LookupBuiltin(t.val); b != Builtin::None) {
          id->builtin = b;
        } else {
          Errorf("function " + svc::Quote(t.val) + " not defined");
        }
        return id;
      }
      case ItemType::Dot: return std::make_unique<DotNode>(t.pos);
      case ItemType::Nil: return std::make_unique<NilNode>(t.pos);
      case ItemType::Variable: return UseVar(t.pos, t.val);
      case ItemType::Field: return std::make_unique<FieldNode>(t.pos, SplitField(t.val));
      case ItemType::Bool: return std::make_unique<BoolNode>(t.pos, t.val == "true");
      case ItemType::CharConstant:
      case ItemType::Complex:
      case ItemType::Number: return NewNumber(t);
      case ItemType::LeftParen: {
        // Nested parentheses recurse through Pipeline, Command and Operand back to here, so the
        // depth has to be guarded at this point.
        DepthGuard g(this);
        return Pipeline("parenthesized pipeline", ItemType::RightParen);
      }
      case ItemType::String:
      case ItemType::RawString: {
        std::string s;
        if (!Unquote(t.val, s)) Errorf("invalid syntax");
        return std::make_unique<StringNode>(t.pos, t.val, std::move(s));
      }
      default: break;
    }
    Backup();
    return nullptr;
  }

  static std::vector<std::string> SplitField(std::string_view s) {
    // ".a.b" -> {"a", "b"}
    std::vector<std::string> out;
    size_t i = 1;
    while (i <= s.size()) {
      size_t j = s.find('.', i);
      if (j == std::string_view::npos) j = s.size();
      out.emplace_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }

  // Checks at parse time that the name was declared in the current scope. The name is split at
  // dots, and just its first part is looked up.
  NodePtr UseVar(int pos, const std::string& name) {
    std::vector<std::string> ident;
    size_t i = 0;
    while (i <= name.size()) {
      size_t j = name.find('.', i);
      if (j == std::string::npos) j = name.size();
      ident.push_back(name.substr(i, j - i));
      i = j + 1;
    }
    for (const auto& v : scope_->vars) {
      if (v == ident[0]) return std::make_unique<VariableNode>(pos, std::move(ident));
    }
    Errorf("undefined variable " + svc::Quote(ident[0]));
  }

  // Sets a flag for each numeric kind that can hold the constant exactly enough for use, trying
  // integers before floating point. A constant that ends with no flag is rejected.
  NodePtr NewNumber(const Item& t) {
    auto n = std::make_unique<NumberNode>(t.pos, t.val);
    const std::string& text = t.val;
    if (t.type == ItemType::CharConstant) {
      std::string_view s(text);
      s.remove_prefix(1);
      std::string out;
      // UnquoteChar of the body; the tail must be the closing quote.
      std::string_view body = s;
      // For 'a' the body starts as "a'" and must be "'" after one character is decoded, which
      // rejects 'ab'. The constant is then the number 97 and fits all three kinds.
      if (!UnquoteChar(body, '\'', out) || body != "'") {
        Errorf("malformed character constant: " + text);
      }
      char32_t r = text::DecodeRune(out).rune;
      n->i = r;
      n->u = r;
      n->f = r;
      n->is_int = n->is_uint = n->is_float = true;
      return n;
    }
    if (t.type == ItemType::Complex || (!text.empty() && text.back() == 'i')) {
      // Just the kind is recorded; i, u and f keep their zero defaults.
      n->is_complex = true;
      return n;
    }
    std::string clean;
    bool bad_underscore = false;
    for (size_t k = 0; k < text.size(); ++k) {
      if (text[k] == '_') {
        // Underscores only between digits (or after a base prefix).
        bool ok = k > 0 && k + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[k + 1]));
        // A misplaced underscore skips both parsers below, so no flag is set and the final check
        // reports the number as illegal.
        if (!ok) bad_underscore = true;
        continue;
      }
      clean.push_back(text[k]);
    }
    if (!bad_underscore) ParseIntegers(*n, clean);
    if (n->is_int) {
      n->is_float = true;
      n->f = static_cast<double>(n->i);
    } else if (n->is_uint) {
      n->is_float = true;
      n->f = static_cast<double>(n->u);
    } else if (!bad_underscore) {
      double f;
      if (ParseFloat(clean, f)) {
        // An integer too large for 64 bits still parses as a double. Refusing it avoids a silent
        // loss of digits: 18446744073709551616 is an error, whereas 1e30 is an accepted float.
        if (clean.find_first_of(".eEpP") == std::string::npos ||
            (clean.size() > 2 && clean[0] == '0' && (clean[1] == 'x' || clean[1] == 'X') &&
             clean.find_first_of(".pP") == std::string::npos)) {
          Errorf("integer overflow: " + svc::Quote(text));
        }
        n->is_float = true;
        n->f = f;
        // A float with a whole value also counts as an integer, so 1e3 can be used as 1000 and 1.5
        // cannot. The range is tested before the cast, since casting an out-of-range double is
        // undefined; the upper bound, 2^63, is itself excluded.
        if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 && static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->is_int = true;
          n->i = static_cast<int64_t>(f);
        }
        if (f >= 0 && f < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(f)) == f) {
          n->is_uint = true;
          n->u = static_cast<uint64_t>(f);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) Errorf("illegal number syntax: " + svc::Quote(text));
    return n;
  }

  // Takes the base from the prefix, where a bare leading 0 means octal: "017" is 1*8 + 7 = 15. The
  // caller has already removed the sign and underscores.
  static bool ParseUnsigned(std::string_view s, uint64_t& out) {
    int base = 10;
    if (s.size() > 1 && s[0] == '0') {
      // Setting bit 0x20 lowers an ASCII letter, so "0X" and "0x" are treated alike.
      char c = static_cast<char>(s[1] | 0x20);
      if (c == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else if (c == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (c == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
      int d = HexVal(c);
      if (d < 0 || d >= base) return false;
      // Tests for overflow before multiplying. With v at 1844674407370955161 in base 10, a next
      // digit of 5 still fits and gives UINT64_MAX, while 6 is refused.
      if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    out = v;
    return true;
  }

  // Leaves both flags unset when s is not an integer, which sends NewNumber on to the float
  // parser. 9223372036854775808 is 2^63, so it sets just is_uint.
  static void ParseIntegers(NumberNode& n, const std::string& s) {
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    uint64_t u;
    if (!ParseUnsigned(body, u)) return;
    // A written sign, even "+", rules out the unsigned kind, except for zero, which is restored at
    // the end.
    if (!neg && s[0] != '+') {
      n.is_uint = true;
      n.u = u;
    }
    if (neg) {
      if (u <= static_cast<uint64_t>(INT64_MAX) + 1) {
        n.is_int = true;
        // The magnitude 2^63 has no positive int64_t to negate, so INT64_MIN is assigned directly.
        n.i = u == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(u);
      }
    } else if (u <= static_cast<uint64_t>(INT64_MAX)) {
      n.is_int = true;
      n.i = static_cast<int64_t>(u);
    }
    if (n.is_int && n.i == 0) {
      n.is_uint = true;
      n.u = 0;
    }
  }

  static bool ParseFloat(const std::string& s, double& out) {
    if (s.empty()) return false;
    // strtod accepts hex floats ("0x1p-2") and decimal forms; reject what Go rejects.
    std::string_view v = s;
    if (v[0] == '+' || v[0] == '-') v.remove_prefix(1);
    if (v.empty()) return false;
    bool hex = v.size() > 1 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    // strtod would take a hex number without an exponent, but the language requires the "p" part.
    if (hex && v.find_first_of("pP") == std::string_view::npos) return false;
    if (!hex && v.size() > 1 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O' || v[1] == 'b' || v[1] == 'B')) return false;
    for (char c : v) {
      // Limits the text to characters of numeric literals, which keeps out the "nan" and "inf"
      // words that strtod understands.
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' ||
            c == '-' || c == 'x' || c == 'X' || c == 'p' || c == 'P')) {
        return false;
      }
    }
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // be misread.
    errno = 0;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return false;
    // Overflow such as 1e999 is refused. A result too small for a double also sets ERANGE but is
    // kept, because it is not infinite.
    if (errno == ERANGE && std::isinf(out)) return false;
    return true;
  }

  // The name and text are views and funcs and set are references, so the arguments of Parse must
  // stay alive while the parser runs.
  std::string_view parse_name_;
  std::string_view text_;
  const FuncMap& funcs_;
  TreeSet& set_;
  std::vector<Item> items_;
  size_t idx_ = 0;
  Item token_[3];
  int peek_count_ = 0;
  int cur_line_ = 1;
  // Line of the action being read, or 0 when there is none to mention in an error.
  int action_line_ = 0;
  int depth_ = 0;
  Scope* scope_ = nullptr;
};

}  // namespace

// Catches ParseFailure and nothing else, so an exception such as a failed allocation passes
// through to the caller. On failure the trees already added are destroyed with the local set.
Result<TreeSet> Parse(std::string_view name, std::string_view text, const FuncMap& funcs) {
  TreeSet set;
  try {
    Parser p(name, text, funcs, set);
    p.ParseAll();
  } catch (const ParseFailure& f) {
    return Error(f.message);
  }
  return set;
}

}  // namespace svc::template_::parse
