#include "service/restful_api/convert.h"

#include <vector>

namespace svc::restful_api {

using bson::A;
using bson::M;
using bson::ObjectID;

namespace {

// The conversion of one entry's value shared by both document walks; true
// when the entry was an "_id" identifier that moved to "id".
bool ConvertEntry(const M& root, const std::string& k, bson::Value& v, M& doc) {
  if (v.Is<M>()) {
    v = *ConvertPrimitiveMapToID(root, k, std::move(v.As<M>()));
  } else if (v.Is<A>()) {
    v = *ConvertPrimitiveAToID(root, k, v.As<A>());
  } else if (v.Is<ObjectID>() && k == "_id") {
    ObjectID id = v.As<ObjectID>();
    doc.erase("_id");
    doc["id"] = id;
    return true;
  }
  return false;
}

std::vector<std::string> Keys(const M& doc) {
  std::vector<std::string> keys;
  keys.reserve(doc.size());
  for (const auto& [k, v] : doc) keys.push_back(k);
  return keys;
}

}  // namespace

Error ConvertKeyID(M& doc) {
  // The walk visits the keys present when it starts; entries lifted out of
  // an "_id" document are not visited again.
  for (const std::string& k : Keys(doc)) {
    auto it = doc.find(k);
    if (it == doc.end()) continue;
    if (k == "_id" && it->second.Is<M>()) {
      M inner = std::move(it->second.As<M>());
      doc.erase(it);
      for (auto& [ik, iv] : inner) doc[ik] = std::move(iv);
      continue;
    }
    ConvertEntry(doc, k, it->second, doc);
  }
  return {};
}

Result<M> ConvertPrimitiveMapToID(const M& root, const std::string& key, M doc) {
  (void)key;
  for (const std::string& k : Keys(doc)) {
    auto it = doc.find(k);
    if (it == doc.end()) continue;
    ConvertEntry(root, k, it->second, doc);
  }
  return doc;
}

Result<A> ConvertPrimitiveAToID(const M& root, const std::string& key, const A& arr) {
  A out;
  out.reserve(arr.size());
  for (const auto& v : arr) {
    if (v.Is<M>()) {
      out.push_back(*ConvertPrimitiveMapToID(root, key, v.As<M>()));
    } else if (v.Is<A>()) {
      out.push_back(*ConvertPrimitiveAToID(root, key, v.As<A>()));
    } else {
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace svc::restful_api
