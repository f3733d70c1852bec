#include "service/template/value.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "service/template/budget.h"
#include "service/template/internal/utf8.h"

namespace svc::template_ {

// --- types -----------------------------------------------------------------

std::string_view IntTypeName(IntType t) {
  switch (t) {
    case IntType::Int: return "int";
    case IntType::Int8: return "int8";
    case IntType::Int16: return "int16";
    case IntType::Int32: return "int32";
    case IntType::Int64: return "int64";
    case IntType::Uint: return "uint";
    case IntType::Uint8: return "uint8";
    case IntType::Uint16: return "uint16";
    case IntType::Uint32: return "uint32";
    case IntType::Uint64: return "uint64";
    case IntType::Uintptr: return "uintptr";
  }
  return "int";
}

bool IsUnsigned(IntType t) { return t >= IntType::Uint; }

namespace {

// Values whose nested containers are being released on this thread.
thread_local std::vector<Value>* t_release_queue = nullptr;

template <typename Fn>
void ReleaseIteratively(Fn&& move_children_into) {
  if (t_release_queue != nullptr) {
    // An outer release loop runs on this thread: hand the children to it.
    move_children_into(*t_release_queue);
    return;
  }
  std::vector<Value> queue;
  move_children_into(queue);
  t_release_queue = &queue;
  while (!queue.empty()) {
    Value v = std::move(queue.back());
    queue.pop_back();
    // v dies here; its containers' children land in the queue.
  }
  t_release_queue = nullptr;
}

thread_local bool t_print_overflow = false;

}  // namespace

ListData::~ListData() {
  if (items.empty()) return;
  ReleaseIteratively([this](std::vector<Value>& q) {
    for (auto& v : items) {
      if (v.kind() == Kind::List || v.kind() == Kind::Map || v.kind() == Kind::Record) q.push_back(std::move(v));
    }
  });
}

MapData::~MapData() {
  if (entries.empty()) return;
  ReleaseIteratively([this](std::vector<Value>& q) {
    for (auto& [k, v] : entries) {
      if (v.kind() == Kind::List || v.kind() == Kind::Map || v.kind() == Kind::Record) q.push_back(std::move(v));
    }
  });
}

bool TakePrintOverflow() {
  bool o = t_print_overflow;
  t_print_overflow = false;
  return o;
}

const Value* RecordData::Find(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return &values[i];
  }
  return nullptr;
}

Value Value::Bool(bool b) {
  Value v(Kind::Bool);
  v.v_ = b;
  return v;
}

Value Value::Int(int64_t i, IntType t) {
  Value v(Kind::Int);
  v.int_type_ = t;
  if (IsUnsigned(t)) {
    v.v_ = static_cast<uint64_t>(i);
  } else {
    v.v_ = i;
  }
  return v;
}

Value Value::Uint(uint64_t u, IntType t) {
  Value v(Kind::Int);
  v.int_type_ = t;
  if (IsUnsigned(t)) {
    v.v_ = u;
  } else {
    v.v_ = static_cast<int64_t>(u);
  }
  return v;
}

Value Value::Float(double f, FloatType t) {
  Value v(Kind::Float);
  v.float_type_ = t;
  v.v_ = f;
  return v;
}

namespace {

// Bytes a list or map entry holds beside its element: the map node, the key.
constexpr size_t kMapNodeBytes = 64;

size_t StringBytes(const Value& v) { return v.kind() == Kind::String ? v.AsString().size() : 0; }

}  // namespace

// The constructors of strings, lists and maps count what they hold against
// the budget of the render that creates them (nothing outside a render).
// Items of a new list or map are copies, so their strings count again;
// nested lists and maps are shared and were counted when they were made.

Value Value::String(std::string s) {
  CountBytes(s.size());
  Value v(Kind::String);
  v.v_ = std::move(s);
  return v;
}

Value Value::List(std::vector<Value> items, std::string_view elem_type) {
  if (CurrentBudget() != nullptr) {
    size_t bytes = items.size() * sizeof(Value);
    for (const auto& i : items) bytes += StringBytes(i);
    CountBytes(bytes);
  }
  auto d = std::make_shared<ListData>();
  d->elem_type = elem_type;
  d->items = std::move(items);
  return List(std::move(d));
}

Value Value::List(std::shared_ptr<ListData> data) {
  Value v(Kind::List);
  v.v_ = std::move(data);
  return v;
}

Value Value::NilList(std::string_view elem_type) {
  Value v(Kind::List);
  v.v_ = std::shared_ptr<ListData>();
  v.nil_elem_ = elem_type;
  return v;
}

Value Value::Map(std::map<std::string, Value, std::less<>> entries, std::string_view elem_type) {
  if (CurrentBudget() != nullptr) {
    size_t bytes = entries.size() * (sizeof(Value) + kMapNodeBytes);
    for (const auto& [k, v] : entries) bytes += k.size() + StringBytes(v);
    CountBytes(bytes);
  }
  auto d = std::make_shared<MapData>();
  d->elem_type = elem_type;
  d->entries = std::move(entries);
  return Map(std::move(d));
}

