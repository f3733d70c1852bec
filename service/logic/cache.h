// The platform data caches: in-memory tables of the platform's
// configuration entities (nodes, models, events, users and the others),
// filled from the JSON snapshots the platform keeps in the key-value store
// and refreshed whenever the platform names a snapshot on the MQTT topic
// "config_cache_channel". They exist only when the platform MQTT
// connection, the key-value store and caching are all enabled.
//
// One process-wide object per entity kind (NodeLogic, ModelLogic, ...)
// offers the lookups; these names, like the records' fields, are the ones
// every service of the platform uses. Record lookups return a copy of the
// record; list, table and value lookups return the stored data itself,
// shared with the cache and immutable. The pipeline lookups run an
// aggregation on the document store instead of reading the tables.
//
// Thread safety: every lookup may run from any thread at the same time and
// beside a refresh, without a lock; a lookup during a refresh answers from
// the entries before or after it. Only the loaders write the tables.
// docs/caches.md lists every object and lookup.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/bson/bson.h"
#include "service/logic/table.h"
#include "service/model/entity.h"
#include "service/model/mongo.h"
#include "service/tools/error.h"

namespace svc::logic {

// A JSON object of a snapshot with all of its keys.
using Object = std::map<std::string, model::Any>;
using ObjectPtr = std::shared_ptr<const Object>;
template <class T>
using Shared = std::shared_ptr<const T>;
template <class T>
using ListPtr = std::shared_ptr<const std::vector<T>>;

// Error texts of the lookups.
inline constexpr const char* kNotFound = "未查询到相关数据";
inline constexpr const char* kWrongKind = "结构不正确";
inline constexpr const char* kNoTag = "未查询到数据点";

// Deadlines of the pipeline lookups.
inline constexpr std::chrono::seconds kPipelineTimeout{10};
inline constexpr std::chrono::seconds kNodePipelineTimeout{100};

class NodeTables {
 public:
  Result<model::Node> FindLocalCache(std::string_view id) const;
  Result<model::Node> FindLocalCacheUid(std::string_view uid) const;
  // The nodes of a model, in snapshot order.
  Result<ListPtr<model::Node>> FindLocalCacheByModelID(std::string_view model_id) const;
  Result<ObjectPtr> FindLocalMapCache(std::string_view id) const;
  // The nodes found among ids, keyed by their ID; ids not in the cache are
  // passed over.
  Result<std::map<std::string, model::Node>> FindLocalCacheList(const std::vector<std::string>& ids) const;
  // The first tag with ID tag_id among the node's device tags, then its
  // computed tags.
  Result<model::Tag> FindCacheTag(std::string_view id, std::string_view tag_id) const;
  // Aggregations on the collection "node" (100 s deadline).
  Result<std::vector<model::NodeMongo>> FindByPipeline(const bson::A& pipeline) const;
  Result<std::vector<bson::M>> FindBsonMByPipeline(const bson::A& pipeline) const;

  // A lock for code built on the library; no lookup or loader takes it.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  Table<Shared<model::Node>> nodeCache;                   // node ID
  Table<ObjectPtr> nodeMapCache;                          // "id" entry of the node's object
  Table<ListPtr<model::Node>> nodeCacheWithModelID;       // model ID
  Table<Shared<model::Node>> nodeUidMapCache;             // node Uid

 private:
  std::mutex mu_;  // guards nothing of this object: see Lock
};

class ModelTables {
 public:
  Result<model::Model> FindLocalCache(std::string_view id) const;
  Result<ObjectPtr> FindLocalMapCache(std::string_view id) const;
  Result<model::Tag> FindCacheTag(std::string_view id, std::string_view tag_id) const;
  // Aggregations on the collection "model" (10 s deadline).
  Result<std::vector<model::ModelMongo>> FindByPipeline(const bson::A& pipeline) const;
  Result<std::vector<bson::M>> FindBsonMByPipeline(const bson::A& pipeline) const;

  Table<Shared<model::Model>> modelCache;  // model ID
  Table<ObjectPtr> modelNapCache;          // "id" entry of the model's object
};

// The data-point lookup over models and nodes, with a table of its answers
// keyed uid|tag that each "config_cache" refresh replaces by an empty one.
class TagTables {
 public:
  using TagTable = Table<Shared<model::Tag>>;

