// MongoDB: a pooled client over the C driver, the aggregation helper the
// caches use, and the process-wide handles opened at start-up when
// mongo.enable is on.
// The handles' short names (`Client`, `Database`, `DB`) are the ones every
// service of the platform uses; they are always written with their
// namespace (mongo::Client).
//
// Thread safety: a Connection may be used by any number of threads; each
// call takes a client of the driver's pool for its duration. Disconnect
// must not race calls still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/bson/bson.h"
#include "service/tools/error.h"

typedef struct _mongoc_client_pool_t mongoc_client_pool_t;

namespace svc::db::mongo {

struct Options {
  int64_t pool_size = 10;
  std::chrono::milliseconds connect_timeout{30000};           // also the server selection time-out
  std::chrono::milliseconds heartbeat{30000};                 // server monitoring interval
  std::chrono::milliseconds max_idle{30000};                  // idle connections are closed after this
};

class Connection {
 public:
  // Parses the connection string and creates the pool; contacts no server.
  static Result<std::shared_ptr<Connection>> New(const std::string& uri, const Options& opts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs {ping: 1} on the primary.
  Error Ping();
  // Runs a command on a database; a reply with ok 0 is an Error holding
  // the server's message.
  Result<bson::M> Command(const std::string& db, const bson::D& command);
  // Runs an aggregation with allowDiskUse and a server-side time limit
  // (maxTimeMS; zero: none) and reads the whole cursor.
  Result<std::vector<bson::M>> Aggregate(const std::string& db, const std::string& collection, const bson::A& pipeline,
                                         std::chrono::milliseconds max_time, bool allow_disk_use = true);
  Error Disconnect();

 private:
  explicit Connection(mongoc_client_pool_t* pool) : pool_(pool) {}
  mongoc_client_pool_t* pool_;
};

// A database on a connection.
struct DatabaseHandle {
  std::shared_ptr<Connection> client;
  std::string name;
  Result<std::vector<bson::M>> Aggregate(const std::string& collection, const bson::A& pipeline,
                                         std::chrono::milliseconds max_time) const {
    if (!client) return Error("mongo: not connected");
    return client->Aggregate(name, collection, pipeline, max_time, true);
  }
};

// Process-wide handles, written by Init and only read afterwards.
extern std::shared_ptr<Connection> Client;
extern DatabaseHandle Database;
extern std::string DB;

void Init();
void Close();

}  // namespace svc::db::mongo
