// The document model of the document store, as the service sees it:
// unordered documents (M), ordered documents (D), arrays (A), object
// identifiers and the scalar kinds, with decoding from and encoding to
// BSON bytes (through libbson) and a JSON encoder that writes an object
// identifier as its 24 lower-case hexadecimal digits.
//
// Thread safety: values are plain data; the functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/tools/error.h"

namespace svc::bson {

// The store's 12-byte object identifier.
struct ObjectID {
  std::array<uint8_t, 12> bytes{};
  std::string Hex() const;
  // 24 hexadecimal digits (either case); none for anything else.
  static std::optional<ObjectID> FromHex(std::string_view hex);
  friend bool operator==(const ObjectID&, const ObjectID&) = default;
};

// Milliseconds since the Unix epoch.
struct DateTime {
  int64_t ms = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

struct Value;
using M = std::map<std::string, Value>;                // unordered document
using D = std::vector<std::pair<std::string, Value>>;  // ordered document
using A = std::vector<Value>;

struct Value {
  using Kind = std::variant<Null, bool, int32_t, int64_t, double, std::string, ObjectID, DateTime, M, D, A>;
  Kind v;

  Value() = default;
  template <class T>
    requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::decay_t<T>, Value>)
  Value(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit by design
  Value(const char* s) : v(std::string(s)) {}  // NOLINT: implicit by design

  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  T& As() {
    return std::get<T>(v);
  }
  template <class T>
  const T& As() const {
    return std::get<T>(v);
  }
  friend bool operator==(const Value&, const Value&) = default;
};

// Decodes one BSON document; nested documents become M (the unordered
// form) unless ordered is true, when every document becomes D.
Result<M> Decode(const uint8_t* data, size_t len);
Result<D> DecodeOrdered(const uint8_t* data, size_t len);
// Encodes a document (M in key order, D in its order) as BSON bytes.
std::vector<uint8_t> Encode(const M& doc);
std::vector<uint8_t> Encode(const D& doc);

// JSON text: M with keys in byte order, D in its order, object identifiers
// as hexadecimal text, date-times as RFC 3339 UTC text with milliseconds.
Result<std::string> ToJSON(const Value& v);

}  // namespace svc::bson
