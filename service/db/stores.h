// Start-up operations and closes of the platform's stores. Every store is
// off unless its enable setting is on.
//
// The store connections are not part of this build yet: a store whose
// enable setting is on ends the start-up with a fatal line instead of
// pretending to be connected.
#pragma once

#include "service/tools/error.h"

namespace svc::db {

namespace influx {
void Init();
void Close();
}  // namespace influx
namespace taos {
void Init();
void InitRest();
svc::Error Close();
}  // namespace taos
namespace mongo {
void Init();
void Close();
}  // namespace mongo
namespace redis {
void Init();
void Close();
}  // namespace redis
namespace sql {
void Init();
void Close();
}  // namespace sql

}  // namespace svc::db
