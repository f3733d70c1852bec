#include "tarnwick/components.h"

#include "service/db/stores.h"
#include "service/logic/cache.h"

namespace tarnwick {

svc::app::Components ComponentsOfThisProgram() {
  svc::app::Components c;
  c.influx = svc::db::influx::Init;
  c.taos = svc::db::taos::Init;
  c.taosRest = svc::db::taos::InitRest;
  c.mongo = svc::db::mongo::Init;
  c.redis = svc::db::redis::Init;
  c.sql = svc::db::sql::Init;
  c.cache = svc::logic::Init;

  c.closeInflux = svc::db::influx::Close;
  c.closeMongo = svc::db::mongo::Close;
  c.closeRedis = svc::db::redis::Close;
  c.closeSql = svc::db::sql::Close;
  c.closeTaos = svc::db::taos::Close;
  return c;
}

}  // namespace tarnwick
