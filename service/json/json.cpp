/*
 * Parses JSON text into Value trees, prints and encodes such trees, and supplies the non-template
 * steps that the typed decoder calls. A Reader moves one cursor forward: Peek shows the first byte
 * of the next value, that byte selects the read step, and containers loop over Step until their
 * closing byte. Nested calls share the cursor, the depth count and the first-element flag, so a
 * container has to be read to its end before its parent goes on. The first failure is kept in
 * error, and callers unwind by returning false. Parse calls Finish after the value to refuse
 * trailing text.
 */
#include "service/json/json.h"
#include "service/tools/json_text.h"
#include "service/tools/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "service/tools/strconv.h"

namespace svc::json {

namespace {

// Deeper documents are refused, so that no recursive step over a hostile
// document can exhaust a thread's stack.
constexpr int kMaxDepth = 1000;

// 'x' for a printable byte, '\xNN' for others, as error texts show them.
std::string ShowChar(char c) {
  // Without the unsigned conversion a byte such as 0xC3 could be negative and print as eight hex
  // digits instead of '\xc3'. The longest result is six characters plus the terminator, which fits
  // buf. A multi-byte character is shown by one of its bytes only.
  unsigned char b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", b);
  return buf;
}

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

Result<Value> Parse(std::string_view text) {
  Value v;
  detail::Reader r(text);
  // Finish runs only when a value was read. On failure the partly filled v is dropped and the
  // recorded error is returned in its place.
  if (!r.ReadValue(v) || !r.Finish()) return r.error;
  return v;
}

void AppendString(std::string& out, std::string_view s) { svc::AppendJsonString(out, s); }
Error AppendFloat(std::string& out, double v) { return svc::AppendJsonFloat(out, v); }

namespace detail {

// ---- Reader ----

char Reader::Peek() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  // A zero byte inside the text also yields '\0', so code that must tell it from the end compares
  // p_ with end_ too, as Finish does.
  return p_ < end_ ? *p_ : '\0';
}

bool Reader::Fail(std::string text) {
  // Later failures do not replace the first one. KindError depends on this when a number turns out
  // to be malformed. The constant false result lets callers write "return Fail(...)".
  if (!error) error = Error("json: " + text);
  return false;
}

bool Reader::Finish() {
  if (Peek() != '\0' || p_ != end_) return Fail("invalid character " + ShowChar(*p_) + " after top-level value");
  return true;
}

bool Reader::Expect(char c) {
  char got = Peek();
  // The end is tested first, because got is then '\0' and would be reported as a wrong character.
  if (p_ == end_) return Fail("unexpected end of JSON input");
  if (got != c) return Fail("invalid character " + ShowChar(got) + " where " + ShowChar(c) + " was expected");
  ++p_;
  return true;
}

// Matches from the cursor without skipping white space, so callers run Peek first. What follows
// the word is not checked here: in "nullx" the word matches and the next step, Finish or Step,
// rejects the x.
bool Reader::Word(std::string_view w) {
  for (char c : w) {
    if (p_ == end_) return Fail("unexpected end of JSON input");
    if (*p_ != c) return Fail("invalid character " + ShowChar(*p_) + " in literal " + std::string(w));
    ++p_;
  }
  return true;
}

bool Reader::ReadNull() {
  Peek();
  return Word("null");
}

bool Reader::ReadBool(bool& out) {
  char c = Peek();
  // The first byte alone picks the word to match, so anything but t is held against "false". The
  // result is valid only when the call returns true.
  out = c == 't';
  return Word(out ? "true" : "false");
}

bool Reader::ReadString(std::string& out) {
  if (!Expect('"')) return false;
  out.clear();
  for (;;) {
    // Plain ASCII is copied in runs. The inner loop stops at a quote, a backslash, a control byte
    // or a byte from 0x80 up, and each of these is handled once below before the next run starts.
    const char* start = p_;
    while (p_ < end_) {
      unsigned char b = static_cast<unsigned char>(*p_);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++p_;
    }
    out.append(start, static_cast<size_t>(p_ - start));
    if (p_ == end_) return Fail("unexpected end of JSON input");
    unsigned char b = static_cast<unsigned char>(*p_);
    if (b == '"') {
      ++p_;
      return true;
    }
    if (b < 0x20) return Fail("invalid character " + ShowChar(*p_) + " in string literal");
    if (b >= 0x80) {
      auto d = svc::utf8::DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)));
      // An invalid byte is reported as kRuneError with width 1 and becomes one U+FFFD. The width
      // test matters because a real U+FFFD in the text is three bytes wide and is copied
      // unchanged.
      if (d.rune == svc::utf8::kRuneError && d.width == 1) {
        out.append(kReplacement);
      } else {
        out.append(p_, d.width);
      }
      p_ += d.width;
      continue;
    }
    // An escape.
    if (end_ - p_ < 2) return Fail("unexpected end of JSON input");
    char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Moves the cursor only when four hex digits were read. The length is checked first, so
        // p_[i] stays inside the text.
        auto hex4 = [&](uint32_t& v) {
          if (end_ - p_ < 4) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = HexVal(p_[i]);
            if (h < 0) return false;
            v = v << 4 | static_cast<uint32_t>(h);
          }
          p_ += 4;
          return true;
        };
        uint32_t r = 0;
        if (!hex4(r)) return Fail("invalid character in \\u hexadecimal character escape");
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate counts only with a low one right after it.
          uint32_t lo = 0;
          const char* save = p_;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && (p_ += 2, hex4(lo)) && lo >= 0xDC00 &&
              lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            p_ = save;
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        svc::utf8::AppendRune(out, r);
        break;
      }
      default:
        return Fail("invalid character " + ShowChar(e) + " in string escape code");
    }
  }
}

