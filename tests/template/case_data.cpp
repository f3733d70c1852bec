/*
 * Reads template test cases and turns JSON text into the model types the templates are run on. The
 * decoders share one convention: a missing or null field keeps its default, while a field of the
 * wrong type rejects the whole message. LoadCases stands apart from them, since it throws on
 * malformed input where they return nullopt.
 */
#include "case_data.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tw_test {
namespace {

using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An exact key wins over one that differs only in case. The pointer refers into o and is valid
// only while o lives unchanged.
const json* Find(const json& o, const std::string& key) {
  if (auto it = o.find(key); it != o.end()) return &*it;
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& k = it.key();
    // Sizes are compared first because std::equal would otherwise read past the end of a shorter
    // key.
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &it.value();
    }
  }
  return nullptr;
}

bool GetString(const json& o, const std::string& key, std::string& out) {
  const json* v = Find(o, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool GetInt(const json& o, const std::string& key, int64_t& out) {
  const json* v = Find(o, key);
  if (v == nullptr || v->is_null()) return true;
  // 5 passes, but 5.0 and "5" are refused.
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

// Untyped numbers become float64.
json Untyped(const json& j) {
  // Integers turn into doubles at every depth, so those beyond 2^53 may lose their last digits.
  if (j.is_number()) return j.get<double>();
  if (j.is_array()) {
    json a = json::array();
    for (const auto& e : j) a.push_back(Untyped(e));
    return a;
  }
  if (j.is_object()) {
    json o = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = Untyped(it.value());
    return o;
  }
  return j;
}

bool GetMap(const json& o, const std::string& key, svc::model::AnyMap& out) {
  const json* v = Find(o, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  std::map<std::string, svc::model::Any> m;
  for (auto it = v->begin(); it != v->end(); ++it) m[it.key()] = Untyped(it.value());
  out = std::move(m);
  return true;
}

std::optional<svc::model::RealTimeData> DecodeReading(const json& j) {
  svc::model::RealTimeData d;
  if (!j.is_object()) return std::nullopt;
  if (!GetString(j, "tagId", d.TagId) || !GetString(j, "uid", d.Uid) || !GetInt(j, "time", d.Time)) {
    return std::nullopt;
  }
  if (const json* v = Find(j, "value")) d.Value = Untyped(*v);
  return d;
}

}  // namespace

std::optional<svc::model::DataMessage> DecodeMessage(const std::string& text) {
  // With exceptions switched off, bad JSON yields a discarded value instead of a throw.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  svc::model::DataMessage m;
  if (!GetString(j, "modelId", m.ModelID) || !GetString(j, "nodeId", m.NodeID) || !GetString(j, "uid", m.Uid) ||
      !GetInt(j, "time", m.Time) || !GetMap(j, "fields", m.Fields) || !GetMap(j, "inputMap", m.InputMap)) {
    return std::nullopt;
  }
  return m;
}

std::optional<std::vector<svc::model::RealTimeData>> DecodeReadings(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  std::vector<svc::model::RealTimeData> out;
  // A JSON null counts as an empty list, not as an error.
  if (j.is_null()) return out;
  if (!j.is_array()) return std::nullopt;
  for (const auto& e : j) {
    auto d = DecodeReading(e);
    // One bad element rejects the whole list.
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

std::vector<Case> LoadCases(const std::string& file) {
  // Keeps the trailing slash; without a slash, npos + 1 wraps to 0 and dir is empty, meaning the
  // current folder.
  std::string dir = file.substr(0, file.rfind('/') + 1);
  std::vector<Case> out;
  std::istringstream in(ReadFile(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line);
    if (!j.contains("template") || j["template"].is_null()) continue;
    Case c;
    c.id = j["id"].get<std::string>();
    c.mode = j["mode"].get<std::string>();
    c.tmpl = j["template"].get<std::string>();
    // Cases without their own data share the fixture for their mode, found beside the case file.
    c.data = j.contains("data") ? j["data"].get<std::string>() : ReadFile(dir + "fixture_" + c.mode + ".json");
    if (j.contains("name") && !j["name"].is_null()) c.name = j["name"].get<std::string>();
    c.error = j["error"].get<bool>();
    // A case that must fail needs no "expect" entry.
    if (!c.error) c.expect = j["expect"].get<std::string>();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tw_test
