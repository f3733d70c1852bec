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
#include "service/tools/json_text.h"

namespace svc::json::detail {

// Reads one JSON text from front to back. Every Read/Skip step returns
// false after recording the first error; the caller stops at once.
class Reader {
 public:
  // The Reader keeps bare pointers into text, so those bytes must outlive it and also outlive the
  // number literals it hands out, which are views of the same bytes.
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The first byte of the next value (white space skipped), or 0 at the end.
  char Peek();
  // After the top-level value: only white space may follow.
  bool Finish();

  bool ReadString(std::string& out);
  // A number literal by the JSON grammar; integral when it has neither a
  // fraction nor an exponent.
  bool ReadNumber(std::string_view& literal, bool& integral);
  bool ReadBool(bool& out);
  bool ReadNull();
  // Any value; numbers become 64-bit floats, duplicate keys keep the last.
  bool ReadValue(Value& out);
  bool SkipValue();

  // Objects: BeginObject consumes "{"; each NextKey reads "key": (first
  // consuming the "," before it) or the closing "}" (done = true).
  bool BeginObject();
  bool NextKey(std::string& key, bool& done);
  // Arrays: the same with "[" and "]".
  bool BeginArray();
  bool NextElement(bool& done);

  // Records the error "cannot unmarshal <kind of next value> into ...".
  bool KindError(std::string_view want);
  bool NumberError(std::string_view literal, std::string_view want);
  bool Fail(std::string text);

  // DecRecord and the map branch of Dec push a key before they decode the value under it and pop
  // it right after. Error texts are built while the key is still in place, so the pop on failure
  // loses nothing. Array positions are not recorded: a string found inside an integer array under
  // "a" is reported against field a.
  std::vector<std::string> path;  // keys from the root to the current value
  // Holds the reason once a step has returned false. A Reader with an error cannot be used again,
  // because nothing resets the cursor, depth_ or this field.
  Error error;