bool Reader::ReadNumber(std::string_view& literal, bool& integral) {
  Peek();
  const char* start = p_;
  auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  auto bad = [&] {
    if (p_ == end_) return Fail("unexpected end of JSON input");
    return Fail("invalid character " + ShowChar(*p_) + " in numeric literal");
  };
  integral = true;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (!digit()) return bad();
  // A leading zero stands alone. For "012" the literal is "0", and the next step rejects the 1, at
  // top level as a character after the value.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (digit()) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (!digit()) return bad();
    while (digit()) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digit()) return bad();
    while (digit()) ++p_;
  }
  // The literal is a view into the input, not a copy. Because of the grammar checked above, an "e"
  // in it is followed by a digit or by a sign and a digit.
  literal = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Reader::Open(char c) {
  if (!Expect(c)) return false;
  // Counts containers open at once, not in total: 1000 nested arrays pass and the 1001st is
  // refused. Siblings do not add up, since Step counts down at each closing byte.
  if (++depth_ > kMaxDepth) return Fail("exceeded max depth");
  first_ = true;
  return true;
}

bool Reader::Step(char close, bool& done) {
  // The closing byte is accepted only before a "," is consumed. In "[1,]" the call after 1 takes
  // the comma and reports a further element, and reading that element then fails on "]". At the
  // end of the text a first element is also announced, and the caller's read reports the missing
  // input.
  done = Peek() == close;
  if (done) {
    ++p_;
    --depth_;
    first_ = false;
    return true;
  }
  if (!first_ && !Expect(',')) return false;
  first_ = false;
  return true;
}

bool Reader::BeginObject() { return Open('{'); }
bool Reader::BeginArray() { return Open('['); }
bool Reader::NextElement(bool& done) { return Step(']', done); }

bool Reader::NextKey(std::string& key, bool& done) {
  // Covers two exits in one: a failed Step has recorded an error and gives false, while a closing
  // "}" has not and gives true. This holds because callers stop at the first error, so error is
  // empty on entry.
  if (!Step('}', done) || done) return !error;
  if (Peek() != '"') {
    if (p_ == end_) return Fail("unexpected end of JSON input");
    return Fail("invalid character " + ShowChar(*p_) + " looking for beginning of object key string");
  }
  return ReadString(key) && Expect(':');
}

bool Reader::ReadValue(Value& out) {
  char c = Peek();
  switch (c) {
    case '"': {
      std::string s;
      if (!ReadString(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!ReadBool(b)) return false;
      out = b;
      return true;
    }
    case 'n':
      out = nullptr;
      return ReadNull();
    case '{': {
      if (!BeginObject()) return false;
      out = Value::object();
      auto& obj = out.get_ref<Value::object_t&>();
      std::string key;
      for (;;) {
        bool done = false;
        if (!NextKey(key, done)) return false;
        if (done) return true;
        Value v;
        if (!ReadValue(v)) return false;
        first_ = false;
        // The value is stored only after it was read in full, and a repeated key overwrites the
        // earlier entry.
        obj.insert_or_assign(key, std::move(v));
      }
    }
    case '[': {
      if (!BeginArray()) return false;
      out = Value::array();
      auto& arr = out.get_ref<Value::array_t&>();
      for (;;) {
        bool done = false;
        if (!NextElement(done)) return false;
        if (done) return true;
        // The element is read straight into its slot. The reference stays valid because arr does
        // not grow again until the nested read has returned.
        if (!ReadValue(arr.emplace_back())) return false;
        first_ = false;
      }
    }
    default: {
      if (c != '-' && (c < '0' || c > '9')) {
        if (p_ == end_) return Fail("unexpected end of JSON input");
        return Fail("invalid character " + ShowChar(c) + " looking for beginning of value");
      }
      std::string_view lit;
      bool integral = false;
      if (!ReadNumber(lit, integral)) return false;
      double d = 0;
      if (!ParseDouble(lit, d)) return NumberError(lit, "float64");
      // All numbers become doubles here, so integers above 2^53 may be rounded: 9007199254740993
      // is stored as 9007199254740992. Integer fields avoid this because Dec parses their literal
      // with ParseInt.
      out = d;
      return true;
    }
  }
}

bool Reader::SkipValue() {
  // The value is built and thrown away, so skipped text meets the same syntax, depth and number
  // checks as text that is kept. A 1e400 under an unknown key still fails the decode.
  Value ignored;
  return ReadValue(ignored);
}

// Must not be called on a null: ReadValue would then succeed and false would come back with no
// error recorded. Dec handles the leading n before it gets here.
bool Reader::KindError(std::string_view want) {
  char c = Peek();
  const char* kind = nullptr;
  switch (c) {
    case '"': kind = "string"; break;
    case '{': kind = "object"; break;
    case '[': kind = "array"; break;
    case 't': case 'f': kind = "bool"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) kind = "number";
  }
  if (kind == nullptr) {
    // Not a value at all: that is the error to report.
    Value ignored;
    ReadValue(ignored);
    return false;
  }
  std::string text = std::string("cannot unmarshal ") + kind;
  if (kind == std::string_view("number")) {
    std::string_view lit;
    bool integral;
    // Reading the literal moves the cursor, so it is put back afterwards. If the number is
    // malformed, as in "-x", ReadNumber has already recorded the syntax error and the Fail below
    // leaves that one in place.
    const char* save = p_;
    if (ReadNumber(lit, integral)) text += " " + std::string(lit);
    p_ = save;
  }
  return Fail(text + Where(want));
}

