/*
 * Converts between BSON bytes and the Value variant, and writes values as JSON. Decoding validates
 * the bytes through libbson, then ReadDoc, ReadArray and ReadValue call each other down the tree;
 * the Doc template parameter travels along, so nested documents take the same form as the
 * outermost. Encoding mirrors this with Append and AppendDoc, and the JSON side with WriteJSON and
 * WriteDoc. The readers and the JSON writers stop at the first error, and the partial result is
 * dropped.
 */
#include "service/bson/bson.h"

#include <bson/bson.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "service/json/json.h"
#include "service/tools/strconv.h"

namespace svc::bson {

namespace {

// Bounds the decoder's recursion and thus its stack use. A field of the outermost document has
// depth 0 and a field of a document inside it depth 1; values at depth 201 are refused.
constexpr int kMaxDepth = 200;

template <class Doc>
bool ReadDoc(bson_iter_t* it, Doc& out, int depth, std::string& err);

template <class Doc>
bool ReadArray(bson_iter_t* it, A& out, int depth, std::string& err);

template <class Doc>
bool ReadValue(bson_iter_t* it, Value& out, int depth, std::string& err) {
  if (depth > kMaxDepth) {
    err = "bson: documents nested too deeply";
    return false;
  }
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      out = bson_iter_double(it);
      return true;
    case BSON_TYPE_UTF8: {
      uint32_t n = 0;
      const char* s = bson_iter_utf8(it, &n);
      // The length from libbson is used because a BSON string may contain zero bytes, at which a
      // plain C string would end.
      out = std::string(s, n);
      return true;
    }
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      // A failed recurse leaves the switch for the malformed-document error at the end.
      if (!bson_iter_recurse(it, &child)) break;
      Doc d;
      if (!ReadDoc(&child, d, depth + 1, err)) return false;
      out = std::move(d);
      return true;
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) break;
      A a;
      if (!ReadArray<Doc>(&child, a, depth + 1, err)) return false;
      out = std::move(a);
      return true;
    }
    case BSON_TYPE_OID: {
      ObjectID id;
      std::memcpy(id.bytes.data(), bson_iter_oid(it)->bytes, 12);
      out = id;
      return true;
    }
    case BSON_TYPE_BOOL:
      out = bson_iter_bool(it);
      return true;
    case BSON_TYPE_DATE_TIME:
      out = DateTime{bson_iter_date_time(it)};
      return true;
    case BSON_TYPE_NULL:
    // The deprecated undefined kind becomes Null, so encoding the value again writes a BSON null.
    case BSON_TYPE_UNDEFINED:
      out = Null{};
      return true;
    case BSON_TYPE_INT32:
      // The integer widths stay apart in the variant, so an int32 is encoded as an int32 again.
      out = bson_iter_int32(it);
      return true;
    case BSON_TYPE_INT64:
      out = bson_iter_int64(it);
      return true;
    default:
      err = std::string("bson: unsupported value kind at key \"") + bson_iter_key(it) + "\"";
      return false;
  }
  err = "bson: malformed document";
  return false;
}

