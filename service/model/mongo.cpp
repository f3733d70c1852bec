/*
 * Converts single document values into C++ fields and looks up keys for DecRecord in mongo.h. The
 * Dec overloads signal a wrong kind by returning false, without a message; DecRecord adds the text
 * that names the field.
 */
#include "service/model/mongo.h"

#include <strings.h>

#include <cmath>

namespace svc::model::bsonrec {

namespace {

// A value of exactly the field's kind; null empties the field.
template <class T>
bool Exact(const bson::Value& v, T& out) {
  if (v.Is<bson::Null>()) {
    out = T{};
    return true;
  }
  if (!v.Is<T>()) return false;
  out = v.As<T>();
  return true;
}

}  // namespace

bool Dec(const bson::Value& v, std::string& out) { return Exact(v, out); }

bool Dec(const bson::Value& v, bool& out) { return Exact(v, out); }

bool Dec(const bson::Value& v, int64_t& out) {
  if (v.Is<bson::Null>()) {
    out = 0;
  } else if (v.Is<int32_t>()) {
    out = v.As<int32_t>();
  } else if (v.Is<int64_t>()) {
    out = v.As<int64_t>();
  } else if (v.Is<double>()) {
    // 3.0 is read as 3, while 3.5 is refused. NaN fails the first test because it equals nothing,
    // and 2^63 fails the second, being one more than the largest int64_t.
    double d = v.As<double>();
    // Only whole numbers in range: a fraction would be lost silently.
    if (d != std::trunc(d) || !(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return false;
    out = static_cast<int64_t>(d);
  } else {
    return false;
  }
  return true;
}

bool Dec(const bson::Value& v, double& out) {
  if (v.Is<bson::Null>()) {
    out = 0;
  } else if (v.Is<double>()) {
    out = v.As<double>();
  } else if (v.Is<int32_t>()) {
    out = v.As<int32_t>();
  } else if (v.Is<int64_t>()) {
    // Above 2^53 the result may be rounded: 9007199254740993 becomes 9007199254740992.
    out = static_cast<double>(v.As<int64_t>());
  } else {
    return false;
  }
  return true;
}

bool Dec(const bson::Value& v, bson::ObjectID& out) { return Exact(v, out); }

bool Dec(const bson::Value& v, bson::Value& out) {
  out = v;
  return true;
}

bool Dec(const bson::Value& v, bson::M& out) { return Exact(v, out); }

bool Dec(const bson::Value& v, bson::A& out) { return Exact(v, out); }

const bson::Value* Find(const bson::M& m, const char* key) {
  auto it = m.find(key);
  if (it != m.end()) return &it->second;
  // Reached only when the exact key is absent, so an exact match wins over other spellings. The
  // returned pointer points into m.
  for (const auto& [k, v] : m) {
    if (strcasecmp(k.c_str(), key) == 0) return &v;
  }
  return nullptr;
}

}  // namespace svc::model::bsonrec
