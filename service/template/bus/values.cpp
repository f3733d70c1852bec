// The bus records as template values: built once per message and only
// read after that.
#include <atomic>
#include <map>
#include <memory>

#include "service/template/bus/bus.h"

namespace svc::template_ {

// Recurses through arrays and objects and builds a full copy, so the result keeps no reference to
// j.
Value FromJson(const model::Any& j) {
  switch (j.type()) {
    case model::Any::value_t::null:
    case model::Any::value_t::discarded: return Value::Nil();
    case model::Any::value_t::boolean: return Value::Bool(j.get<bool>());
    // All three number kinds become a double, so integers beyond 2^53 lose precision:
    // 9007199254740993 turns into 9007199254740992.
    case model::Any::value_t::number_integer:
    case model::Any::value_t::number_unsigned:
    case model::Any::value_t::number_float: return Value::Float(j.get<double>());
    case model::Any::value_t::string: return Value::String(j.get_ref<const std::string&>());
    case model::Any::value_t::binary: return Value::Nil();
    case model::Any::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(FromJson(e));
      return Value::List(std::move(items));
    }
    case model::Any::value_t::object: {
      std::map<std::string, Value, std::less<>> m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJson(it.value()));
      return Value::Map(std::move(m));
    }
  }
  // Reached only for a type value outside the enumerators above.
  return Value::Nil();
}

namespace {

Value FromAnyMap(const model::AnyMap& m) {
  // A null pointer becomes a nil map, which stays distinct from an empty map.
  if (!m) return Value::NilMap();
  std::map<std::string, Value, std::less<>> out;
  // The end hint makes each insertion cheap when m is iterated in ascending key order; any other
  // order gives the same map, just more slowly.
  for (const auto& [k, v] : *m) out.emplace_hint(out.end(), k, FromJson(v));
  return Value::Map(std::move(out));
}

// Relaxed order is enough because the count guards no other data.
std::atomic<uint64_t> data_message_conversions{0};

}  // namespace

uint64_t DataMessageConversions() { return data_message_conversions.load(std::memory_order_relaxed); }

Value FromDataMessage(const model::DataMessage& m) {
  data_message_conversions.fetch_add(1, std::memory_order_relaxed);
  auto r = std::make_shared<RecordData>();
  r->type_name = kDataMessageType;
  r->comparable = false;  // Fields and InputMap are maps
  // The two name arrays and the pushes into values below go by position: entry 3 is Uid in all of
  // them. A new field must be added at the same place in each.
  static constexpr std::string_view kNames[] = {"ModelID", "NodeID", "Fields", "Uid", "Time", "InputMap"};
  static constexpr std::string_view kKeys[] = {"modelId", "nodeId", "fields", "uid", "time", "inputMap"};
  r->names = FieldNames::Shared(kNames);
  r->json_keys = FieldNames::Shared(kKeys);
  r->values.reserve(6);
  r->values.push_back(Value::String(m.ModelID));
  r->values.push_back(Value::String(m.NodeID));
  r->values.push_back(FromAnyMap(m.Fields));
  r->values.push_back(Value::String(m.Uid));
  r->values.push_back(Value::Int64(m.Time));
  r->values.push_back(FromAnyMap(m.InputMap));
  return Value::Record(std::move(r));
}

Value FromRealTimeData(const model::RealTimeData& d) {
  auto r = std::make_shared<RecordData>();
  r->type_name = kRealTimeDataType;
  r->comparable = false;  // Value may hold a map or a list
  // Again matched by position with kKeys and the four pushes below.
  static constexpr std::string_view kNames[] = {"TagId", "Uid", "Time", "Value"};
  static constexpr std::string_view kKeys[] = {"tagId", "uid", "time", "value"};
  r->names = FieldNames::Shared(kNames);
  r->json_keys = FieldNames::Shared(kKeys);
  r->values.reserve(4);
  r->values.push_back(Value::String(d.TagId));
  r->values.push_back(Value::String(d.Uid));
  r->values.push_back(Value::Int64(d.Time));
  r->values.push_back(FromJson(d.Value));
  return Value::Record(std::move(r));
}

Value FromReadings(const std::vector<model::RealTimeData>& list, bool nil_list) {
  // With nil_list set the readings in list are ignored; an empty list without it becomes an empty,
  // non-nil list.
  if (nil_list) return Value::NilList(kRealTimeDataType);
  std::vector<Value> items;
  items.reserve(list.size());
  for (const auto& d : list) items.push_back(FromRealTimeData(d));
  return Value::List(std::move(items), kRealTimeDataType);
}

}  // namespace svc::template_