template <class Doc>
bool ReadArray(bson_iter_t* it, A& out, int depth, std::string& err) {
  // The element keys ("0", "1" and so on) are ignored; the stored order alone gives the positions.
  while (bson_iter_next(it)) {
    Value v;
    if (!ReadValue<Doc>(it, v, depth, err)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

// The overloads settle repeated keys: in an M the last value wins, while a D keeps every pair in
// its stored order.
void Put(M& d, std::string k, Value v) { d[std::move(k)] = std::move(v); }
void Put(D& d, std::string k, Value v) { d.emplace_back(std::move(k), std::move(v)); }

template <class Doc>
bool ReadDoc(bson_iter_t* it, Doc& out, int depth, std::string& err) {
  while (bson_iter_next(it)) {
    Value v;
    if (!ReadValue<Doc>(it, v, depth, err)) return false;
    Put(out, bson_iter_key(it), std::move(v));
  }
  return true;
}

template <class Doc>
Result<Doc> DecodeAs(const uint8_t* data, size_t len) {
  bson_t b;
  if (!bson_init_static(&b, data, len)) return Error("bson: malformed document");
  size_t bad = 0;
  // Checked up front because the readers take a false from bson_iter_next as the end of the
  // document and could not tell damage from it.
  if (!bson_validate(&b, BSON_VALIDATE_NONE, &bad)) return Error("bson: malformed document");
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return Error("bson: malformed document");
  Doc out;
  std::string err;
  if (!ReadDoc(&it, out, 0, err)) return Error(err);
  return out;
}

void Append(bson_t* b, const std::string& k, const Value& v);

template <class Doc>
void AppendDoc(bson_t* b, const Doc& d) {
  for (const auto& [k, v] : d) Append(b, k, v);
}

void Append(bson_t* b, const std::string& k, const Value& v) {
  const char* key = k.c_str();
  int klen = static_cast<int>(k.size());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          bson_append_null(b, key, klen);
        } else if constexpr (std::is_same_v<T, bool>) {
          bson_append_bool(b, key, klen, x);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          bson_append_int32(b, key, klen, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          bson_append_int64(b, key, klen, x);
        } else if constexpr (std::is_same_v<T, double>) {
          bson_append_double(b, key, klen, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          bson_append_utf8(b, key, klen, x.data(), static_cast<int>(x.size()));
        } else if constexpr (std::is_same_v<T, ObjectID>) {
          bson_oid_t oid;
          std::memcpy(oid.bytes, x.bytes.data(), 12);
          bson_append_oid(b, key, klen, &oid);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          bson_append_date_time(b, key, klen, x.ms);
        } else if constexpr (std::is_same_v<T, A>) {
          bson_t child;
          // Between begin and end the child writes into the parent's buffer, so nothing may be
          // appended to the parent until the end call has settled the lengths.
          bson_append_array_begin(b, key, klen, &child);
          // BSON stores an array as a document whose keys are the decimal positions, so x[0] goes
          // under "0" and x[10] under "10".
          for (size_t i = 0; i < x.size(); ++i) Append(&child, std::to_string(i), x[i]);
          bson_append_array_end(b, &child);
        } else {
          bson_t child;
          bson_append_document_begin(b, key, klen, &child);
          AppendDoc(&child, x);
          bson_append_document_end(b, &child);
        }
      },
      v.v);
}

template <class Doc>
std::vector<uint8_t> EncodeDoc(const Doc& d) {
  bson_t b = BSON_INITIALIZER;
  AppendDoc(&b, d);
  const uint8_t* p = bson_get_data(&b);
  // The bytes belong to b, so they are copied out before bson_destroy frees them.
  std::vector<uint8_t> out(p, p + b.len);
  bson_destroy(&b);
  return out;
}

Error WriteJSON(std::string& out, const Value& v);

template <class Doc>
Error WriteDoc(std::string& out, const Doc& d) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : d) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
    if (Error e = WriteJSON(out, v)) return e;
  }
  out += '}';
  return {};
}

Error WriteJSON(std::string& out, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Error {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // Of the scalar kinds only a double can fail here, since AppendFloat returns an Error.
          return json::AppendFloat(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          json::AppendString(out, x);
        } else if constexpr (std::is_same_v<T, ObjectID>) {
          out += '"' + x.Hex() + '"';
        } else if constexpr (std::is_same_v<T, DateTime>) {
          // Rounds towards the past, so that the millisecond part stays within 0 to 999 for times
          // before 1970. For ms = -1, (-1 - 999) / 1000 gives second -1 and milli = -1 + 1000 =
          // 999, written as 1969-12-31T23:59:59.999Z; plain division would give second 0 and milli
          // -1.
          time_t secs = static_cast<time_t>(x.ms >= 0 ? x.ms / 1000 : (x.ms - 999) / 1000);
          int64_t milli = x.ms - static_cast<int64_t>(secs) * 1000;
          std::tm tm{};
          gmtime_r(&secs, &tm);
          char buf[64];
          std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(milli));
          out += buf;
        } else if constexpr (std::is_same_v<T, A>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            if (Error e = WriteJSON(out, x[i])) return e;
          }
          out += ']';
        } else {
          return WriteDoc(out, x);
        }
        return {};
      },
      v.v);
}

}  // namespace

std::string ObjectID::Hex() const {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(24);
  for (uint8_t b : bytes) {
    // High half first: 0x4f gives digits[4] and digits[15], hence "4f".
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::optional<ObjectID> ObjectID::FromHex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  ObjectID id;
  for (size_t i = 0; i < 12; ++i) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    // HexVal reports a character that is not a hex digit as a negative number; one such character
    // rejects the whole text.
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

Result<M> Decode(const uint8_t* data, size_t len) { return DecodeAs<M>(data, len); }
Result<D> DecodeOrdered(const uint8_t* data, size_t len) { return DecodeAs<D>(data, len); }
std::vector<uint8_t> Encode(const M& doc) { return EncodeDoc(doc); }
std::vector<uint8_t> Encode(const D& doc) { return EncodeDoc(doc); }

Result<std::string> ToJSON(const Value& v) {
  std::string out;
  if (Error e = WriteJSON(out, v)) return e;
  return out;
}

}  // namespace svc::bson
