// Templates behind service/json/json.h: the per-type decode, encode and
// print steps. Include json.h, not this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/tools/format.h"

namespace svc::json::detail {

// Keys from the document root to the value being decoded, for error texts.
using Path = std::vector<std::string_view>;

// Parses text keeping numbers as the parser read them.
Error ParseRaw(std::string_view text, Value& out);
// Turns every number inside v into a 64-bit float.
void Floatify(Value& v);
// "json: cannot unmarshal <kind of v> into <field path|value> of type <want>"
Error KindError(const Value& v, const Path& path, std::string_view want);
bool EqualFoldAscii(std::string_view a, std::string_view b);
void PrintValue(std::string& out, const Value& v, bool plus);
Error EncValue(std::string& out, const Value& v);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
constexpr const char* TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (kIsInt<T>) return "int64";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (IsVector<T>::value) return "array";
  else if constexpr (IsStringMap<T>::value) return "map";
  else return "object";
}

// ---- decoding ----

template <class T>
Error Dec(Value& v, T& out, Path& path);

template <Record T>
Error DecRecord(Value& v, T& out, Path& path) {
  auto& obj = v.get_ref<Value::object_t&>();
  const auto fields = JsonFields(static_cast<const T*>(nullptr));
  constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  for (auto& entry : obj) {
    const std::string& key = entry.first;
    Value& val = entry.second;
    size_t idx = n;
    std::apply([&](const auto&... f) {
      size_t i = 0;
      ((idx == n && key == f.key ? (idx = i, 0) : 0, ++i), ...);
      if (idx != n) return;
      i = 0;
      ((idx == n && EqualFoldAscii(key, f.key) ? (idx = i, 0) : 0, ++i), ...);
    }, fields);
    if (idx == n) continue;  // unknown key
    Error err;
    std::apply([&](const auto&... f) {
      size_t i = 0;
      ((i++ == idx ? (path.push_back(f.key), err = Dec(val, out.*(f.member), path), path.pop_back(), 0) : 0),
       ...);
    }, fields);
    if (err) return err;
  }
  return Error();
}

template <class T>
Error Dec(Value& v, T& out, Path& path) {
  if constexpr (std::is_same_v<T, Value>) {
    Floatify(v);
    out = std::move(v);
    return Error();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Error();
    }
    if (!out) out.emplace();
    return Dec(v, *out, path);
  } else {
    if (v.is_null()) {
      // null empties the kinds that can be nil and leaves the others alone.
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return Error();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return KindError(v, path, TypeName<T>());
      out = std::move(v.get_ref<std::string&>());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return KindError(v, path, TypeName<T>());
      out = v.get<bool>();
    } else if constexpr (kIsInt<T>) {
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        auto x = v.get<int64_t>();
        if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
          return KindError(v, path, TypeName<T>());
        }
        out = static_cast<T>(x);
      } else if (v.is_number_unsigned()) {
        auto x = v.get<uint64_t>();
        if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return KindError(v, path, TypeName<T>());
        out = static_cast<T>(x);
      } else {
        return KindError(v, path, TypeName<T>());
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return KindError(v, path, TypeName<T>());
      out = v.get<T>();
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return KindError(v, path, TypeName<T>());
      auto& arr = v.get_ref<Value::array_t&>();
      T fresh;
      fresh.resize(arr.size());
      for (size_t i = 0; i < arr.size(); ++i) {
        if (Error e = Dec(arr[i], fresh[i], path)) return e;
      }
      out = std::move(fresh);
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return KindError(v, path, TypeName<T>());
      for (auto& [key, val] : v.get_ref<Value::object_t&>()) {
        typename T::mapped_type elem{};
        path.push_back(key);
        Error e = Dec(val, elem, path);
        path.pop_back();
        if (e) return e;
        out.insert_or_assign(key, std::move(elem));
      }
    } else if constexpr (Record<T>) {
      if (!v.is_object()) return KindError(v, path, TypeName<T>());
      return DecRecord(v, out, path);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON binding");
    }
    return Error();
  }
}

// ---- encoding ----

void AppendStr(std::string& out, std::string_view s);
Error AppendNum(std::string& out, double v);

template <class T>
Error Enc(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return EncValue(out, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendStr(out, v);
  } else if constexpr (std::is_convertible_v<const T&, const char*>) {
    AppendStr(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (kIsInt<T>) {
    GoFormat(out, v, false);
  } else if constexpr (std::is_floating_point_v<T>) {
    return AppendNum(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    out.append("null");
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out.append("null");
      return Error();
    }
    return Enc(out, *v);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      if (Error err = Enc(out, e)) return err;
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendStr(out, k);
      out.push_back(':');
      if (Error err = Enc(out, e)) return err;
    }
    out.push_back('}');
  } else if constexpr (Record<T>) {
    out.push_back('{');
    Error err;
    bool first = true;
    std::apply([&](const auto&... f) {
      ((err ? 0
            : (first ? (first = false, 0) : (out.push_back(','), 0), AppendStr(out, f.key), out.push_back(':'),
               err = Enc(out, v.*(f.member)), 0)),
       ...);
    }, JsonFields(static_cast<const T*>(nullptr)));
    if (err) return err;
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON binding");
  }
  return Error();
}

// ---- %v / %+v ----

template <class T>
void Prn(std::string& out, const T& v, bool plus) {
  if constexpr (std::is_same_v<T, Value>) {
    PrintValue(out, v, plus);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Prn(out, *v, plus);
    } else if constexpr (IsStringMap<typename T::value_type>::value) {
      out.append("map[]");
    } else if constexpr (IsVector<typename T::value_type>::value) {
      out.append("[]");
    } else {
      out.append("<nil>");
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(' ');
      Prn(out, v[i], plus);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.append("map[");
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(k);
      out.push_back(':');
      Prn(out, e, plus);
    }
    out.push_back(']');
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    std::apply([&](const auto&... f) {
      ((first ? (first = false, 0) : (out.push_back(' '), 0),
        plus ? (out.append(f.name), out.push_back(':'), 0) : 0,
        f.secret ? (Prn(out, std::decay_t<decltype(v.*(f.member))>{}, plus), 0) : (Prn(out, v.*(f.member), plus), 0)),
       ...);
    }, JsonFields(static_cast<const T*>(nullptr)));
    out.push_back('}');
  } else {
    GoFormat(out, v, plus);
  }
}

}  // namespace svc::json::detail
