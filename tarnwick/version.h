#pragma once

namespace tarnwick {

inline constexpr const char* VERSION = "1.0.7-beta1";
// The service's display name, used as the serviceName log field.
inline constexpr const char* kServiceName = "MQTT客户端";

}  // namespace tarnwick