 private:
  bool Expect(char c);
  bool Word(std::string_view w);
  // "{" or "[": enters a container.
  bool Open(char c);
  // The closing byte (done) or the "," before a further element.
  bool Step(char close, bool& done);
  // " into field a.b of type <want>" or " into value of type <want>".
  std::string Where(std::string_view want) const;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  // One flag serves all nesting levels. Open sets it, and Step clears it both before an element
  // and at the closing byte, so after an inner "]" the outer container already counts as non-empty
  // and asks for a ",".
  bool first_ = true;  // no element read yet in the innermost object/array
};

bool EqualFoldAscii(std::string_view a, std::string_view b);
void PrintValue(std::string& out, const Value& v, bool plus);
Error EncValue(std::string& out, const Value& v);
bool ParseInt(std::string_view literal, int64_t& out);
bool ParseDouble(std::string_view literal, double& out);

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
// Matches std::map with std::string keys only, whatever its comparator or allocator. Other map
// types fall through to the Record test.
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

// The standard trait counts bool as integral, so it is taken out here. Character types such as
// char stay in and are therefore decoded from JSON numbers.
template <class T>
constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Gives the kind shown in error texts, not the exact C++ type: int32_t and uint8_t both read as
// "int64", and float reads as "float64".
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
bool Dec(Reader& r, T& out);

// Decodes into the record as it stands: a member whose key is absent keeps its value, and a
// repeated key decodes again over the same member. On failure the members decoded so far stay
// changed.
template <Record T>
bool DecRecord(Reader& r, T& out) {
  // The typed null pointer picks the JsonFields overload for T without needing a T object.
  const auto fields = JsonFields(static_cast<const T*>(nullptr));
  constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  if (!r.BeginObject()) return false;
  std::string key;
  for (;;) {
    bool done = false;
    if (!r.NextKey(key, done)) return false;
    if (done) return true;
    // The value n means "no field found yet". The exact comparison runs over all fields before the
    // case-blind one, so with fields "id" and "ID" the key "ID" selects the second, while "Id" has
    // no exact match and takes the first.
    size_t idx = n;
    std::apply([&](const auto&... f) {
      size_t i = 0;
      ((idx == n && key == f.key ? (idx = i, 0) : 0, ++i), ...);
      if (idx != n) return;
      i = 0;
      ((idx == n && EqualFoldAscii(key, f.key) ? (idx = i, 0) : 0, ++i), ...);
    }, fields);
    if (idx == n) {  // unknown key
      // The value must still be read to bring the cursor to the next "," or "}". Malformed text
      // under an unknown key therefore fails the whole decode.
      if (!r.SkipValue()) return false;
      continue;
    }
    bool ok = true;
    // The index is known only at run time while each member has its own type, so the fold visits
    // all descriptors and runs Dec just for the one at position idx. The path gets the field's own
    // key, not the spelling used in the document.
    std::apply([&](const auto&... f) {
      size_t i = 0;
      ((i++ == idx ? (r.path.emplace_back(f.key), ok = Dec(r, out.*(f.member)), r.path.pop_back(), 0) : 0), ...);
    }, fields);
    if (!ok) return false;
  }
}

template <class T>
bool Dec(Reader& r, T& out) {
  const char c = r.Peek();
  // Value is tested before the null handling below, so a JSON null is stored as a null Value
  // instead of leaving the old content in place.
  if constexpr (std::is_same_v<T, Value>) {
    return r.ReadValue(out);
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      out.reset();
      return r.ReadNull();
    }
    // An optional that already holds a value is decoded in place, so a record inside it keeps the
    // members the text does not mention.
    if (!out) out.emplace();
    return Dec(r, *out);
  } else {
    if (c == 'n') {
      // null empties the kinds that can be nil and leaves the others alone.
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return r.ReadNull();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (c != '"') return r.KindError(TypeName<T>());
      return r.ReadString(out);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (c != 't' && c != 'f') return r.KindError(TypeName<T>());
      return r.ReadBool(out);
    } else if constexpr (kIsInt<T> || std::is_floating_point_v<T>) {
      if (c != '-' && (c < '0' || c > '9')) return r.KindError(TypeName<T>());
      std::string_view lit;
      bool integral = false;
      if (!r.ReadNumber(lit, integral)) return false;
      if constexpr (kIsInt<T>) {
        int64_t x = 0;
        // The literal must be whole and fit both int64_t and T: for uint8_t, 300 exceeds 255 and
        // -1 is below 0, and 1e2 is refused because it has an exponent. The upper bound is
        // compared unsigned because the maximum of uint64_t, cast to int64_t, would become -1 and
        // reject all positive numbers.
        if (!integral || !ParseInt(lit, x) || x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
          return r.NumberError(lit, TypeName<T>());
        }
        out = static_cast<T>(x);
      } else {
        double x = 0;
        if (!ParseDouble(lit, x)) return r.NumberError(lit, TypeName<T>());
        out = static_cast<T>(x);
      }
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (c != '[') return r.KindError(TypeName<T>());
      if (!r.BeginArray()) return false;
      // Elements go into a new vector that replaces out only after the closing "]". Old elements
      // are never merged with new ones, and a failure halfway leaves out as it was.
      T fresh;
      for (;;) {
        bool done = false;
        if (!r.NextElement(done)) return false;
        if (done) break;
        if (!Dec(r, fresh.emplace_back())) return false;
      }
      out = std::move(fresh);
      return true;
    } else if constexpr (IsStringMap<T>::value) {
      if (c != '{') return r.KindError(TypeName<T>());
      if (!r.BeginObject()) return false;
      std::string key;
      for (;;) {
        bool done = false;
        if (!r.NextKey(key, done)) return false;
        if (done) return true;
        // Each value starts from an empty element, so a repeated key replaces the earlier value
        // whole. Entries already in out under other keys stay, unlike in the vector branch.
        typename T::mapped_type elem{};
        r.path.push_back(key);
        bool ok = Dec(r, elem);
        r.path.pop_back();
        if (!ok) return false;
        out.insert_or_assign(key, std::move(elem));
      }
    } else if constexpr (Record<T>) {
      if (c != '{') return r.KindError(TypeName<T>());
      return DecRecord(r, out);
    } else {
      // The condition depends on T, so it fires only when this branch is instantiated for an
      // unsupported type.
      static_assert(sizeof(T) == 0, "type has no JSON binding");
    }
  }
}

// ---- encoding ----

template <class T>
Error Enc(std::string& out, const T& v) {
  // Text is appended as the walk proceeds, so after an error out still holds the part written
  // before it and the caller has to discard that.
  if constexpr (std::is_same_v<T, Value>) {
    return EncValue(out, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    svc::AppendJsonString(out, v);
  } else if constexpr (std::is_convertible_v<const T&, const char*>) {
    svc::AppendJsonString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (kIsInt<T>) {
    GoFormat(out, v, false);
  } else if constexpr (std::is_floating_point_v<T>) {
    return svc::AppendJsonFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    out.append("null");
  } else if constexpr (IsOptional<T>::value) {
    // An empty optional in a record is still written, as "key":null; the field is not left out.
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
      svc::AppendJsonString(out, k);
      out.push_back(':');
      if (Error err = Enc(out, e)) return err;
    }
    out.push_back('}');
  } else if constexpr (Record<T>) {
    out.push_back('{');
    Error err;
    bool first = true;
    // A fold cannot stop early, so the test of err turns the remaining fields into no-ops after
    // the first failure.
    std::apply([&](const auto&... f) {
      ((err ? 0
            : (first ? (first = false, 0) : (out.push_back(','), 0), svc::AppendJsonString(out, f.key), out.push_back(':'),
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
    // An empty optional prints like an empty container when it would hold a map or a vector, and
    // as <nil> otherwise.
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
    // Field names appear only with plus, and they come from f.name, not from the JSON key. A
    // secret field prints a value-initialized member instead of its content, such as an empty
    // string. Enc does not look at the flag and writes the real value.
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