Value Value::Map(std::shared_ptr<MapData> data) {
  Value v(Kind::Map);
  v.v_ = std::move(data);
  return v;
}

Value Value::NilMap(std::string_view elem_type) {
  Value v(Kind::Map);
  v.v_ = std::shared_ptr<MapData>();
  v.nil_elem_ = elem_type;
  return v;
}

Value Value::Record(std::shared_ptr<const RecordData> data) {
  Value v(Kind::Record);
  v.v_ = std::move(data);
  return v;
}

Value Value::Time(TimeData t) {
  Value v(Kind::Time);
  v.v_ = std::shared_ptr<const TimeData>(std::make_shared<TimeData>(std::move(t)));
  return v;
}

Value Value::MakeOpaque(std::shared_ptr<const Opaque> o) {
  Value v(Kind::Opaque);
  v.v_ = std::move(o);
  return v;
}

bool Value::IsNilContainer() const {
  if (kind_ == Kind::List) return !std::get<std::shared_ptr<ListData>>(v_);
  if (kind_ == Kind::Map) return !std::get<std::shared_ptr<MapData>>(v_);
  return false;
}

int64_t Value::AsInt() const {
  if (auto* u = std::get_if<uint64_t>(&v_)) return static_cast<int64_t>(*u);
  return std::get<int64_t>(v_);
}

uint64_t Value::AsUint() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<uint64_t>(*i);
  return std::get<uint64_t>(v_);
}

const ListData& Value::AsList() const {
  static const ListData empty;
  const auto& p = std::get<std::shared_ptr<ListData>>(v_);
  return p ? *p : empty;
}

const MapData& Value::AsMap() const {
  static const MapData empty;
  const auto& p = std::get<std::shared_ptr<MapData>>(v_);
  return p ? *p : empty;
}

const std::shared_ptr<ListData>& Value::MutableList() const { return std::get<std::shared_ptr<ListData>>(v_); }
const std::shared_ptr<MapData>& Value::MutableMap() const { return std::get<std::shared_ptr<MapData>>(v_); }

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::Invalid:
    case Kind::Nil: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return std::string(IntTypeName(int_type_));
    case Kind::Float: return float_type_ == FloatType::Float32 ? "float32" : "float64";
    case Kind::String: return "string";
    case Kind::List: {
      const auto& p = std::get<std::shared_ptr<ListData>>(v_);
      return "[]" + std::string(p ? p->elem_type : nil_elem_);
    }
    case Kind::Map: {
      const auto& p = std::get<std::shared_ptr<MapData>>(v_);
      return "map[string]" + std::string(p ? p->elem_type : nil_elem_);
    }
    case Kind::Record: return std::string(AsRecord().type_name);
    case Kind::Time: return std::string(kTimeType);
    case Kind::Opaque: return std::string(AsOpaque().TypeName());
  }
  return "<nil>";
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::Invalid:
    case Kind::Nil: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return IntTypeName(int_type_);
    case Kind::Float: return float_type_ == FloatType::Float32 ? "float32" : "float64";
    case Kind::String: return "string";
    case Kind::List: return "slice";
    case Kind::Map: return "map";
    case Kind::Record:
    case Kind::Time: return "struct";
    case Kind::Opaque: return AsOpaque().KindName();
  }
  return "invalid";
}

bool Truth(const Value& v) {
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil: return false;
    case Kind::Bool: return v.AsBool();
    case Kind::Int: return v.AsUint() != 0;
    case Kind::Float: return v.AsFloat() != 0;
    case Kind::String: return !v.AsString().empty();
    case Kind::List: return !v.AsList().items.empty();
    case Kind::Map: return !v.AsMap().entries.empty();
    case Kind::Record:
    case Kind::Time:
    case Kind::Opaque: return true;
  }
  return false;
}

// --- floats ----------------------------------------------------------------

