/*
 * Fills the frame's table of start-up and close hooks with the functions of the settings,
 * database, broker, cache and authentication parts. Nothing is started here: the table only stores
 * callables.
 */
#include "tarnwick/components.h"

#include "service/db/stores.h"
#include "service/logic/cache.h"
#include "service/middleware/auth.h"
#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/mq/srv/srv.h"
#include "service/traefik/traefik.h"

namespace tarnwick {

svc::app::Components ComponentsOfThisProgram() {
  svc::app::Components c;
  c.traefik = svc::traefik::Init;
  c.influx = svc::db::influx::Init;
  c.taos = svc::db::taos::Init;
  c.mongo = svc::db::mongo::Init;
  c.redis = svc::db::redis::Init;
  c.sql = svc::db::sql::Init;
  // The lambda passes no arguments and drops whatever the call returns, which gives the hook a
  // plain signature.
  c.mqtt = [] { svc::mq::mqtt::Init(); };
  c.rabbit = [] { svc::mq::rabbit::Init(); };
  c.mqApi = [] { svc::mq::rabbit::InitApi(); };
  c.cache = svc::logic::Init;
  // The shared DataAction is assigned when this hook runs, not while the table is built.
  c.dataAction = [](const std::string& action) { svc::mq::srv::DataAction = action; };
  c.authFilter = svc::middleware::AuthFilter;
  c.closeInflux = svc::db::influx::Close;
  c.closeMongo = svc::db::mongo::Close;
  c.closeRedis = svc::db::redis::Close;
  c.closeSql = svc::db::sql::Close;
  c.closeMqtt = svc::mq::mqtt::Close;
  c.closeRabbit = svc::mq::rabbit::Close;
  c.closeTaos = svc::db::taos::Close;
  return c;
}

}  // namespace tarnwick
