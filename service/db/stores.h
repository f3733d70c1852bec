// Start-up operations and closes of the platform's stores. Every store is
// off unless its enable setting is on. InfluxDB, Redis and SQL have their
// own headers under service/db/. The stores declared here are not part of
// this build yet: one whose enable setting is on ends the start-up with a
// fatal line instead of pretending to be connected.
#pragma once

#include "service/db/influx/influx.h"
#include "service/db/redis/redis.h"
#include "service/db/sql/sql.h"
#include "service/tools/error.h"

namespace svc::db {

namespace taos {
void Init();
void InitRest();
svc::Error Close();
}  // namespace taos
namespace mongo {
void Init();
void Close();
}  // namespace mongo

}  // namespace svc::db