namespace {

// Shortest decimal digits of |f| (no leading zeros) and the position of the
// decimal point relative to them: value = 0.DIGITS * 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

Digits ShortestDigits(double f) {
  Digits out;
  f = std::fabs(f);
  if (f == 0) {
    out.d = "0";
    out.dp = 1;
    return out;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  return out;
}

std::string FormatE(bool neg, const Digits& dg, int prec, char e) {
  std::string out = neg ? "-" : "";
  out.push_back(dg.d[0]);
  size_t frac = prec < 0 ? dg.d.size() - 1 : static_cast<size_t>(prec);
  if (frac > 0) {
    out.push_back('.');
    for (size_t i = 1; i <= frac; ++i) out.push_back(i < dg.d.size() ? dg.d[i] : '0');
  }
  int exp = dg.d == "0" ? 0 : dg.dp - 1;
  out.push_back(e);
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out.append(std::to_string(exp));
  return out;
}

std::string FormatF(bool neg, const Digits& dg, int prec) {
  std::string out = neg ? "-" : "";
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; ++i) out.push_back(static_cast<size_t>(i) < dg.d.size() ? dg.d[static_cast<size_t>(i)] : '0');
  } else {
    out.push_back('0');
  }
  int frac = prec < 0 ? std::max(static_cast<int>(dg.d.size()) - dg.dp, 0) : prec;
  if (frac > 0) {
    out.push_back('.');
    for (int i = 0; i < frac; ++i) {
      int j = dg.dp + i;
      out.push_back(j < 0 || static_cast<size_t>(j) >= dg.d.size() ? '0' : dg.d[static_cast<size_t>(j)]);
    }
  }
  return out;
}

// Digits of |f| rounded to `n` significant digits (n >= 1), trailing zeros removed.
Digits RoundedDigits(double f, int n) {
  Digits out;
  f = std::fabs(f);
  if (f == 0) {
    out.d = "0";
    out.dp = 1;
    return out;
  }
  if (n > 800) n = 800;
  std::vector<char> buf(static_cast<size_t>(n) + 32);
  std::snprintf(buf.data(), buf.size(), "%.*e", n - 1, f);
  std::string_view s(buf.data());
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  out.dp = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  return out;
}

}  // namespace

std::string FormatFloat(double f, char fmt, int prec) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  bool neg = std::signbit(f);
  char buf[512];
  switch (fmt) {
    case 'e':
    case 'E': {
      if (prec < 0) return FormatE(neg, ShortestDigits(f), -1, fmt);
      if (prec > 400) prec = 400;
      std::snprintf(buf, sizeof buf, fmt == 'e' ? "%.*e" : "%.*E", prec, f);
      return buf;
    }
    case 'f':
    case 'F': {
      if (prec < 0) return FormatF(neg, ShortestDigits(f), -1);
      if (prec > 400) prec = 400;
      std::string out(static_cast<size_t>(prec) + 400, '\0');
      int n = std::snprintf(out.data(), out.size(), "%.*f", prec, f);
      out.resize(static_cast<size_t>(n));
      return out;
    }
    case 'g':
    case 'G': {
      char e = fmt == 'g' ? 'e' : 'E';
      Digits dg;
      int eprec = prec;
      bool shortest = prec < 0;
      if (shortest) {
        dg = ShortestDigits(f);
        eprec = 6;
      } else {
        if (prec == 0) prec = 1;
        dg = RoundedDigits(f, prec);
        eprec = prec;
        if (eprec > static_cast<int>(dg.d.size()) && static_cast<int>(dg.d.size()) >= dg.dp) {
          eprec = static_cast<int>(dg.d.size());
        }
      }
      int exp = dg.dp - 1;
      if (dg.d == "0") exp = 0;
      if (exp < -4 || exp >= eprec) {
        return FormatE(neg, dg, static_cast<int>(dg.d.size()) - 1, e);
      }
      return FormatF(neg, dg, std::max(static_cast<int>(dg.d.size()) - dg.dp, 0));
    }
    default: {
      // Hexadecimal mantissa and a binary exponent of at least two digits.
      if (prec >= 0) {
        std::snprintf(buf, sizeof buf, "%.*a", std::min(prec, 60), f);
      } else {
        std::snprintf(buf, sizeof buf, "%a", f);
      }
      std::string s = buf;
      size_t p = s.find('p');
      if (p != std::string::npos && p + 2 < s.size() + 1 && s.size() - (p + 2) < 2) s.insert(p + 2, "0");
      if (fmt == 'X') {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return s;
    }
  }
}

// --- quoting -----------------------------------------------------------------

namespace {

const char kHex[] = "0123456789abcdef";

void AppendQuotedRune(std::string& out, char32_t r, size_t width, std::string_view raw, char quote,
                      bool ascii_only) {
  if (width == 1 && r == text::kRuneError) {
    out.append("\\x");
    auto b = static_cast<unsigned char>(raw[0]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
    return;
  }
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && text::IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (text::IsPrint(r)) {
    out.append(raw.substr(0, width));
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  char buf[16];
  if (r < ' ' || r == 0x7f) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out.append(buf);
}

}  // namespace

std::string GoQuote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto d = text::DecodeRune(s.substr(i));
    AppendQuotedRune(out, d.rune, d.width, s.substr(i), '"', ascii_only);
    i += d.width;
  }
  out.push_back('"');
  return out;
}

// --- printing ----------------------------------------------------------------

namespace {

struct TimeParts {
  int64_t year;
  int month, day, hour, min, sec;
};

TimeParts CivilFromUnix(int64_t t) {
  int64_t days = t / 86400;
  int64_t rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Howard Hinnant's days-to-civil.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return {y, static_cast<int>(m), static_cast<int>(d), static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
          static_cast<int>(rem % 60)};
}

