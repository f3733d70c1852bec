/*
 * Defines the one process-wide map of connected clients by record ID.
 */
#include "tarnwick/global/global.h"

namespace tarnwick::global {

std::unordered_map<std::string, MqttClientData> MqttClientMap;

}  // namespace tarnwick::global
