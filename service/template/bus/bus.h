// The records of the platform bus as template data: what the gateway's
// templates see as the dot, and one-shot renders of them. The engine itself
// knows no bus record; this is where they become template values.
//
// Thread safety: every function may be called from many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/model/data_message.h"
#include "service/template/template.h"
#include "service/template/value.h"
#include "service/tools/error.h"

namespace svc::template_ {

// The Go type names the records have in templates (`typeOf .`).
inline constexpr std::string_view kDataMessageType = "main.DataMessage";
inline constexpr std::string_view kRealTimeDataType = "main.RealTimeData";

// A JSON value as encoding/json decodes it into an interface{}: null -> nil,
// numbers -> float64, arrays -> []interface{}, objects -> map[string]interface{}.
Value FromJson(const model::Any& j);
// The message record main.DataMessage {ModelID NodeID Fields Uid Time InputMap}.
Value FromDataMessage(const model::DataMessage& m);
// How many times FromDataMessage ran in this process: shows how often
// messages are converted (a message shared by many templates once).
uint64_t DataMessageConversions();
// One main.RealTimeData {TagId Uid Time Value}.
Value FromRealTimeData(const model::RealTimeData& r);
// A []main.RealTimeData (nil when `nil_list`).
Value FromReadings(const std::vector<model::RealTimeData>& list, bool nil_list = false);

// Renders a batch of readings (the dot is the list) with a template parsed
// from `templateText` under `templateName`, with the function library.
Result<std::string> Template(std::string_view templateName, std::string_view templateText,
                             const std::vector<model::RealTimeData>& data);

// Renders one data message (the dot is the message record).
Result<std::string> TemplateRealData(std::string_view templateName, std::string_view templateText,
                                     const model::DataMessage& data);

}  // namespace svc::template_