void AppendTimeString(std::string& out, const TimeData& t) {
  TimeParts p = CivilFromUnix(t.unix_sec + t.offset_sec);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(p.year), p.month, p.day,
                p.hour, p.min, p.sec);
  out.append(buf);
  if (t.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nsec);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out.append(frac);
  }
  int off = t.offset_sec;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02d%02d ", sign, off / 3600, off % 3600 / 60);
  out.append(buf);
  out.append(t.zone);
  if (t.has_monotonic) {
    int64_t m = t.monotonic_ns;
    char msign = m < 0 ? '-' : '+';
    uint64_t um = m < 0 ? static_cast<uint64_t>(-(m + 1)) + 1 : static_cast<uint64_t>(m);
    std::snprintf(buf, sizeof buf, " m=%c%llu.%09llu", msign, static_cast<unsigned long long>(um / 1000000000),
                  static_cast<unsigned long long>(um % 1000000000));
    out.append(buf);
  }
}

void AppendInt(std::string& out, const Value& v) {
  char buf[32];
  auto r = v.IsUnsignedInt() ? std::to_chars(buf, buf + sizeof buf, v.AsUint())
                             : std::to_chars(buf, buf + sizeof buf, v.AsInt());
  out.append(buf, r.ptr);
}

void PrintV(std::string& out, const Value& v, bool plus, int depth) {
  if (depth > kMaxPrintDepth || out.size() > (size_t{16} << 20)) {
    t_print_overflow = true;
    return;
  }
  switch (v.kind()) {
    case Kind::Invalid:
      out.append(depth == 0 ? "<invalid reflect.Value>" : "<nil>");
      return;
    case Kind::Nil: out.append("<nil>"); return;
    case Kind::Bool: out.append(v.AsBool() ? "true" : "false"); return;
    case Kind::Int: AppendInt(out, v); return;
    case Kind::Float: out.append(FormatFloat(v.AsFloat(), 'g', -1)); return;
    case Kind::String: out.append(v.AsString()); return;
    case Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.AsList().items) {
        if (!first) out.push_back(' ');
        first = false;
        PrintV(out, item, plus, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::Map: {
      out.append("map[");
      bool first = true;
      for (const auto& [k, item] : v.AsMap().entries) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        PrintV(out, item, plus, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::Record: {
      const auto& r = v.AsRecord();
      out.push_back('{');
      for (size_t i = 0; i < r.values.size(); ++i) {
        if (i) out.push_back(' ');
        if (plus) {
          out.append(r.names[i]);
          out.push_back(':');
        }
        PrintV(out, r.values[i], plus, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case Kind::Time: AppendTimeString(out, v.AsTime()); return;
    case Kind::Opaque: v.AsOpaque().Print(out); return;
  }
}

}  // namespace

void AppendValue(std::string& out, const Value& v) {
  if (v.kind() == Kind::Invalid) {
    out.append("<nil>");
    return;
  }
  PrintV(out, v, false, 0);
}

void AppendValuePlus(std::string& out, const Value& v) {
  if (v.kind() == Kind::Invalid) {
    out.append("<nil>");
    return;
  }
  PrintV(out, v, true, 0);
}

std::string ToText(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string Sprint(std::span<const Value> args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == Kind::String;
    // A blank between operands when neither side is a string.
    if (i > 0 && !is_string && !prev_string) out.push_back(' ');
    AppendValue(out, args[i]);
    prev_string = is_string;
  }
  return out;
}

std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(' ');
    AppendValue(out, args[i]);
  }
  out.push_back('\n');
  return out;
}

// --- printf --------------------------------------------------------------------

namespace {

struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  std::string out;

  void Pad(std::string_view s, const Flags& f) {
    if (!f.wid_present || f.wid == 0) {
      out.append(s);
      return;
    }
    int width = static_cast<int>(text::RuneCount(s));
    int pad = f.wid - width;
    if (pad <= 0) {
      out.append(s);
      return;
    }
    if (f.minus) {
      out.append(s);
      out.append(static_cast<size_t>(pad), ' ');
    } else {
      out.append(static_cast<size_t>(pad), f.zero ? '0' : ' ');
      out.append(s);
    }
  }

  void BadVerb(char32_t verb, const Value& v) {
    out.append("%!");
    text::AppendRune(out, verb);
    out.push_back('(');
    if (v.kind() == Kind::Invalid || v.kind() == Kind::Nil) {
      out.append("<nil>");
    } else {
      out.append(v.TypeName());
      out.push_back('=');
      Flags none;
      PrintValue(v, 'v', none, 0);
    }
    out.push_back(')');
  }

  void FmtInteger(uint64_t u, bool neg, int base, char32_t verb, const Flags& f, bool upper) {
    std::string digits;
    if (u == 0) digits = "0";
    const char* dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (u) {
      digits.insert(digits.begin(), dig[u % static_cast<uint64_t>(base)]);
      u /= static_cast<uint64_t>(base);
    }
    if (f.prec_present) {
      if (f.prec == 0 && digits == "0") digits.clear();
      while (static_cast<int>(digits.size()) < f.prec) digits.insert(digits.begin(), '0');
    }
    std::string prefix;
    if (f.sharp) {
      if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
      if (base == 16) prefix = upper ? "0X" : "0x";
      if (base == 2) prefix = "0b";
    }
    if (verb == 'O') prefix = "0o";
    std::string sign;
    if (neg) {
      sign = "-";
    } else if (f.plus) {
      sign = "+";
    } else if (f.space) {
      sign = " ";
    }
    std::string s;
    if (f.zero && f.wid_present && !f.minus && !f.prec_present) {
      std::string body = prefix + digits;
      int need = f.wid - static_cast<int>(sign.size() + body.size());
      s = sign + prefix + std::string(static_cast<size_t>(std::max(need, 0)), '0') + digits;
      out.append(s);
      return;
    }
    s = sign + prefix + digits;
    Flags g = f;
    g.zero = false;
    Pad(s, g);
  }

  void PrintInt(const Value& v, char32_t verb, const Flags& f) {
    bool neg = false;
    uint64_t u;
    if (v.IsUnsignedInt()) {
      u = v.AsUint();
    } else {
      int64_t i = v.AsInt();
      neg = i < 0;
      u = neg ? static_cast<uint64_t>(-(i + 1)) + 1 : static_cast<uint64_t>(i);
    }
    switch (verb) {
      case 'v':
      case 'd': FmtInteger(u, neg, 10, verb, f, false); return;
      case 'b': FmtInteger(u, neg, 2, verb, f, false); return;
      case 'o':
      case 'O': FmtInteger(u, neg, 8, verb, f, false); return;
      case 'x': FmtInteger(u, neg, 16, verb, f, false); return;
      case 'X': FmtInteger(u, neg, 16, verb, f, true); return;
      case 'c': {
        std::string s;
        char32_t r = neg || u > text::kMaxRune ? text::kRuneError : static_cast<char32_t>(u);
        text::AppendRune(s, r);
        Pad(s, f);
        return;
      }
      case 'q': {
        char32_t r = neg || u > text::kMaxRune ? text::kRuneError : static_cast<char32_t>(u);
        std::string raw;
        text::AppendRune(raw, r);
        std::string s = "'";
        AppendQuotedRune(s, r, raw.size(), raw, '\'', f.plus);
        s.push_back('\'');
        Pad(s, f);
        return;
      }
      case 'U': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(u));
        std::string s = buf;
        if (f.sharp && u <= text::kMaxRune && text::IsPrint(static_cast<char32_t>(u))) {
          s += " '";
          text::AppendRune(s, static_cast<char32_t>(u));
          s += "'";
        }
        Pad(s, f);
        return;
      }
      default: BadVerb(verb, v); return;
    }
  }

  void PrintFloat(double x, char32_t verb, const Flags& f) {
    char fmt;
    int prec;
    switch (verb) {
      case 'v': fmt = 'g'; prec = -1; break;
      case 'g':
      case 'G': fmt = static_cast<char>(verb); prec = -1; break;
      case 'e':
      case 'E':
      case 'f':
      case 'F': fmt = static_cast<char>(verb == 'F' ? 'f' : verb); prec = 6; break;
      case 'x':
      case 'X': fmt = static_cast<char>(verb); prec = -1; break;
      case 'b': fmt = 'x'; prec = -1; break;
      default: return;
    }
    if (f.prec_present) prec = f.prec;
    std::string s = FormatFloat(x, fmt, prec);
    if (f.sharp && (fmt == 'g' || fmt == 'G') && s.find('.') == std::string::npos && !std::isinf(x) && !std::isnan(x)) {
      size_t e = s.find_first_of("eE");
      if (e == std::string::npos) {
        s.push_back('.');
      } else {
        s.insert(e, ".");
      }
    }
    bool special = std::isinf(x) || std::isnan(x);
    if (s[0] != '-' && s[0] != '+') {
      if (f.plus) {
        s.insert(s.begin(), '+');
      } else if (f.space) {
        s.insert(s.begin(), ' ');
      }
    } else if (s[0] == '+' && !f.plus) {
      // "+Inf" keeps its sign only with the plus flag.
      s[0] = f.space ? ' ' : '+';
      if (!f.space && !f.plus) s.erase(0, 1);
    }
    if (f.zero && f.wid_present && !f.minus && !special) {
      size_t signlen = (s[0] == '-' || s[0] == '+' || s[0] == ' ') ? 1 : 0;
      int need = f.wid - static_cast<int>(text::RuneCount(s));
      if (need > 0) s.insert(signlen, static_cast<size_t>(need), '0');
      out.append(s);
      return;
    }
    Flags g = f;
    g.zero = false;
    Pad(s, g);
  }

  void PrintString(const std::string& s, char32_t verb, const Flags& f) {
    switch (verb) {
      case 'v':
      case 's': {
        if (f.prec_present) {
          size_t i = 0;
          int n = 0;
          while (i < s.size() && n < f.prec) {
            i += text::DecodeRune(std::string_view(s).substr(i)).width;
            ++n;
          }
          Pad(std::string_view(s).substr(0, i), f);
        } else {
          Pad(s, f);
        }
        return;
      }
      case 'q': Pad(GoQuote(s, f.plus), f); return;
      case 'x':
      case 'X': {
        const char* dig = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        std::string h;
        size_t n = s.size();
        if (f.prec_present && static_cast<size_t>(f.prec) < n) n = static_cast<size_t>(f.prec);
        for (size_t i = 0; i < n; ++i) {
          if (f.space && i > 0) h.push_back(' ');
          if (f.sharp && (f.space || i == 0)) h.append(verb == 'x' ? "0x" : "0X");
          auto b = static_cast<unsigned char>(s[i]);
          h.push_back(dig[b >> 4]);
          h.push_back(dig[b & 15]);
        }
        Pad(h, f);
        return;
      }
      default: return;
    }
  }

  void PrintValue(const Value& v, char32_t verb, const Flags& f, int depth) {
    if (depth > kMaxPrintDepth || out.size() > (size_t{16} << 20)) {
      t_print_overflow = true;
      return;
    }
    switch (v.kind()) {
      case Kind::Invalid:
      case Kind::Nil:
        if (depth == 0 && verb != 'v' && verb != 'T') {
          BadVerb(verb, v);
        } else {
          Pad("<nil>", f);
        }
        return;
      case Kind::Bool:
        if (verb == 'v' || verb == 't') {
          Pad(v.AsBool() ? "true" : "false", f);
        } else {
          BadVerb(verb, v);
        }
        return;
      case Kind::Int: PrintInt(v, verb, f); return;
      case Kind::Float:
        switch (verb) {
          case 'v': case 'b': case 'g': case 'G': case 'x': case 'X': case 'f': case 'F': case 'e': case 'E':
            PrintFloat(v.AsFloat(), verb, f);
            return;
          default: BadVerb(verb, v); return;
        }
      case Kind::String:
        switch (verb) {
          case 'v': case 's': case 'x': case 'X': case 'q': PrintString(v.AsString(), verb, f); return;
          default: BadVerb(verb, v); return;
        }
      case Kind::List: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v.AsList().items) {
          if (!first) out.push_back(' ');
          first = false;
          PrintValue(item, verb, f, depth + 1);
        }
        out.push_back(']');
        return;
      }
      case Kind::Map: {
        out.append("map[");
        bool first = true;
        for (const auto& [k, item] : v.AsMap().entries) {
          if (!first) out.push_back(' ');
          first = false;
          PrintValue(Value::String(k), verb, f, depth + 1);
          out.push_back(':');
          PrintValue(item, verb, f, depth + 1);
        }
        out.push_back(']');
        return;
      }
      case Kind::Record: {
        const auto& r = v.AsRecord();
        out.push_back('{');
        for (size_t i = 0; i < r.values.size(); ++i) {
          if (i) out.push_back(' ');
          if (f.plus_v) {
            out.append(r.names[i]);
            out.push_back(':');
          }
          PrintValue(r.values[i], verb, f, depth + 1);
        }
        out.push_back('}');
        return;
      }
      case Kind::Time:
      case Kind::Opaque: {
        // Both print through their String method for the string verbs.
        std::string s;
        if (v.kind() == Kind::Time) {
          AppendTimeString(s, v.AsTime());
        } else {
          v.AsOpaque().Print(s);
        }
        switch (verb) {
          case 'v': case 's': case 'x': case 'X': case 'q': PrintString(s, verb, f); return;
          default: BadVerb(verb, v); return;
        }
      }
    }
  }
};

