// The lookups of the cache objects: from the tables only, never from a
// store or the platform API.
#include "service/logic/cache.h"

#include "service/tools/format.h"

namespace svc::logic {

namespace {

// The stored value under key ("未查询到相关数据" when absent). Every table
// holds values of one kind, so a value of another kind ("结构不正确") cannot
// be met here.
template <class V>
Result<V> Get(const Table<V>& t, std::string_view key) {
  // Load hands back its own copy of the value, or none, and holds no lock afterwards, so nothing
  // here can block a writer.
  auto v = t.Load(key);
  if (!v) return Error(kNotFound);
  // v is a local copy, so moving out of it leaves the table's entry as it was and spares a second
  // copy of the value.
  return std::move(*v);
}

// A copy of the record under key.
template <class T>
Result<T> Copy(const Table<Shared<T>>& t, std::string_view key) {
  // v shares ownership of the record, so the record stays alive for the copy below even if a
  // writer replaces the entry meanwhile.
  auto v = t.Load(key);
  if (!v) return Error(kNotFound);
  // The first star opens the optional, the second the shared pointer. The caller gets a record of
  // its own and may change it without touching what other readers see.
  return T(**v);
}

// The tables under ids in order; the first missing one fails the call.
Result<std::vector<ObjectPtr>> StrictList(const Table<ObjectPtr>& t, const std::vector<std::string>& ids) {
  // The result has one entry for each id, in the order asked, with a repeated id repeated. No ids
  // give an empty list, not an error.
  std::vector<ObjectPtr> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto v = t.Load(id);
    // What was gathered so far is dropped, so a caller never gets a partial list.
    if (!v) return Error(kNotFound);
    out.push_back(std::move(*v));
  }
  return out;
}

// The groups under ids, one after another; missing groups are passed over.
template <class T>
std::vector<T> Concatenation(const Table<ListPtr<T>>& t, const std::vector<std::string>& ids) {
  // This cannot fail: no ids, or only unknown ones, give an empty vector. An element that stands
  // in two of the groups appears twice, because nothing is merged here.
  std::vector<T> out;
  for (const std::string& id : ids) {
    // group keeps the list alive while its elements are copied, since the table's lock is already
    // released by then.
    if (auto group = t.Load(id)) out.insert(out.end(), (*group)->begin(), (*group)->end());
  }
  return out;
}

// The first tag with ID tag_id among the device tags, then the computed
// tags, of a node or a model.
template <class R>
const model::Tag* SearchTags(const R& r, std::string_view tag_id) {
  // The result points into r, so it is valid only while the caller holds the record. When both
  // lists carry the ID, the device tag wins.
  for (const model::Tag& t : r.Device.Tags) {
    if (t.ID == tag_id) return &t;
  }
  for (const model::Tag& t : r.Computed.Tags) {
    if (t.ID == tag_id) return &t;
  }
  return nullptr;
}

// Looks up one tag of a cached record and tells two failures apart: kNotFound when there is no
// record under id, kNoTag when the record is there but has no such tag. The tag is copied out
// while r still holds the record it lies in.
template <class R>
Result<model::Tag> DataPoint(const Table<Shared<R>>& t, std::string_view id, std::string_view tag_id) {
  auto r = t.Load(id);
  if (!r) return Error(kNotFound);
  if (const model::Tag* tag = SearchTags(**r, tag_id)) return *tag;
  return Error(kNoTag);
}

// The search steps of the data-point lookup over one model and one node.
Result<Shared<model::Tag>> tagModel(const model::Model& m, std::string_view tag_id) {
  // The tag is copied into an allocation of its own, so an answer kept in the tag table does not
  // hold the whole model in memory.
  if (const model::Tag* t = SearchTags(m, tag_id)) return std::make_shared<const model::Tag>(*t);
  return Error(Sprintf("模型中未找到%s数据点", tag_id));
}
// The same step for a node. TagTables::FindLocalCache uses only the success of these two and drops
// their messages, since a miss there just leads to the next place to search.
Result<Shared<model::Tag>> tagNode(const model::Node& n, std::string_view tag_id) {
  if (const model::Tag* t = SearchTags(n, tag_id)) return std::make_shared<const model::Tag>(*t);
  return Error(Sprintf("节点中未找到%s数据点", tag_id));
}

}  // namespace

// -------------------------------------------------------------------- nodes

Result<model::Node> NodeTables::FindLocalCache(std::string_view id) const { return Copy(nodeCache, id); }

// Reads a table keyed by uid instead of id, but hands out a copy of the record in the same way.
Result<model::Node> NodeTables::FindLocalCacheUid(std::string_view uid) const { return Copy(nodeUidMapCache, uid); }

