#include "service/db/mongo/mongo.h"

#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "service/config/config.h"
#include "service/logger/logger.h"

namespace svc::db::mongo {

std::shared_ptr<Connection> Client;
DatabaseHandle Database;
std::string DB;

namespace {

// A client of the pool for one call.
class Lease {
 public:
  explicit Lease(mongoc_client_pool_t* p) : pool_(p), c_(mongoc_client_pool_pop(p)) {}
  ~Lease() { mongoc_client_pool_push(pool_, c_); }
  mongoc_client_t* get() const { return c_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* c_;
};

// The driver initialises itself when the process loads it and maps a
// shared-memory segment named after the process id for its counters (read
// only by outside monitoring tools). The name is removed only by
// mongoc_cleanup, so every process that ends otherwise leaves one behind,
// and a later process with the same id then cannot make its own and prints
// a warning on standard error before main. Removing the name at once keeps
// the mapping and leaves nothing behind.
[[maybe_unused]] const bool kCounterNameRemoved = [] {
  shm_unlink(("/mongoc-" + std::to_string(::getpid())).c_str());
  return true;
}();

// A read-only view of our encoded bytes as a bson_t.
struct Doc {
  std::vector<uint8_t> bytes;
  bson_t b;
  explicit Doc(std::vector<uint8_t> v) : bytes(std::move(v)) { bson_init_static(&b, bytes.data(), bytes.size()); }
};

Result<bson::M> FromBson(const bson_t* b) { return bson::Decode(bson_get_data(b), b->len); }

}  // namespace

Result<std::shared_ptr<Connection>> Connection::New(const std::string& uri_text, const Options& opts) {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own lines go through the process logger.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
          if (level <= MONGOC_LOG_LEVEL_ERROR) {
            logger::Errorf("mongoc %s: %s", domain, message);
          } else if (level == MONGOC_LOG_LEVEL_WARNING) {
            logger::Warnf("mongoc %s: %s", domain, message);
          } else {
            logger::Debugf("mongoc %s: %s", domain, message);
          }
        },
        nullptr);
  });
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &err);
  if (!uri) return Error(err.message);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, static_cast<int32_t>(opts.pool_size));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, static_cast<int32_t>(opts.heartbeat.count()));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, static_cast<int32_t>(opts.connect_timeout.count()));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 static_cast<int32_t>(opts.connect_timeout.count()));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, static_cast<int32_t>(opts.max_idle.count()));
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (!pool) return Error(err.message);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::shared_ptr<Connection>(new Connection(pool));
}

Connection::~Connection() {
  if (pool_) mongoc_client_pool_destroy(pool_);
}

Error Connection::Ping() {
  auto r = Command("admin", bson::D{{"ping", int32_t{1}}});
  return r.error();
}

Result<bson::M> Connection::Command(const std::string& db, const bson::D& command) {
  if (!pool_) return Error("client is disconnected");
  Lease c(pool_);
  Doc cmd(bson::Encode(command));
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_client_command_simple(c.get(), db.c_str(), &cmd.b, nullptr, &reply, &err);
  auto out = FromBson(&reply);
  bson_destroy(&reply);
  if (!ok) return Error(err.message);
  return out;
}

Result<std::vector<bson::M>> Connection::Aggregate(const std::string& db, const std::string& collection,
                                                   const bson::A& pipeline, std::chrono::milliseconds max_time,
                                                   bool allow_disk_use) {
  if (!pool_) return Error("client is disconnected");
  Lease c(pool_);
  mongoc_collection_t* coll = mongoc_client_get_collection(c.get(), db.c_str(), collection.c_str());
  Doc pipe(bson::Encode(bson::D{{"pipeline", pipeline}}));
  bson::D o{{"allowDiskUse", allow_disk_use}};
  if (max_time.count() > 0) o.emplace_back("maxTimeMS", int64_t{max_time.count()});
  Doc opts(bson::Encode(o));
  mongoc_cursor_t* cur = mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, &pipe.b, &opts.b, nullptr);
  std::vector<bson::M> out;
  Error e;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cur, &doc)) {
    auto m = FromBson(doc);
    if (!m) {
      e = m.error();
      break;
    }
    out.push_back(std::move(*m));
  }
  bson_error_t err;
  if (!e && mongoc_cursor_error(cur, &err)) e = Error(err.message);
  mongoc_cursor_destroy(cur);
  mongoc_collection_destroy(coll);
  if (e) return e;
  return out;
}

Error Connection::Disconnect() {
  if (!pool_) return Error("client is disconnected");
  mongoc_client_pool_destroy(pool_);
  pool_ = nullptr;
  return {};
}

void Init() {
  namespace config = svc::config;
  if (!config::GetBool("mongo.enable")) return;
  DB = config::GetString("mongo.db");
  // The values go in as they are, unescaped, so the user authenticates
  // against mongo.adminDb.
  std::string uri = "mongodb://" + config::GetString("mongo.username") + ":" + config::GetString("mongo.password") +
                    "@" + config::GetString("mongo.host") + ":" + std::to_string(config::GetInt("mongo.port")) + "/" +
                    config::GetString("mongo.adminDb");
  Options o;
  o.pool_size = config::GetInt("mongo.poolSize");
  auto c = Connection::New(uri, o);
  if (!c) logger::Fatalf("Mongo客户端创建错误: %s", c.error().text());
  if (auto e = (*c)->Ping()) logger::Fatalf("Mongo客户端 Ping 错误: %s", e.text());
  Client = *c;
  Database = DatabaseHandle{Client, DB};
}

void Close() {
  if (!Client) return;
  if (auto e = Client->Disconnect()) logger::Errorf("Mongo关闭失败:%s", e.text());
}

}  // namespace svc::db::mongo