bool ParseNum(std::string_view fmt, size_t& i, int& n) {
  size_t start = i;
  n = 0;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    if (n > 1000000) return false;  // absurd width: Go's tooLarge
    n = n * 10 + (fmt[i] - '0');
    ++i;
  }
  return i > start;
}

}  // namespace

std::string Sprintf(std::string_view fmt, std::span<const Value> args) {
  Printer p;
  size_t argi = 0;
  bool reordered = false;
  size_t i = 0;
  const size_t end = fmt.size();
  while (i < end) {
    size_t lasti = i;
    while (i < end && fmt[i] != '%') ++i;
    if (i > lasti) p.out.append(fmt.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip %
    Flags f;
    for (; i < end; ++i) {
      char c = fmt[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = !f.minus;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    // Argument index [n] is rare in templates; treat it as Go does for the simple case.
    auto arg_number = [&]() {
      if (i < end && fmt[i] == '[') {
        size_t j = i + 1;
        int n = 0;
        if (ParseNum(fmt, j, n) && j < end && fmt[j] == ']') {
          reordered = true;
          i = j + 1;
          if (n >= 1 && static_cast<size_t>(n) <= args.size()) {
            argi = static_cast<size_t>(n - 1);
          } else {
            argi = args.size() + 1;  // bad index
          }
        }
      }
    };
    arg_number();
    if (i < end && fmt[i] == '*') {
      ++i;
      if (argi < args.size() && args[argi].kind() == Kind::Int) {
        int64_t w = args[argi].AsInt();
        ++argi;
        if (w > 1000000 || w < -1000000) {
          p.out.append("%!(BADWIDTH)");
        } else {
          f.wid = static_cast<int>(w);
          f.wid_present = true;
          if (f.wid < 0) {
            f.minus = true;
            f.zero = false;
            f.wid = -f.wid;
          }
        }
      } else {
        ++argi;
        p.out.append("%!(BADWIDTH)");
      }
    } else {
      f.wid_present = ParseNum(fmt, i, f.wid);
    }
    if (i + 1 <= end && i < end && fmt[i] == '.') {
      ++i;
      arg_number();
      if (i < end && fmt[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind() == Kind::Int) {
          int64_t pr = args[argi].AsInt();
          ++argi;
          if (pr < 0 || pr > 1000000) {
            p.out.append("%!(BADPREC)");
          } else {
            f.prec = static_cast<int>(pr);
            f.prec_present = true;
          }
        } else {
          ++argi;
          p.out.append("%!(BADPREC)");
        }
      } else {
        ParseNum(fmt, i, f.prec);
        f.prec_present = true;
      }
    }
    arg_number();
    if (i >= end) {
      p.out.append("%!(NOVERB)");
      break;
    }
    auto d = text::DecodeRune(fmt.substr(i));
    char32_t verb = d.rune;
    i += d.width;
    if (verb == '%') {
      p.out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      p.out.append("%!");
      text::AppendRune(p.out, verb);
      p.out.append(argi > args.size() ? "(BADINDEX)" : "(MISSING)");
      continue;
    }
    const Value& a = args[argi++];
    if (verb == 'v') {
      if (f.sharp) {
        f.sharp = false;
        f.sharp_v = true;
      }
      if (f.plus) {
        f.plus = false;
        f.plus_v = true;
      }
    }
    if (verb == 'T') {
      p.Pad(a.TypeName(), f);
      continue;
    }
    if (verb == 'p') {
      p.BadVerb(verb, a);
      continue;
    }
    p.PrintValue(a, verb, f, 0);
    if (p.out.size() > (size_t{64} << 20)) break;
  }
  if (!reordered && argi < args.size()) {
    p.out.append("%!(EXTRA ");
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) p.out.append(", ");
      if (args[k].kind() == Kind::Invalid || args[k].kind() == Kind::Nil) {
        p.out.append("<nil>");
      } else {
        p.out.append(args[k].TypeName());
        p.out.push_back('=');
        Flags none;
        p.PrintValue(args[k], 'v', none, 0);
      }
    }
    p.out.push_back(')');
  }
  return std::move(p.out);
}

// --- JSON ------------------------------------------------------------------------

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' && (!escape_html || (b != '<' && b != '>' && b != '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': out.append("\\\\"); break;
        case '"': out.append("\\\""); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      ++i;
      start = i;
      continue;
    }
    auto d = text::DecodeRune(s.substr(i));
    if (d.rune == text::kRuneError && d.width == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      i += 1;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

namespace {

void AppendJsonFloat(std::string& out, double f) {
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloat(f, 'e', -1);
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
    out.append(s);
  } else {
    out.append(FormatFloat(f, 'f', -1));
  }
}

void AppendRfc3339(std::string& out, const TimeData& t) {
  TimeParts p = CivilFromUnix(t.unix_sec + t.offset_sec);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(p.year), p.month, p.day,
                p.hour, p.min, p.sec);
  out.append(buf);
  if (t.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nsec);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out.append(frac);
  }
  if (t.offset_sec == 0) {
    out.push_back('Z');
  } else {
    int off = t.offset_sec;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
    out.append(buf);
  }
}

}  // namespace

