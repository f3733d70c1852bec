// Loading the caches from their snapshots and refreshing them on
// notification.
#include "service/logic/cache.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>

#include "service/config/config.h"
#include "service/db/redis/redis.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/mq/mqtt/mqtt.h"
#include "service/tools/worker_pool.h"

namespace svc::logic {

// The loaders below store into these tables directly. The Refresher is a function-local static
// built on first use; when that use comes after static initialization, it is destroyed before
// these objects, so its workers never touch a destroyed table.
NodeTables NodeLogic;
ModelTables ModelLogic;
TagTables TagLogic;
EventTables EventLogic;
EventHandlerTables EventHandlerLogic;
DeptTables DeptLogic;
UserTables UserLogic;
RoleTables RoleLogic;
SettingTables SettingLogic;
SystemVariableTables SystemVariableLogic;
OfflineStatusTables OfflineStatusLogic;

namespace {

// ---------------------------------------------------------------- snapshots

struct Cache {
  // Typed view of the "config_cache" document. CacheM reads the same two keys as plain objects,
  // which also keep the entries that the typed records do not declare.
  std::vector<model::Model> Model;
  std::vector<model::Node> Node;
};
struct CacheM {
  std::vector<Object> Model;
  std::vector<Object> Node;
};
struct EventCache {
  std::vector<model::Event> Event;
};
struct EventHandlerCache {
  std::vector<model::EventHandler> EventHandler;
};
struct DeptCacheM {
  std::vector<Object> Dept;
};
struct UserCacheM {
  // Here the snapshot itself carries both forms under separate keys, so one decode fills the
  // object list and the typed list.
  std::vector<Object> User;
  std::vector<model::User> UserStruct;
};
struct SettingCache {
  model::Setting Setting;
};
struct RoleCache {
  std::vector<Object> RoleMap;
  std::vector<model::Role> Role;
};
struct SystemVariableCache {
  std::vector<Object> SystemVariableMap;
  std::vector<model::SystemVariable> SystemVariable;
};
struct OfflineStatusCache {
  std::map<std::string, model::Any> OfflineStatus;
};

// Relies on an alias T in the surrounding function: with T = Cache, SVC_SNAP_F(Model, "model")
// becomes F("Model", "model", &T::Model), so the printed name always equals the member name while
// the JSON key is given apart.
#define SVC_SNAP_F(field, key) ::svc::json::F(#field, key, &T::field)
// The pointer parameter only selects the overload by type; it is unnamed and never read.
inline auto JsonFields(const Cache*) {
  using T = Cache;
  return std::make_tuple(SVC_SNAP_F(Model, "model"), SVC_SNAP_F(Node, "node"));
}
inline auto JsonFields(const CacheM*) {
  using T = CacheM;
  return std::make_tuple(SVC_SNAP_F(Model, "model"), SVC_SNAP_F(Node, "node"));
}
inline auto JsonFields(const EventCache*) {
  using T = EventCache;
  return std::make_tuple(SVC_SNAP_F(Event, "event"));
}
inline auto JsonFields(const EventHandlerCache*) {
  using T = EventHandlerCache;
  return std::make_tuple(SVC_SNAP_F(EventHandler, "eventHandler"));
}
inline auto JsonFields(const DeptCacheM*) {
  using T = DeptCacheM;
  return std::make_tuple(SVC_SNAP_F(Dept, "dept"));
}
inline auto JsonFields(const UserCacheM*) {
  using T = UserCacheM;
  return std::make_tuple(SVC_SNAP_F(User, "user"), SVC_SNAP_F(UserStruct, "userStruct"));
}
inline auto JsonFields(const SettingCache*) {
  using T = SettingCache;
  return std::make_tuple(SVC_SNAP_F(Setting, "setting"));
}
inline auto JsonFields(const RoleCache*) {
  using T = RoleCache;
  return std::make_tuple(SVC_SNAP_F(RoleMap, "roleMap"), SVC_SNAP_F(Role, "role"));
}
inline auto JsonFields(const SystemVariableCache*) {
  using T = SystemVariableCache;
  return std::make_tuple(SVC_SNAP_F(SystemVariableMap, "systemVariableMap"),
                         SVC_SNAP_F(SystemVariable, "systemVariable"));
}
inline auto JsonFields(const OfflineStatusCache*) {
  using T = OfflineStatusCache;
  return std::make_tuple(SVC_SNAP_F(OfflineStatus, "offlineStatus"));
}
#undef SVC_SNAP_F

// The snapshot under key, or none when the store is off, unreachable or
// has no such key.
std::optional<std::string> ReadSnapshot(const char* key) {
  namespace redis = svc::db::redis;
  // Starts as an error, so a client that is not set ends up on the same path as a failed read.
  Result<std::optional<std::string>> r = Error("redis: not connected");
  if (redis::ClusterBool) {
    if (auto c = redis::ClusterClient) r = c->Get(key);
  } else {
    if (auto c = redis::Client) r = c->Get(key);
  }
  // The reason is dropped here: callers see only "no snapshot" and return success with their
  // tables untouched. A successful read may still hold an empty optional, which is passed on as
  // none.
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

// Decodes a snapshot text into out; a failure is the decoder's error
// behind prefix.
template <class T>
Error Decode(const std::string& text, const char* prefix, T& out) {
  // A failed decode may leave out partly filled, which is why the loaders decode into a local and
  // store nothing until decoding has succeeded.
  if (Error e = json::Decode(text, out)) return e.Wrap(prefix);
  return {};
}

// The "id" entry of a snapshot object when it is text.
const std::string* IdOf(const Object& o) {
  // The pointer returned points into o, so it is valid only while that object lives and its "id"
  // entry is unchanged.
  auto it = o.find("id");
  if (it == o.end() || !it->second.is_string()) return nullptr;
  return it->second.get_ptr<const std::string*>();
}

// Stores each object that has a text "id" entry under it. (An object whose
// "id" is not text could never be found by a text key, so it is not kept.)
void StoreObjects(std::vector<Object>& objects, Table<ObjectPtr>& table) {
  for (Object& o : objects) {
    // Moved before the id is looked up, so that the id pointer refers to the object that stays; o
    // itself must not be read after this. The caller's vector is left with moved-from entries.
    auto obj = std::make_shared<const Object>(std::move(o));
    if (const std::string* id = IdOf(*obj)) table.Store(*id, obj);
  }
}

// Groups in first-appearance order of their keys, each in append order.
template <class T>
class Groups {
 public:
  void Add(const std::string& key, const T& v) {
    // The index maps a key to its slot in groups_, and a new key takes the next slot. Adding a:1,
    // b:2, a:3 gives index a=0, b=1 and the groups a:[1,3], b:[2]. The size is taken before the
    // group is appended, so it is exactly the new group's position.
    auto [it, fresh] = index_.try_emplace(key, groups_.size());
    if (fresh) groups_.emplace_back(key, std::vector<T>{});
    groups_[it->second].second.push_back(v);
  }
  void StoreInto(Table<ListPtr<T>>& table) {
    // Moves the lists out, so a Groups object is good for one call. Each list is complete before
    // it is stored, so a reader never sees one half built.
    for (auto& [key, list] : groups_) table.Store(key, std::make_shared<const std::vector<T>>(std::move(list)));
  }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::pair<std::string, std::vector<T>>> groups_;
};

}  // namespace

// ------------------------------------------------------------------ loaders

Error cache() {
  auto text = ReadSnapshot("config_cache");
  if (!text) return {};
  Cache c;
  // Both decodes come before the first store: if either fails, no table has been changed.
  if (Error e = Decode(*text, "解析结构错误:", c)) return e;
  CacheM m;
  if (Error e = Decode(*text, "解析Map错误:", m)) return e;
  for (model::Model& x : c.Model) {
    // Copied before the move: the order in which call arguments are evaluated is not fixed, so
    // x.ID must not be read in the same call that moves x.
    std::string id = x.ID;
    ModelLogic.modelCache.Store(id, std::make_shared<const model::Model>(std::move(x)));
  }
  StoreObjects(m.Model, ModelLogic.modelNapCache);
  Groups<model::Node> by_model;
  for (model::Node& x : c.Node) {
    // One shared record serves both the ID and the Uid table. From here on the code reads node,
    // not x, which has been moved from.
    auto node = std::make_shared<const model::Node>(std::move(x));
    NodeLogic.nodeCache.Store(node->ID, node);
    NodeLogic.nodeUidMapCache.Store(node->Uid, node);
    // Nodes without a model are left out of the grouping, so no list is stored under an empty key;
    // they can still be found by ID and Uid.
    if (!node->Model.empty()) by_model.Add(node->Model, *node);
  }
  by_model.StoreInto(NodeLogic.nodeCacheWithModelID);
  StoreObjects(m.Node, NodeLogic.nodeMapCache);
  // Must come last. The answers in the tag table were derived from models and nodes; reset
  // earlier, the fresh table could be filled again from entries about to be replaced.
  TagLogic.Reset();
  return {};
}

Error cacheEvent() {
  auto text = ReadSnapshot("config_event_cache");
  if (!text) return {};
  EventCache c;
  if (Error e = Decode(*text, "解析错误:", c)) return e;
  Groups<model::Event> groups;
  for (model::Event& x : c.Event) {
    auto ev = std::make_shared<const model::Event>(std::move(x));
    EventLogic.eventCacheWithEventID.Store(ev->ID, ev);
    // An event without a type can be found by its ID alone, since both group keys need the type.
    if (ev->Type.empty()) continue;
    if (ev->Settings) {
      auto it = ev->Settings->find("model");
      if (it != ev->Settings->end() && it->second.is_string()) {
        const auto& model_id = it->second.get_ref<const std::string&>();
        // An event of type "alarm" whose settings name model "m1" goes into two groups, "m1|alarm"
        // and "alarm". Without a non-empty text model it joins only "alarm".
        if (!model_id.empty()) groups.Add(model_id + "|" + ev->Type, *ev);
      }
    }
    groups.Add(ev->Type, *ev);
  }
  groups.StoreInto(EventLogic.eventCache);
  return {};
}

Error cacheEventHandler() {
  auto text = ReadSnapshot("config_event_handler_cache");
  if (!text) return {};
  EventHandlerCache c;
  if (Error e = Decode(*text, "解析错误:", c)) return e;
  Groups<model::EventHandler> groups;
  // Both kinds of key share one table, so a handler with an event and a type is copied into two
  // lists, and the lookups by event and by type read the same map.
  for (const model::EventHandler& x : c.EventHandler) {
    if (!x.Event.empty()) groups.Add(x.Event, x);
    if (!x.Type.empty()) groups.Add(x.Type, x);
  }
  groups.StoreInto(EventHandlerLogic.eventHandlerCache);
  return {};
}

Error cacheDept() {
  auto text = ReadSnapshot("config_dept_cache");
  if (!text) return {};
  DeptCacheM c;
  if (Error e = Decode(*text, "解析错误:", c)) return e;
  StoreObjects(c.Dept, DeptLogic.deptMapCache);
  return {};
}

Error cacheUser() {
  auto text = ReadSnapshot("config_user_cache");
  if (!text) return {};
  UserCacheM c;
  if (Error e = Decode(*text, "解析Map错误:", c)) return e;
  StoreObjects(c.User, UserLogic.userMapCache);
  Groups<model::User> by_dept, by_role;
  // Typed users are stored by ID and then copied into the list of each department and role they
  // name: a user with departments d1 and d2 appears in both lists. Empty names are skipped.
  for (model::User& x : c.UserStruct) {
    auto user = std::make_shared<const model::User>(std::move(x));
    UserLogic.userCache.Store(user->ID, user);
    for (const std::string& d : user->Department) {
      if (!d.empty()) by_dept.Add(d, *user);
    }
    for (const std::string& r : user->Roles) {
      if (!r.empty()) by_role.Add(r, *user);
    }
  }
  by_dept.StoreInto(UserLogic.userDeptUserCache);
  by_role.StoreInto(UserLogic.userRoleUserCache);
  return {};
}

Error cacheSetting() {
  auto text = ReadSnapshot("config_setting_cache");
  if (!text) return {};
  SettingCache c;
  if (Error e = Decode(*text, "解析错误:", c)) return e;
  // The record is moved into shared storage first, so the warning kinds below are read from
  // setting; c.Setting no longer holds them.
  auto setting = std::make_shared<const model::Setting>(std::move(c.Setting));
  SettingLogic.settingCache.Store("setting", setting);
  for (const model::WarningKind& k : setting->Warning.WarningKind) {
    // Keeps just the name under the kind's ID, which spares a search through the whole setting
    // record for each lookup.
    if (!k.ID.empty()) SettingLogic.warnTypeMap.Store(k.ID, k.Name);
  }
  return {};
}

Error cacheRole() {
  auto text = ReadSnapshot("config_role_cache");
  if (!text) return {};
  RoleCache c;
  if (Error e = Decode(*text, "解析Map错误:", c)) return e;
  StoreObjects(c.RoleMap, RoleLogic.roleMapCache);
  for (model::Role& x : c.Role) {
    // As in cache(), the ID is copied before its record is moved.
    std::string id = x.ID;
    RoleLogic.roleCache.Store(id, std::make_shared<const model::Role>(std::move(x)));
  }
  return {};
}

Error cacheSystemVariable() {
  auto text = ReadSnapshot("config_system_variable_cache");
  if (!text) return {};
  SystemVariableCache c;
  if (Error e = Decode(*text, "解析Map错误:", c)) return e;
  StoreObjects(c.SystemVariableMap, SystemVariableLogic.systemVariableMapCache);
  for (model::SystemVariable& x : c.SystemVariable) {
    auto v = std::make_shared<const model::SystemVariable>(std::move(x));
    SystemVariableLogic.systemVariableCache.Store(v->ID, v);
    // The value gets its own shared copy under the Uid, so it can be handed out without the rest
    // of the record.
    SystemVariableLogic.systemVariableNameValueMapCache.Store(v->Uid, std::make_shared<const model::Any>(v->Value));
  }
  return {};
}

Error cacheOfflineStatus() {
  auto text = ReadSnapshot("config_offline_cache");
  if (!text) return {};
  OfflineStatusCache c;
  if (Error e = Decode(*text, "解析错误:", c)) return e;
  // Map keys are const, so only the value can be moved out; the node ID is passed on as it stands.
  for (auto& [node_id, value] : c.OfflineStatus) {
    OfflineStatusLogic.offlineStatusCache.Store(node_id, std::make_shared<const model::Any>(std::move(value)));
  }
  return {};
}

// ------------------------------------------------------------------ refresh

const std::vector<std::string> kSnapshotKeys = {
    "config_cache",       "config_event_cache", "config_event_handler_cache",
    "config_dept_cache",  "config_user_cache",  "config_setting_cache",
    "config_role_cache",  "config_system_variable_cache", "config_offline_cache",
};

namespace {

// The position in kLoaders is the key number used throughout: it indexes kSnapshotKeys, kLoaders
// and the Refresher's state_. A new snapshot needs an entry at the same position in both lists and
// a larger size for both arrays. The failure text must hold one %s for the error.
struct Loader {
  Error (*load)();
  const char* failure;  // logged with the error when a refresh fails
};

// In the order of kSnapshotKeys.
const std::array<Loader, 9> kLoaders = {{
    {cache, "更新模型及节点缓存错误:%s"},
    {cacheEvent, "更新事件缓存错误:%s"},
    {cacheEventHandler, "更新事件handler缓存错误:%s"},
    {cacheDept, "更新部门缓存错误:%s"},
    {cacheUser, "更新用户缓存错误:%s"},
    {cacheSetting, "更新系统配置缓存错误:%s"},
    {cacheRole, "更新角色缓存错误:%s"},
    {cacheSystemVariable, "更新系统变量缓存错误:%s"},
    {cacheOfflineStatus, "更新掉线状态缓存错误:%s"},
}};

// Runs refresh loads on up to two worker threads, started with the first
// notification. Per key at most one load runs and at most one waits, so a
// flood of notifications costs at most two loads per key.
class Refresher {
 public:
  ~Refresher() {
    // The lock ends with the destructor body, before the members are destroyed. Held any longer,
    // it would block a running load that needs mu_ to finish while the pool waits for it.
    std::lock_guard lk(mu_);
    stopping_ = true;
    // The pool, declared last, is destroyed first: loads still queued see
    // stopping_ and end without running.
  }

