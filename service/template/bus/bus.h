// The records of the platform bus as template data: what the gateway's
// templates see as the dot.
//
// Thread safety: the functions keep no state and may be called from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/model/data_message.h"
#include "service/template/template.h"
#include "service/tools/error.h"

namespace svc::template_ {

// Renders a batch of readings (the dot is the list) with a template parsed
// from `templateText` under `templateName`, with the function library.
Result<std::string> Template(std::string_view templateName, std::string_view templateText,
                             const std::vector<model::RealTimeData>& data);

// Renders one data message (the dot is the message record).
Result<std::string> TemplateRealData(std::string_view templateName, std::string_view templateText,
                                     const model::DataMessage& data);

}  // namespace svc::template_
