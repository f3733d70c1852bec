#include "service/logic/cache.h"

#include "service/config/config.h"
#include "service/logger/logger.h"

namespace svc::logic {

void Init() {
  bool wanted = svc::config::GetBool("cache.enable") && svc::config::GetBool("mqtt.enable") &&
                svc::config::GetBool("redis.enable");
  if (wanted) {
    // The key-value store has no connection in this build, so the start-up
    // has already ended at the store; keep the rule explicit all the same.
    svc::logger::Fatal("the platform data caches need the key-value store, which this build does not have");
  }
}

}  // namespace svc::logic
