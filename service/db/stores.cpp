#include "service/db/stores.h"

#include "service/config/config.h"
#include "service/logger/logger.h"

namespace svc::db {

namespace {
void RefuseIfEnabled(const char* key, const char* store) {
  if (svc::config::GetBool(key)) {
    svc::logger::Fatalf("%s is enabled (%s), but this build has no %s connection", store, key, store);
  }
}
}  // namespace

namespace taos {
void Init() { RefuseIfEnabled("taos.enable", "TDengine"); }
// The REST store opens no connection; there is nothing to record until
// its client exists.
void InitRest() {}
svc::Error Close() { return {}; }
}  // namespace taos

namespace mongo {
void Init() { RefuseIfEnabled("mongo.enable", "MongoDB"); }
void Close() {}
}  // namespace mongo

}  // namespace svc::db