namespace {
Error AppendJsonAt(std::string& out, const Value& v, bool escape_html, int depth);
}

Error AppendJson(std::string& out, const Value& v, bool escape_html) { return AppendJsonAt(out, v, escape_html, 0); }

namespace {

Error AppendJsonAt(std::string& out, const Value& v, bool escape_html, int depth) {
  if (depth > kMaxPrintDepth) {
    return Error("json: unsupported value: encountered a cycle via " + v.TypeName());
  }
  if (out.size() > (size_t{16} << 20)) return Error("json: value exceeds 16 MiB");
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil: out.append("null"); return Error();
    case Kind::Bool: out.append(v.AsBool() ? "true" : "false"); return Error();
    case Kind::Int: AppendInt(out, v); return Error();
    case Kind::Float: {
      double f = v.AsFloat();
      if (std::isnan(f) || std::isinf(f)) {
        return Error("json: unsupported value: " + FormatFloat(f, 'g', -1));
      }
      AppendJsonFloat(out, f);
      return Error();
    }
    case Kind::String: AppendJsonString(out, v.AsString(), escape_html); return Error();
    case Kind::List: {
      if (v.IsNilContainer()) {
        out.append("null");
        return Error();
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.AsList().items) {
        if (!first) out.push_back(',');
        first = false;
        if (Error e = AppendJsonAt(out, item, escape_html, depth + 1)) return e;
      }
      out.push_back(']');
      return Error();
    }
    case Kind::Map: {
      if (v.IsNilContainer()) {
        out.append("null");
        return Error();
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.AsMap().entries) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, k, escape_html);
        out.push_back(':');
        if (Error e = AppendJsonAt(out, item, escape_html, depth + 1)) return e;
      }
      out.push_back('}');
      return Error();
    }
    case Kind::Record: {
      const auto& r = v.AsRecord();
      out.push_back('{');
      for (size_t i = 0; i < r.values.size(); ++i) {
        if (i) out.push_back(',');
        AppendJsonString(out, r.json_keys[i], escape_html);
        out.push_back(':');
        if (Error e = AppendJsonAt(out, r.values[i], escape_html, depth + 1)) return e;
      }
      out.push_back('}');
      return Error();
    }
    case Kind::Time:
      out.push_back('"');
      AppendRfc3339(out, v.AsTime());
      out.push_back('"');
      return Error();
    case Kind::Opaque: return v.AsOpaque().AppendJson(out);
  }
  return Error();
}

}  // namespace

