/*
 * Ends the process at start-up when mongo.enable is on, because this build has no MongoDB
 * connection; Close therefore has nothing to release.
 */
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

namespace mongo {
void Init() { RefuseIfEnabled("mongo.enable", "MongoDB"); }
void Close() {}
}  // namespace mongo

}  // namespace svc::db
