// The platform data caches: they exist only when the platform MQTT
// connection, the key-value store and caching are all enabled.
#pragma once

namespace svc::logic {

// Sets the caches up as the settings allow.
void Init();

}  // namespace svc::logic
