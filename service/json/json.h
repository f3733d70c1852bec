// JSON binding for the records of the service.
//
// A record declares its fields once, with a function found by
// argument-dependent lookup in the record's namespace:
//
//   inline auto JsonFields(const Message*) {
//     return std::make_tuple(svc::json::F("Message", "message", &Message::Message));
//   }
//
// and gets decoding, encoding and the %+v printer from that one list.
//
// Decoding (Decode):
//   - a key is matched to a field exactly first, else without regard to
//     ASCII letter case; unknown keys are ignored;
//   - a missing key leaves its field as it was; null leaves text, numbers,
//     flags and records as they were and empties lists, maps and any-values;
//   - a value of the wrong JSON kind fails the whole document;
//   - an integer field takes only a whole literal within 64 bits (5.0, 1.5,
//     1e3 fail); a number field takes any number;
//   - numbers landing in any-values (Value) and maps of them are 64-bit
//     floating-point values; of duplicate keys the last one counts;
//   - documents nested deeper than 1000 levels are refused (bounded
//     recursion on any thread's stack).
// Encoding (Encode):
//   - record fields in declared order, map keys in byte order, no white space;
//   - "<", ">", "&" written as \u003c, \u003e, \u0026; U+2028/U+2029 escaped;
//     invalid UTF-8 replaced by U+FFFD;
//   - floats in the shortest form that reads back exactly, in exponent form
//     below 1e-6 and from 1e21 on; NaN and infinities are an error.
//   - an empty std::vector is written as [], an absent std::optional as null.
//
// Thread safety: all functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/tools/error.h"

namespace svc::json {

// Any JSON value. Numbers decoded into a Value are 64-bit floats.
using Value = nlohmann::json;

// One field of a record: its name (printed by %+v), its JSON key and the
// member it binds. A secret field prints as its empty value.
template <class C, class M>
struct Field {
  const char* name;
  const char* key;
  M C::*member;
  bool secret = false;
};

template <class C, class M>
constexpr Field<C, M> F(const char* name, const char* key, M C::*member) {
  return Field<C, M>{name, key, member, false};
}

// Same as F, but %+v prints the field empty (passwords).
template <class C, class M>
constexpr Field<C, M> SecretF(const char* name, const char* key, M C::*member) {
  return Field<C, M>{name, key, member, true};
}

// A record is a type with a JsonFields(const T*) found by lookup.
template <class T>
concept Record = requires(const T* p) { JsonFields(p); };

}  // namespace svc::json

#include "service/json/internal/codec.h"

namespace svc::json {

// Decodes one JSON document into out, by the rules above. Fields whose keys
// are missing keep what they held.
template <class T>
Error Decode(std::string_view text, T& out) {
  detail::Reader r(text);
  if (!detail::Dec(r, out) || !r.Finish()) return r.error;
  return Error();
}

// Appends the JSON form of v to out. On error out may hold a partial text.
template <class T>
Error EncodeTo(std::string& out, const T& v) {
  return detail::Enc(out, v);
}

// The JSON form of v.
template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  if (Error e = detail::Enc(out, v)) return e;
  return out;
}

// Appends the %v (plus=false) or %+v (plus=true) form of v: records as
// {Name:value ...} (or {value ...}), lists as [a b], maps as map[k:v] in key
// order, absent maps as map[], null as <nil>, floats in the shortest %v form.
template <class T>
void Print(std::string& out, const T& v, bool plus) {
  detail::Prn(out, v, plus);
}

// Parses text into a Value with every number made a 64-bit float.
Result<Value> Parse(std::string_view text);

// Writes text as a JSON string (quotes included) with the escapes above.
void AppendString(std::string& out, std::string_view s);
// Writes a float in the JSON form above; fails for NaN and infinities.
Error AppendFloat(std::string& out, double v);

}  // namespace svc::json

// %v / %+v of an any-value through svc::Sprintf.
namespace nlohmann {
inline void GoFormat(std::string& out, const ::svc::json::Value& v, bool plus) {
  ::svc::json::Print(out, v, plus);
}
}  // namespace nlohmann
