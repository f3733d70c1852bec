// Flattening of a parsed tree of nested objects into dotted keys, shared by
// the json and hcl readers.
#pragma once

#include <nlohmann/json.hpp>

#include "service/config/config.h"

namespace svc::config::internal {

// Nested objects become dotted keys, arrays list values, null values are
// left out. The top level must be an object.
Result<Values> FlattenJson(const nlohmann::json& tree);

}  // namespace svc::config::internal
