// Start-up operations and closes of the platform's stores. Every store is
// off unless its enable setting is on. InfluxDB, Redis, SQL and TDengine
// have their own headers under service/db/. MongoDB is not part of this
// build yet: enabling it ends the start-up with a fatal line instead of
// pretending to be connected.
#pragma once

#include "service/db/influx/influx.h"
#include "service/db/redis/redis.h"
#include "service/db/sql/sql.h"
#include "service/db/taos/v2/taos.h"
#include "service/tools/error.h"

namespace svc::db {

namespace mongo {
void Init();
void Close();
}  // namespace mongo

}  // namespace svc::db