  TagTables() : tagCache_(std::make_shared<TagTable>()) {}

  // Answers from the table, else searches the model, then the node, then
  // (when the model's computed Auto is set) each child node and its model;
  // a hit is stored in the table.
  Result<model::Tag> FindLocalCache(std::string_view model_id, std::string_view node_id, std::string_view uid,
                                    std::string_view tag_id) const;

  // The current answer table; a caller that holds it may finish on it after
  // a refresh replaced it.
  std::shared_ptr<TagTable> tagCache() const {
    std::shared_lock lk(table_mu_);
    return tagCache_;
  }
  // Replaces the answer table by an empty one, in one exchange of the
  // reference: a lookup sees either the old table or the new one.
  void Reset() {
    auto fresh = std::make_shared<TagTable>();
    std::unique_lock lk(table_mu_);
    tagCache_.swap(fresh);
  }

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  // libstdc++ 12's std::atomic<std::shared_ptr> releases its internal
  // lock with relaxed order after a load, which ThreadSanitizer reports as
  // a race with the next store; a reader-writer lock held only for the
  // copy of the reference gives the same exchange in a form it can check.
  mutable WriterFirstMutex table_mu_;  // guards tagCache_ (the reference, not the table)
  std::shared_ptr<TagTable> tagCache_;
  std::mutex mu_;  // guards nothing of this object: see Lock
};

class EventTables {
 public:
  // key: model ID and event type joined by "|".
  Result<ListPtr<model::Event>> FindLocalCache(std::string_view key) const;
  Result<ListPtr<model::Event>> FindLocalCacheByType(std::string_view type) const;
  Result<model::Event> FindLocalCacheByEventID(std::string_view id) const;
  Result<std::vector<model::EventMongo>> FindByPipeline(const bson::A& pipeline) const;

  Table<ListPtr<model::Event>> eventCache;        // model|type, and type alone
  Table<Shared<model::Event>> eventCacheWithEventID;  // event ID
};

class EventHandlerTables {
 public:
  Result<ListPtr<model::EventHandler>> FindLocalCache(std::string_view event_id) const;
  Result<ListPtr<model::EventHandler>> FindLocalCacheByHandlerType(std::string_view type) const;
  Result<std::vector<model::EventHandlerMongo>> FindByPipeline(const bson::A& pipeline) const;

  Table<ListPtr<model::EventHandler>> eventHandlerCache;  // event ID, and handler type
};

class DeptTables {
 public:
  // The departments in the order of ids; fails when one is missing.
  Result<std::vector<ObjectPtr>> FindLocalCacheList(const std::vector<std::string>& ids) const;

  Table<ObjectPtr> deptMapCache;  // "id" entry of the department's object
};

class UserTables {
 public:
  Result<model::User> FindLocalCache(std::string_view id) const;
  Result<ObjectPtr> FindLocalMapCache(std::string_view id) const;
  // The users' objects keyed by their own "id" entry; fails when one is
  // missing.
  Result<std::map<std::string, ObjectPtr>> FindLocalMapCacheList(const std::vector<std::string>& ids) const;
  // The users of each department (role) in turn; missing ones are passed
  // over, a user in two groups is listed twice.
  Result<std::vector<model::User>> FindLocalDeptUserCacheList(const std::vector<std::string>& dept_ids) const;
  Result<std::vector<model::User>> FindLocalRoleUserCacheList(const std::vector<std::string>& role_ids) const;
  Result<std::vector<model::UserMongo>> FindByPipeline(const bson::A& pipeline) const;
  Result<std::vector<bson::M>> FindBsonMByPipeline(const bson::A& pipeline) const;

  Table<Shared<model::User>> userCache;             // user ID
  Table<ObjectPtr> userMapCache;                    // "id" entry of the user's object
  Table<ListPtr<model::User>> userDeptUserCache;    // department ID
  Table<ListPtr<model::User>> userRoleUserCache;    // role ID
};

class RoleTables {
 public:
  Result<model::Role> FindLocalCache(std::string_view id) const;
  Result<ObjectPtr> FindLocalMapCache(std::string_view id) const;
  Result<std::vector<ObjectPtr>> FindLocalMapCacheList(const std::vector<std::string>& ids) const;
  Result<std::vector<model::RoleMongo>> FindByPipeline(const bson::A& pipeline) const;
  Result<std::vector<bson::M>> FindBsonMByPipeline(const bson::A& pipeline) const;