bool Reader::NumberError(std::string_view literal, std::string_view want) {
  return Fail("cannot unmarshal number " + std::string(literal) + Where(want));
}

std::string Reader::Where(std::string_view want) const {
  std::string text;
  if (path.empty()) {
    text = " into value";
  } else {
    // With the path a, b and want "int64" the result is " into field a.b of type int64".
    text = " into field ";
    for (size_t i = 0; i < path.size(); ++i) {
      if (i) text.push_back('.');
      text.append(path[i]);
    }
  }
  text += " of type ";
  text.append(want);
  return text;
}

// Succeeds only if the whole literal was consumed and the value fits: 9223372036854775807 passes,
// one more is out of range and gives false.
bool ParseInt(std::string_view literal, int64_t& out) {
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  return r.ec == std::errc() && r.ptr == literal.data() + literal.size();
}

bool ParseDouble(std::string_view literal, double& out) {
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    bool tiny = literal.find_first_of("eE") != std::string_view::npos &&
                literal[literal.find_first_of("eE") + 1] == '-';
    if (!tiny) return false;
    out = literal.front() == '-' ? -0.0 : 0.0;
    return true;
  }
  // As in ParseInt, leftover characters count as failure. The conversion ignores the locale, so
  // the decimal separator is a point whatever the process has set.
  return r.ec == std::errc() && r.ptr == literal.data() + literal.size();
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Only A to Z are shifted, so "[" and "{" stay different although they too lie 32 apart. Bytes
    // outside ASCII have to match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void PrintValue(std::string& out, const Value& v, bool plus) {
  switch (v.type()) {
    case Value::value_t::null: out.append("<nil>"); break;
    case Value::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    // Strings and keys are printed without quotes or escapes, so the output is for reading and
    // cannot be parsed back: {"a":"b c"} becomes map[a:b c].
    case Value::value_t::string: out.append(v.get_ref<const std::string&>()); break;
    // ReadValue stores numbers as floats only, so the two integer kinds occur in Values that were
    // built in another way.
    case Value::value_t::number_integer: GoFormat(out, v.get<int64_t>(), plus); break;
    case Value::value_t::number_unsigned: GoFormat(out, v.get<uint64_t>(), plus); break;
    case Value::value_t::number_float: out.append(FormatFloat(v.get<double>())); break;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(' ');
        first = false;
        PrintValue(out, e, plus);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      out.append("map[");
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        PrintValue(out, e, plus);
      }
      out.push_back(']');
      break;
    }
    // Kinds without a JSON form print as <nil> here, whereas EncValue returns an error for them.
    default: out.append("<nil>"); break;
  }
}

Error EncValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out.append("null"); return Error();
    case Value::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return Error();
    case Value::value_t::string: svc::AppendJsonString(out, v.get_ref<const std::string&>()); return Error();
    case Value::value_t::number_integer: GoFormat(out, v.get<int64_t>(), false); return Error();
    case Value::value_t::number_unsigned: GoFormat(out, v.get<uint64_t>(), false); return Error();
    case Value::value_t::number_float: return svc::AppendJsonFloat(out, v.get<double>());
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        // The first error ends the walk at all levels and leaves unclosed brackets in out, so the
        // text is usable only when the returned Error is empty.
        if (Error err = EncValue(out, e)) return err;
      }
      out.push_back(']');
      return Error();
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        svc::AppendJsonString(out, k);
        out.push_back(':');
        if (Error err = EncValue(out, e)) return err;
      }
      out.push_back('}');
      return Error();
    }
    default: return Error("json: unsupported value: binary or discarded");
  }
}

}  // namespace detail
}  // namespace svc::json