// --- conversion from the data records ---------------------------------------------

Value FromJson(const model::Any& j) {
  switch (j.type()) {
    case model::Any::value_t::null:
    case model::Any::value_t::discarded: return Value::Nil();
    case model::Any::value_t::boolean: return Value::Bool(j.get<bool>());
    case model::Any::value_t::number_integer:
    case model::Any::value_t::number_unsigned:
    case model::Any::value_t::number_float: return Value::Float(j.get<double>());
    case model::Any::value_t::string: return Value::String(j.get_ref<const std::string&>());
    case model::Any::value_t::binary: return Value::Nil();
    case model::Any::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(FromJson(e));
      return Value::List(std::move(items));
    }
    case model::Any::value_t::object: {
      std::map<std::string, Value, std::less<>> m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJson(it.value()));
      return Value::Map(std::move(m));
    }
  }
  return Value::Nil();
}

namespace {

Value FromAnyMap(const model::AnyMap& m) {
  if (!m) return Value::NilMap();
  std::map<std::string, Value, std::less<>> out;
  for (const auto& [k, v] : *m) out.emplace_hint(out.end(), k, FromJson(v));
  return Value::Map(std::move(out));
}

}  // namespace

namespace {
std::atomic<uint64_t> data_message_conversions{0};
}  // namespace

