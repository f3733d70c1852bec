// The real-time data records of the platform bus.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace svc::model
