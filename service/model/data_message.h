// The real-time data records of the platform bus.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/json/json.h"

namespace svc::model {

// Any JSON value. Numbers decoded into an Any are always stored as doubles
// (number_float), the way untyped JSON numbers are read everywhere here.
using Any = nlohmann::json;
// A JSON object of any values; nullopt is an absent map (encoded as null).
using AnyMap = std::optional<std::map<std::string, Any>>;

// One real-time data message of one node.
struct DataMessage {
  std::string ModelID;   // modelId
  std::string NodeID;    // nodeId
  AnyMap Fields;         // fields: tag id -> value
  std::string Uid;       // uid
  int64_t Time = 0;      // time: ms since the Unix epoch; <= 0 is "not given"
  AnyMap InputMap;       // inputMap
};

// One reading of one data point.
struct RealTimeData {
  std::string TagId;     // tagId
  std::string Uid;       // uid
  int64_t Time = 0;      // time
  Any Value;             // value
};

// JSON keys and %+v names of the records above.
inline auto JsonFields(const DataMessage*) {
  using T = DataMessage;
  using json::F;
  return std::make_tuple(F("ModelID", "modelId", &T::ModelID), F("NodeID", "nodeId", &T::NodeID),
                         F("Fields", "fields", &T::Fields), F("Uid", "uid", &T::Uid), F("Time", "time", &T::Time),
                         F("InputMap", "inputMap", &T::InputMap));
}

inline auto JsonFields(const RealTimeData*) {
  using T = RealTimeData;
  using json::F;
  return std::make_tuple(F("TagId", "tagId", &T::TagId), F("Uid", "uid", &T::Uid), F("Time", "time", &T::Time),
                         F("Value", "value", &T::Value));
}

// %v / %+v of every record of this namespace through svc::Sprintf.
template <json::Record T>
void GoFormat(std::string& out, const T& v, bool plus) {
  json::Print(out, v, plus);
}

}  // namespace svc::model
