// Readers of the tree formats (json, yaml, toml): each document is turned
// into a tree of nested objects and flattened into dotted keys.
#include <charconv>
#include <cmath>
#include <sstream>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "service/config/internal/formats.h"
#include "service/config/internal/json_tree.h"

namespace svc::config::internal {
namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 100;

const Error kTooDeep("nesting deeper than 100 levels");

// Text of one list element: strings as they are, other values in JSON form.
std::string ElementText(const nlohmann::json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (e.is_null()) return "";
  return e.dump();
}

Error Flatten(const nlohmann::json& obj, const std::string& prefix, int depth, Values& out) {
  if (depth > kMaxDepth) return kTooDeep;
  for (const auto& [name, v] : obj.items()) {
    std::string key = JoinKey(prefix, name);
    if (v.is_object()) {
      if (Error e = Flatten(v, key, depth + 1, out)) return e;
    } else if (v.is_array()) {
      std::vector<std::string> items;
      items.reserve(v.size());
      for (const auto& e : v) items.push_back(ElementText(e));
      PutList(out, key, std::move(items));
    } else if (v.is_string()) {
      PutText(out, key, v.get<std::string>());
    } else if (!v.is_null()) {
      PutText(out, key, v.dump());
    }
  }
  return {};
}

// ---- yaml ----

Result<nlohmann::json> YamlToTree(const YAML::Node& n, int depth) {
  if (depth > kMaxDepth) return kTooDeep;
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& kv : n) {
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        auto v = YamlToTree(kv.second, depth + 1);
        if (!v) return v.error();
        obj[key] = std::move(*v);
      }
      return obj;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& e : n) {
        auto v = YamlToTree(e, depth + 1);
        if (!v) return v.error();
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case YAML::NodeType::Scalar:
      // Scalars keep the text they were written with: 9000 stays "9000".
      return nlohmann::json(n.Scalar());
    default:
      return nlohmann::json(nullptr);
  }
}

// ---- toml ----

std::string TomlFloatText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

Result<nlohmann::json> TomlToTree(const toml::node& n, int depth) {
  if (depth > kMaxDepth) return kTooDeep;
  if (const auto* t = n.as_table()) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : *t) {
      auto sub = TomlToTree(v, depth + 1);
      if (!sub) return sub.error();
      obj[std::string(k.str())] = std::move(*sub);
    }
    return obj;
  }
  if (const auto* a = n.as_array()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& e : *a) {
      auto sub = TomlToTree(e, depth + 1);
      if (!sub) return sub.error();
      arr.push_back(std::move(*sub));
    }
    return arr;
  }
  if (const auto* s = n.as_string()) return nlohmann::json(s->get());
  if (const auto* i = n.as_integer()) return nlohmann::json(i->get());
  if (const auto* b = n.as_boolean()) return nlohmann::json(b->get());
  if (const auto* f = n.as_floating_point()) {
    // Kept as text so whole floats print as written by the shortest form
    // ("9000" for 9000.0) and the integer lookup reads them.
    return nlohmann::json(TomlFloatText(f->get()));
  }
  // Dates and times in their TOML form.
  std::ostringstream os;
  n.visit([&os](const auto& v) { os << v; });
  return nlohmann::json(os.str());
}

}  // namespace

Result<Values> FlattenJson(const nlohmann::json& tree) {
  if (!tree.is_object()) return Error("the top level is not an object");
  Values out;
  if (Error e = Flatten(tree, "", 0, out)) return e;
  return out;
}

Result<Values> ParseJson(std::string_view text) {
  nlohmann::json tree;
  try {
    tree = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the text it last read; that may be part of a secret.
    std::string what = e.what();
    if (size_t at = what.find("; last read:"); at != std::string::npos) what.resize(at);
    return Error(what);
  }
  return FlattenJson(tree);
}

Result<Values> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  if (root.IsNull()) return Values{};
  if (!root.IsMap()) return Error("the top level is not a mapping");
  auto tree = YamlToTree(root, 0);
  if (!tree) return tree.error();
  return FlattenJson(*tree);
}

Result<Values> ParseToml(std::string_view text) {
#if TOML_EXCEPTIONS
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Error(std::string(e.description()) + " (line " + std::to_string(at.line) + ", column " +
                 std::to_string(at.column) + ")");
  }
#else
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const auto& e = parsed.error();
    const auto& at = e.source().begin;
    return Error(std::string(e.description()) + " (line " + std::to_string(at.line) + ", column " +
                 std::to_string(at.column) + ")");
  }
  toml::table table = std::move(parsed).table();
#endif
  auto tree = TomlToTree(table, 0);
  if (!tree) return tree.error();
  return FlattenJson(*tree);
}

}  // namespace svc::config::internal
