// NewClient from the settings: built where the settings store's library is.
#include "service/api/client.h"
#include "service/config/config.h"

namespace svc::api {

std::shared_ptr<Client> NewClient() {
  ClientOptions o;
  o.proxy = traefik::Current();
  o.direct.core = config::GetString("api.core");
  o.direct.gateway = config::GetString("api.gateway");
  o.direct.event = config::GetString("api.event");
  o.direct.warning = config::GetString("api.warning");
  o.direct.driver = config::GetString("api.driver");
  return NewClient(std::move(o));
}

}  // namespace svc::api