  void Notify(size_t key) {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    State& s = state_[key];
    // A load already waits and has not read its snapshot yet, so this notification needs nothing
    // more. For an idle key, three quick notifications cost one load if none has started, or two
    // if the first is already running.
    if (s == State::Queued || s == State::RunningQueued) return;
    if (s == State::Running) {
      s = State::RunningQueued;
      return;
    }
    s = State::Queued;
    // Posted while mu_ is held; a worker that takes the job at once waits at the top of Load until
    // this call has finished.
    pool_.Post([this, key] { Load(key); });
  }

  bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // The condition is checked under mu_ after each wake-up, and its final value is the result, so
    // work that ends just at the limit still counts as idle.
    return idle_cv_.wait_for(lk, limit, [this] { return running_ == 0 && Settled(); });
  }

  uint64_t Done() {
    // Failed loads count too, since Run returns normally after logging them.
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  enum class State { Idle, Queued, Running, RunningQueued };

  // The caller must hold mu_.
  bool Settled() const {
    for (State s : state_) {
      if (s != State::Idle) return false;
    }
    return true;
  }

  // One queued load of key; a notification that came in while it ran
  // queues the key once more, behind the others.
  void Load(size_t key) {
    std::unique_lock lk(mu_);
    if (stopping_) return;
    state_[key] = State::Running;
    ++running_;
    // The lock is released for the load itself, which reads the store and decodes; otherwise every
    // Notify, and with it the message handler, would wait for it. The state stays Running
    // meanwhile, which keeps a second load of this key from starting. Loads of different keys may
    // overlap.
    lk.unlock();
    Run(key);
    lk.lock();
    --running_;
    ++done_;
    // Posting again instead of looping here gives other queued keys their turn, so one key that is
    // named constantly cannot hold a worker.
    if (state_[key] == State::RunningQueued && !stopping_) {
      state_[key] = State::Queued;
      pool_.Post([this, key] { Load(key); });
    } else {
      state_[key] = State::Idle;
    }
    // Sent after every load, not just the last; waiters check the states again for themselves.
    idle_cv_.notify_all();
  }

  static void Run(size_t key) {
    try {
      // Runs without mu_, so a loader may take as long as it needs. A returned error is logged
      // here, and the tables stay as the loader left them.
      if (Error e = kLoaders[key].load()) logger::Errorf(kLoaders[key].failure, e.text());
    } catch (const std::exception& e) {
      // A loader allocates and decodes; keep the worker alive whatever
      // it meets.
      logger::Errorf(kLoaders[key].failure, std::string(e.what()));
    }
  }

  std::mutex mu_;  // guards everything below but the pool
  std::condition_variable idle_cv_;
  // Value-initialized, which makes every key Idle because that enumerator is zero; a new first
  // enumerator would break this.
  std::array<State, 9> state_{};
  int running_ = 0;
  uint64_t done_ = 0;
  bool stopping_ = false;
  WorkerPool pool_{2};
};

Refresher& Refreshes() {
  // Initialization of a local static is thread-safe, so concurrent first calls still share one
  // Refresher.
  static Refresher r;
  return r;
}

}  // namespace

void OnRefresh(const std::string& /*topic*/, const std::string& payload) {
  logger::Debugf("更新缓存:%s", payload);
  for (size_t i = 0; i < kSnapshotKeys.size(); ++i) {
    // The whole payload must match. "config_role_cache" matches at position 6, and kLoaders[6]
    // holds cacheRole.
    if (payload == kSnapshotKeys[i]) {
      Refreshes().Notify(i);
      return;
    }
  }
}

bool WaitRefreshIdle(std::chrono::milliseconds limit) { return Refreshes().WaitIdle(limit); }

uint64_t RefreshLoadsDone() { return Refreshes().Done(); }

void Init() {
  if (!config::GetBool("mqtt.enable")) return;
  if (!config::GetBool("redis.enable")) return;
  if (!config::GetBool("cache.enable")) return;
  // Runs on the caller's thread, one loader after another, so the tables are filled before any
  // refresh can arrive through the subscription.
  for (const Loader& l : kLoaders) (void)l.load();
  // Made before the subscription, so that it is destroyed (and its
  // workers joined) before the logger and the store handles it uses.
  (void)Refreshes();
  auto client = mq::mqtt::CurrentClient();
  // A missing client is turned into an error, so it is reported the same way as a failed
  // subscription. In both cases the entries loaded above remain, but no notifications arrive
  // through this subscription.
  Error err = client ? client->Subscribe(kRefreshTopic, 0, OnRefresh) : Error("mqtt: not connected");
  if (err) logger::Errorf("更新缓存接收消息错误:%s", err.text());
}

}  // namespace svc::logic
