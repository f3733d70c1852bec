// Start-up operations and closes of the platform's stores. Every store is
// off unless its enable setting is on; each has its own header under
// service/db/ (InfluxDB, MongoDB, Redis, SQL, TDengine).
#pragma once

#include "service/db/influx/influx.h"
#include "service/db/mongo/mongo.h"
#include "service/db/redis/redis.h"
#include "service/db/sql/sql.h"
#include "service/db/taos/v2/taos.h"