// Returns the shared list itself, not copies of its nodes. A model without an entry is an error,
// which differs from an entry holding an empty list.
Result<ListPtr<model::Node>> NodeTables::FindLocalCacheByModelID(std::string_view model_id) const {
  return Get(nodeCacheWithModelID, model_id);
}

Result<ObjectPtr> NodeTables::FindLocalMapCache(std::string_view id) const { return Get(nodeMapCache, id); }

// Unknown ids are left out instead of failing the call, so the result may be smaller than ids. The
// map is keyed by the ID in the record and a repeated id collapses: for "a", "b", "a" with "b"
// unknown and the record under "a" carrying that ID, one entry comes back.
Result<std::map<std::string, model::Node>> NodeTables::FindLocalCacheList(const std::vector<std::string>& ids) const {
  std::map<std::string, model::Node> out;
  for (const std::string& id : ids) {
    if (auto n = nodeCache.Load(id)) out.insert_or_assign((*n)->ID, **n);
  }
  return out;
}

// Searches only the node's own tags; the model and the children are not consulted, unlike in
// TagTables::FindLocalCache.
Result<model::Tag> NodeTables::FindCacheTag(std::string_view id, std::string_view tag_id) const {
  return DataPoint(nodeCache, id, tag_id);
}

// ------------------------------------------------------------------- models

Result<model::Model> ModelTables::FindLocalCache(std::string_view id) const { return Copy(modelCache, id); }

Result<ObjectPtr> ModelTables::FindLocalMapCache(std::string_view id) const { return Get(modelNapCache, id); }

Result<model::Tag> ModelTables::FindCacheTag(std::string_view id, std::string_view tag_id) const {
  return DataPoint(modelCache, id, tag_id);
}

// --------------------------------------------------------------------- tags

Result<model::Tag> TagTables::FindLocalCache(std::string_view model_id, std::string_view node_id,
                                             std::string_view uid, std::string_view tag_id) const {
  // For uid "u1" and tag "t9" the key is "u1|t9". The model and node ids are not part of it, so a
  // hit is answered without looking at them.
  std::string key = Sprintf("%s|%s", uid, tag_id);
  // Answers found now go into the table the lookup started with: when a
  // refresh replaced it meanwhile, they are dropped with it.
  std::shared_ptr<TagTable> answers = tagCache();
  if (auto hit = answers->Load(key)) return model::Tag(**hit);
  // Stores a found tag and gives the caller a separate copy. Only successes pass through here, so
  // a failed search is repeated in full on the next call.
  auto keep = [&](const Shared<model::Tag>& t) {
    answers->Store(key, t);
    return model::Tag(*t);
  };

  // Stays false when the model is not cached; the children are then not searched.
  bool auto_children = false;
  // The model is searched before the node, so its tag wins when both define the same ID. A model
  // that is not cached is no error: the search goes on with the node.
  if (auto m = ModelLogic.modelCache.Load(model_id)) {
    if (auto t = tagModel(**m, tag_id)) return keep(*t);
    auto_children = (*m)->Computed.Auto;
  }
  if (auto n = NodeLogic.nodeCache.Load(node_id)) {
    if (auto t = tagNode(**n, tag_id)) return keep(*t);
    // Goes one level down only, in the order of Child, and tries each child's own tags before
    // those of its model. For children "c1" and "c2", where "c1" is not cached and only the model
    // of "c2" has "t9", that model's tag is returned and kept under the key of the original uid.
    if (auto_children) {
      for (const std::string& child_id : (*n)->Child) {
        auto child = NodeLogic.nodeCache.Load(child_id);
        // A child id without a cached node is passed over, so one gap does not hide the tag of a
        // later child.
        if (!child) continue;
        if (auto t = tagNode(**child, tag_id)) return keep(*t);
        if (auto cm = ModelLogic.modelCache.Load((*child)->Model)) {
          if (auto t = tagModel(**cm, tag_id)) return keep(*t);
        }
      }
    }
  }
  // Every failed search ends here, including one where neither the model nor the node is cached,
  // so the text names all four inputs.
  return Error(Sprintf("模型:%s 节点:%s uid:%s 中未找到tag:%s", model_id, node_id, uid, tag_id));
}

// ------------------------------------------------------------------- events

Result<ListPtr<model::Event>> EventTables::FindLocalCache(std::string_view key) const { return Get(eventCache, key); }

// Reads the same table as FindLocalCache, so groups by type and groups under other keys share one
// key space.
Result<ListPtr<model::Event>> EventTables::FindLocalCacheByType(std::string_view type) const {
  return Get(eventCache, type);
}

