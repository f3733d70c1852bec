// Test input for template cases: the data records decoded from the JSON of
// a case row by the record decoding rules (keys matched exactly or without
// regard to case, a value of the wrong JSON kind fails, integers must be
// integers), and the case rows themselves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/model/data_message.h"

namespace tw_test {

struct Case {
  std::string id;
  std::string mode;      // "realData" or "interval"
  std::string tmpl;
  std::string data;      // JSON text of the input
  std::string name = "gw";
  bool error = false;
  std::string expect;
};

// Rows of a .jsonl case file; rows without a template are skipped. A row
// without data uses the fixture of its mode.
std::vector<Case> LoadCases(const std::string& file);

std::optional<svc::model::DataMessage> DecodeMessage(const std::string& json);
std::optional<std::vector<svc::model::RealTimeData>> DecodeReadings(const std::string& json);

}  // namespace tw_test