uint64_t DataMessageConversions() { return data_message_conversions.load(std::memory_order_relaxed); }

Value FromDataMessage(const model::DataMessage& m) {
  data_message_conversions.fetch_add(1, std::memory_order_relaxed);
  auto r = std::make_shared<RecordData>();
  r->type_name = kDataMessageType;
  r->names = {"ModelID", "NodeID", "Fields", "Uid", "Time", "InputMap"};
  r->json_keys = {"modelId", "nodeId", "fields", "uid", "time", "inputMap"};
  r->values = {Value::String(m.ModelID), Value::String(m.NodeID), FromAnyMap(m.Fields),
               Value::String(m.Uid),     Value::Int64(m.Time),      FromAnyMap(m.InputMap)};
  return Value::Record(std::move(r));
}

Value FromRealTimeData(const model::RealTimeData& d) {
  auto r = std::make_shared<RecordData>();
  r->type_name = kRealTimeDataType;
  r->names = {"TagId", "Uid", "Time", "Value"};
  r->json_keys = {"tagId", "uid", "time", "value"};
  r->values = {Value::String(d.TagId), Value::String(d.Uid), Value::Int64(d.Time), FromJson(d.Value)};
  return Value::Record(std::move(r));
}

Value FromReadings(const std::vector<model::RealTimeData>& list, bool nil_list) {
  if (nil_list) return Value::NilList(kRealTimeDataType);
  std::vector<Value> items;
  items.reserve(list.size());
  for (const auto& d : list) items.push_back(FromRealTimeData(d));
  return Value::List(std::move(items), kRealTimeDataType);
}

}  // namespace svc::template_