// A single event comes from a table of its own and is copied, while the two lookups above share
// whole lists.
Result<model::Event> EventTables::FindLocalCacheByEventID(std::string_view id) const {
  return Copy(eventCacheWithEventID, id);
}

Result<ListPtr<model::EventHandler>> EventHandlerTables::FindLocalCache(std::string_view event_id) const {
  return Get(eventHandlerCache, event_id);
}

// Shares eventHandlerCache with the lookup by event id; only the meaning of the key differs.
Result<ListPtr<model::EventHandler>> EventHandlerTables::FindLocalCacheByHandlerType(std::string_view type) const {
  return Get(eventHandlerCache, type);
}

// ------------------------------------------------------- departments, users

Result<std::vector<ObjectPtr>> DeptTables::FindLocalCacheList(const std::vector<std::string>& ids) const {
  // One unknown department fails the whole call.
  return StrictList(deptMapCache, ids);
}

Result<model::User> UserTables::FindLocalCache(std::string_view id) const { return Copy(userCache, id); }

Result<ObjectPtr> UserTables::FindLocalMapCache(std::string_view id) const { return Get(userMapCache, id); }

// Fails as a whole when one id is unknown, then keys the result by the "id" text inside each
// object, not by the id asked for.
Result<std::map<std::string, ObjectPtr>> UserTables::FindLocalMapCacheList(const std::vector<std::string>& ids) const {
  auto list = StrictList(userMapCache, ids);
  if (!list) return list.error();
  std::map<std::string, ObjectPtr> out;
  for (ObjectPtr& o : *list) {
    auto id = o->find("id");
    // An object without a text "id" is left out silently. The key is read into a new string before
    // insert_or_assign moves the pointer, so id still points into a live object at that moment.
    if (id != o->end() && id->second.is_string()) out.insert_or_assign(id->second.get<std::string>(), std::move(o));
  }
  return out;
}

// Unknown departments are skipped, and a user in two of the departments comes back twice.
Result<std::vector<model::User>> UserTables::FindLocalDeptUserCacheList(const std::vector<std::string>& ids) const {
  return Concatenation(userDeptUserCache, ids);
}

Result<std::vector<model::User>> UserTables::FindLocalRoleUserCacheList(const std::vector<std::string>& ids) const {
  return Concatenation(userRoleUserCache, ids);
}

// -------------------------------------------------------------------- roles

Result<model::Role> RoleTables::FindLocalCache(std::string_view id) const { return Copy(roleCache, id); }

Result<ObjectPtr> RoleTables::FindLocalMapCache(std::string_view id) const { return Get(roleMapCache, id); }

// Keeps the order of ids and fails on the first unknown role.
Result<std::vector<ObjectPtr>> RoleTables::FindLocalMapCacheList(const std::vector<std::string>& ids) const {
  return StrictList(roleMapCache, ids);
}

// ----------------------------------------------------------------- settings

Result<model::Setting> SettingTables::FindLocalCache() const { return Copy(settingCache, "setting"); }

// The value is a plain text, so the caller receives its own string.
Result<std::string> SettingTables::FindLocalWarnTypeMapCache(std::string_view kind_id) const {
  return Get(warnTypeMap, kind_id);
}

// -------------------------------------------------------- system variables

Result<model::SystemVariable> SystemVariableTables::FindLocalCache(std::string_view id) const {
  return Copy(systemVariableCache, id);
}

Result<ObjectPtr> SystemVariableTables::FindLocalMapCache(std::string_view id) const {
  return Get(systemVariableMapCache, id);
}

Result<Shared<model::Any>> SystemVariableTables::FindLocalNameValueMapCache(std::string_view uid) const {
  return Get(systemVariableNameValueMapCache, uid);
}

Result<std::vector<ObjectPtr>> SystemVariableTables::FindLocalMapCacheList(const std::vector<std::string>& ids) const {
  return StrictList(systemVariableMapCache, ids);
}

// ----------------------------------------------------------- offline status

Result<Shared<model::Any>> OfflineStatusTables::FindLocalCache(std::string_view node_id) const {
  return Get(offlineStatusCache, node_id);
}

// Unlike the node list lookup, one missing status fails the call. The key is the id asked for, so
// a repeated id gives one entry.
Result<std::map<std::string, Shared<model::Any>>> OfflineStatusTables::FindLocalCacheList(
    const std::vector<std::string>& ids) const {
  std::map<std::string, Shared<model::Any>> out;
  for (const std::string& id : ids) {
    auto v = offlineStatusCache.Load(id);
    if (!v) return Error(kNotFound);
    out.insert_or_assign(id, std::move(*v));
  }
  return out;
}

}  // namespace svc::logic