  Table<Shared<model::Role>> roleCache;  // role ID
  Table<ObjectPtr> roleMapCache;         // "id" entry of the role's object
};

class SettingTables {
 public:
  Result<model::Setting> FindLocalCache() const;
  // The name of a warning kind.
  Result<std::string> FindLocalWarnTypeMapCache(std::string_view kind_id) const;
  Result<std::vector<model::SettingMongo>> FindByPipeline(const bson::A& pipeline) const;
  Result<std::vector<bson::M>> FindBsonMByPipeline(const bson::A& pipeline) const;

  Table<Shared<model::Setting>> settingCache;  // the one key "setting"
  Table<std::string> warnTypeMap;              // warning kind ID -> name
};

class SystemVariableTables {
 public:
  Result<model::SystemVariable> FindLocalCache(std::string_view id) const;
  Result<ObjectPtr> FindLocalMapCache(std::string_view id) const;
  // The value of the variable with this uid.
  Result<Shared<model::Any>> FindLocalNameValueMapCache(std::string_view uid) const;
  Result<std::vector<ObjectPtr>> FindLocalMapCacheList(const std::vector<std::string>& ids) const;
  Result<std::vector<model::SystemVariableMongo>> FindByPipeline(const bson::A& pipeline) const;
  Result<std::vector<bson::M>> FindBsonMByPipeline(const bson::A& pipeline) const;

  Table<Shared<model::SystemVariable>> systemVariableCache;       // variable ID
  Table<ObjectPtr> systemVariableMapCache;                        // "id" entry of the variable's object
  Table<Shared<model::Any>> systemVariableNameValueMapCache;      // variable Uid -> value
};

class OfflineStatusTables {
 public:
  Result<Shared<model::Any>> FindLocalCache(std::string_view node_id) const;
  // The values keyed by node ID; fails when one is missing.
  Result<std::map<std::string, Shared<model::Any>>> FindLocalCacheList(const std::vector<std::string>& ids) const;

  Table<Shared<model::Any>> offlineStatusCache;  // node ID
};

// The process-wide cache objects; empty until Init loads them.
extern NodeTables NodeLogic;
extern ModelTables ModelLogic;
extern TagTables TagLogic;
extern EventTables EventLogic;
extern EventHandlerTables EventHandlerLogic;
extern DeptTables DeptLogic;
extern UserTables UserLogic;
extern RoleTables RoleLogic;
extern SettingTables SettingLogic;
extern SystemVariableTables SystemVariableLogic;
extern OfflineStatusTables OfflineStatusLogic;

// When mqtt.enable, redis.enable and cache.enable are all on: loads every
// snapshot once (failures stay silent) and subscribes to the refresh topic
// at QoS 0, waiting for the subscription ("更新缓存接收消息错误:%s" when it
// fails). Does nothing otherwise.
void Init();

// The snapshot keys, in loading order; each is also the notification that
// reloads it.
inline constexpr const char* kRefreshTopic = "config_cache_channel";
extern const std::vector<std::string> kSnapshotKeys;

// The loaders, one per snapshot key: each reads its key from the key-value
// store (an unreachable store or a missing key change nothing and succeed),
// decodes it and stores its entries. A snapshot that does not decode
// changes nothing and gives the decoder's error behind the loader's
// prefix.
Error cache();
Error cacheEvent();
Error cacheEventHandler();
Error cacheDept();
Error cacheUser();
Error cacheSetting();
Error cacheRole();
Error cacheSystemVariable();
Error cacheOfflineStatus();

// The refresh handler: logs the payload at debug level and, when it is one
// of the snapshot keys, hands its loader to the refresh workers and returns
// at once; other payloads are ignored. For one key, at most one load runs
// and at most one more waits; further notifications while one waits are
// folded into it (it reads the newest snapshot when it starts).
void OnRefresh(const std::string& topic, const std::string& payload);

// Waits until no refresh runs or waits (for tests and benchmarks); false
// when the time passed first.
bool WaitRefreshIdle(std::chrono::milliseconds limit);
// Number of loads the refresh workers have finished since start.
uint64_t RefreshLoadsDone();

}  // namespace svc::logic
