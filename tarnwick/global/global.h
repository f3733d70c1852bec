// The process-wide registry of connected outside clients.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "service/mqtt/client.h"

namespace tarnwick::global {

// One registry entry: the connected outside client of one gateway record.
struct MqttClientData {
  std::shared_ptr<svc::mqtt::Client> Client;
};

// Gateway record ID -> its connected client. Guarded by the controller's
// lock; reload closes every client and starts an empty map.
extern std::unordered_map<std::string, MqttClientData> MqttClientMap;

}  // namespace tarnwick::global
