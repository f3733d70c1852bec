#include "service/template/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "service/template/budget.h"
#include "service/template/internal/utf8.h"
#include "service/tools/json_text.h"
#include "service/tools/printf.h"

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

using printf::Flags;

// Template values as the operands of the printf engine.
class ValueOperands final : public printf::Operands {
 public:
  explicit ValueOperands(std::span<const Value> args) : args_(args) {}

  size_t size() const override { return args_.size(); }

  std::optional<int64_t> IntAt(size_t i) const override {
    if (args_[i].kind() != Kind::Int) return std::nullopt;
    return args_[i].AsInt();
  }

  void Print(std::string& out, size_t i, char32_t verb, const Flags& f) const override {
    const Value& a = args_[i];
    if (verb == 'T') {
      printf::Pad(out, a.TypeName(), f);
    } else if (verb == 'p') {
      BadVerb(out, verb, a);
    } else {
      PrintValue(out, a, verb, f, 0);
    }
  }

  void PrintExtra(std::string& out, size_t i) const override { TypeAndValue(out, args_[i]); }

 private:
  // "type=value", or "<nil>" for nil.
  static void TypeAndValue(std::string& out, const Value& v) {
    if (v.kind() == Kind::Invalid || v.kind() == Kind::Nil) {
      out.append("<nil>");
      return;
    }
    out.append(v.TypeName());
    out.push_back('=');
    PrintValue(out, v, 'v', Flags(), 0);
  }

  static void BadVerb(std::string& out, char32_t verb, const Value& v) {
    out.append("%!");
    text::AppendRune(out, verb);
    out.push_back('(');
    TypeAndValue(out, v);
    out.push_back(')');
  }

  static void PrintValue(std::string& out, const Value& v, char32_t verb, const Flags& f, int depth) {
    if (depth > kMaxPrintDepth || out.size() > (size_t{16} << 20)) {
      t_print_overflow = true;
      return;
    }
    bool ok = true;
    switch (v.kind()) {
      case Kind::Invalid:
      case Kind::Nil:
        ok = depth > 0 || verb == 'v';
        if (ok) printf::Pad(out, "<nil>", f);
        break;
      case Kind::Bool:
        ok = verb == 'v' || verb == 't';
        if (ok) printf::Pad(out, v.AsBool() ? "true" : "false", f);
        break;
      case Kind::Int: {
        bool neg = false;
        uint64_t u;
        if (v.IsUnsignedInt()) {
          u = v.AsUint();
        } else {
          int64_t n = v.AsInt();
          neg = n < 0;
          u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
        }
        ok = printf::AppendInteger(out, u, neg, verb, f);
        break;
      }
      case Kind::Float: ok = printf::AppendFloat(out, v.AsFloat(), verb, f); break;
      case Kind::String: ok = printf::AppendText(out, v.AsString(), verb, f); break;
      case Kind::List: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v.AsList().items) {
          if (!first) out.push_back(' ');
          first = false;
          PrintValue(out, item, verb, f, depth + 1);
        }
        out.push_back(']');
        break;
      }
      case Kind::Map: {
        out.append("map[");
        bool first = true;
        for (const auto& [k, item] : v.AsMap().entries) {
          if (!first) out.push_back(' ');
          first = false;
          PrintValue(out, Value::String(k), verb, f, depth + 1);
          out.push_back(':');
          PrintValue(out, item, verb, f, depth + 1);
        }
        out.push_back(']');
        break;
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
          PrintValue(out, r.values[i], verb, f, depth + 1);
        }
        out.push_back('}');
        break;
      }
      case Kind::Time:
      case Kind::Opaque: {
        // Both print through their String method, for the text verbs only.
        std::string s;
        if (v.kind() == Kind::Time) {
          AppendTimeString(s, v.AsTime());
        } else {
          v.AsOpaque().Print(s);
        }
        ok = verb != 'v' && verb != 's' && verb != 'x' && verb != 'X' && verb != 'q'
                 ? false
                 : printf::AppendText(out, s, verb, f);
        break;
      }
    }
    if (!ok) BadVerb(out, verb, v);
  }

  std::span<const Value> args_;
};

}  // namespace

std::string Sprintf(std::string_view fmt, std::span<const Value> args) {
  return printf::Format(fmt, ValueOperands(args));
}

// --- JSON ------------------------------------------------------------------------

namespace {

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
      return AppendJsonFloat(out, v.AsFloat());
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

}  // namespace svc::template_
