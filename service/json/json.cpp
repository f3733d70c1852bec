#include "service/json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace svc::json {

namespace {

// Deeper documents are refused before parsing, so that no recursive walk
// over a hostile document can exhaust a thread's stack.
constexpr int kMaxDepth = 10000;

bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

const char* KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

// Length of the valid UTF-8 sequence at s[i] (which is >= 0x80), or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) { return b >= lo && b <= hi; };
  unsigned b0 = at(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  Value v;
  if (Error e = detail::ParseRaw(text, v)) return e;
  detail::Floatify(v);
  return v;
}

void AppendString(std::string& out, std::string_view s) { detail::AppendStr(out, s); }
Error AppendFloat(std::string& out, double v) { return detail::AppendNum(out, v); }

namespace detail {

Error ParseRaw(std::string_view text, Value& out) {
  if (TooDeep(text)) return Error("json: exceeded max depth");
  try {
    out = Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." -> "json: parse error at ..."
    std::string_view what = e.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return Error("json: " + std::string(what));
  }
  return Error();
}

void Floatify(Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      break;
    case Value::value_t::array:
      for (auto& e : v.get_ref<Value::array_t&>()) Floatify(e);
      break;
    case Value::value_t::object:
      for (auto& [k, e] : v.get_ref<Value::object_t&>()) Floatify(e);
      break;
    default:
      break;
  }
}

Error KindError(const Value& v, const Path& path, std::string_view want) {
  std::string text = "json: cannot unmarshal ";
  text += KindOf(v);
  if (path.empty()) {
    text += " into value";
  } else {
    text += " into field ";
    for (size_t i = 0; i < path.size(); ++i) {
      if (i) text.push_back('.');
      text.append(path[i]);
    }
  }
  text += " of type ";
  text.append(want);
  return Error(std::move(text));
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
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
    case Value::value_t::string: out.append(v.get_ref<const std::string&>()); break;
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
    default: out.append("<nil>"); break;
  }
}

Error EncValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out.append("null"); return Error();
    case Value::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return Error();
    case Value::value_t::string: AppendStr(out, v.get_ref<const std::string&>()); return Error();
    case Value::value_t::number_integer: GoFormat(out, v.get<int64_t>(), false); return Error();
    case Value::value_t::number_unsigned: GoFormat(out, v.get<uint64_t>(), false); return Error();
    case Value::value_t::number_float: return AppendNum(out, v.get<double>());
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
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
        AppendStr(out, k);
        out.push_back(':');
        if (Error err = EncValue(out, e)) return err;
      }
      out.push_back('}');
      return Error();
    }
    default: return Error("json: unsupported value: binary or discarded");
  }
}

void AppendStr(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

Error AppendNum(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return Error(std::string("json: unsupported value: ") + FormatFloat(v));
  }
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // e-07 -> e-7
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return Error();
}

}  // namespace detail
}  // namespace svc::json
