// Init reads the settings store; it is built only where the store is.
#include "service/config/config.h"
#include "service/traefik/traefik.h"

namespace svc::traefik {

void Init() {
  Host = config::GetString("traefik.host");
  Port = config::GetInt("traefik.port");
  Enable = config::GetBool("traefik.enable");
  Proto = config::GetString("traefik.schema");
  AppKey = config::GetString("traefik.appKey");
  AppSecret = config::GetString("traefik.appSecret");
}

}  // namespace svc::traefik
