// The platform's entity records in their document form, as the document
// store holds them: entity identifiers are object identifiers, the
// identifier of a top-level record sits under the document key "_id"
// (JSON key "id"), and free-form values are untyped documents or arrays.
//
// Every record lists its fields once in BsonFields (field name, document
// key, JSON key, member). FromDocument decodes a document read from the
// store, ToDocument gives the document to write, ToJSON the JSON answer
// (fields in declared order, object identifiers as 24 lower-case
// hexadecimal digits).
//
// Decoding: a key is matched exactly, else without regard to letter case;
// unknown keys are ignored; a missing key or null leaves the field empty;
// a value of the wrong kind fails the whole document. Integer fields take
// 32- and 64-bit integers and whole doubles; number fields any number.
//
// Thread safety: records are plain data; the functions are pure.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "service/bson/bson.h"
#include "service/model/entity.h"
#include "service/tools/error.h"

namespace svc::model {

namespace bsonrec {

// One entry of a record's field list. The name appears in error texts, doc_key serves decoding and
// the store form, json_key the JSON form. The strings are kept as bare pointers and must outlive
// the entry; the lists below pass literals.
template <class C, class T>
struct Field {
  const char* name;
  const char* doc_key;
  const char* json_key;
  T C::*member;
};

// For fields with the same key in both forms. Identifiers of embedded tags and rules belong here
// too, as they sit under "id" in the store and not under "_id".
template <class C, class T>
constexpr Field<C, T> B(const char* name, const char* key, T C::*m) {
  return {name, key, key, m};
}

// The identifier of a top-level record: "_id" in the store, "id" in JSON.
template <class C, class T>
constexpr Field<C, T> BId(const char* name, T C::*m) {
  return {name, "_id", "id", m};
}

// Satisfied when a BsonFields overload for a pointer to T is found through T's own namespace, so
// the overload must stand beside the record in svc::model and be declared before the record is
// first decoded or encoded.
template <class T>
concept Record = requires(const T* p) { BsonFields(p); };

// Each overload binds to exactly its own type, so a member of a type not listed here, such as int
// or float, does not compile until an overload is added.
bool Dec(const bson::Value& v, std::string& out);
bool Dec(const bson::Value& v, bool& out);
bool Dec(const bson::Value& v, int64_t& out);
bool Dec(const bson::Value& v, double& out);
bool Dec(const bson::Value& v, bson::ObjectID& out);
bool Dec(const bson::Value& v, bson::Value& out);
bool Dec(const bson::Value& v, bson::M& out);
bool Dec(const bson::Value& v, bson::A& out);

// Declared ahead because the decoders call each other in a circle: a NodeMongo holds a list of
// ModelMongo, whose Device holds a list of TagMongo.
template <Record T>
bool DecRecord(const bson::M& m, T& out, std::string& err);

// Has to be declared before DecAny, whose requires test looks for this three-argument form.
// Without it a std::vector<std::string> would fall through to the two-argument call and fail to
// compile.
template <class T>
bool Dec(const bson::Value& v, std::vector<T>& out, std::string& err);

// Chooses the decoder from the field's type at compile time: record, then list, then single value.
// A plain kind mismatch returns false with err untouched, which lets the enclosing DecRecord name
// the field.
template <class T>
bool DecAny(const bson::Value& v, T& out, std::string& err) {
  if constexpr (Record<T>) {
    // Null resets the whole nested record: "custom": null gives an IntervalTime of 0 and an empty
    // YPMC.
    if (v.Is<bson::Null>()) {
      out = T{};
      return true;
    }
    if (!v.Is<bson::M>()) return false;
    return DecRecord(v.As<bson::M>(), out, err);
  } else if constexpr (requires { Dec(v, out, err); }) {
    return Dec(v, out, err);
  } else {
    return Dec(v, out);
  }
}

// Replaces the contents of out. For texts, ["a", null] gives {"a", ""}, because a null element
// counts as an empty one, while ["a", 5] fails. After a failure out still holds the elements
// decoded before the bad one.
template <class T>
bool Dec(const bson::Value& v, std::vector<T>& out, std::string& err) {
  out.clear();
  if (v.Is<bson::Null>()) return true;
  if (!v.Is<bson::A>()) return false;
  for (const auto& e : v.As<bson::A>()) {
    // A new element each time round, so a key missing in one element cannot show the value of the
    // element before it.
    T x{};
    if (!DecAny(e, x, err)) return false;
    out.push_back(std::move(x));
  }
  return true;
}

const bson::Value* Find(const bson::M& m, const char* key);

// Walks the field list of T and looks each key up in m, rather than walking m; this is why unknown
// keys go unnoticed. Expects err to be empty on entry.
template <Record T>
bool DecRecord(const bson::M& m, T& out, std::string& err) {
  // The fold over the fields cannot be left early, so after the first failure this flag turns the
  // remaining steps into no-ops.
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!ok) return;
          const bson::Value* v = Find(m, field.doc_key);
          // A missing key leaves the member as it stands, whereas null resets it. Pass a freshly
          // constructed record where missing has to mean empty.
          if (!v) return;
          if (!DecAny(*v, out.*(field.member), err)) {
            // A nested record has already named its own field, and that text is kept. A number
            // under "name" in one of a node's device tags is reported as field Name, not as Tags
            // or Device.
            if (err.empty()) err = std::string("bson: wrong value kind for field ") + field.name + " (key \"" + field.doc_key + "\")";
            ok = false;
          }
        };
        (one(f), ...);
      },
      BsonFields(&out));
  return ok;
}

// Declared ahead for EncRecord, which calls it for each member, while Enc in turn calls EncRecord
// for nested records.
template <class T>
bson::Value Enc(const T& v, bool json);

// Each listed field is written, empty ones included, and nothing else: keys that decoding ignored
// are gone when a record is encoded again. The json flag travels down to nested records, so a
// ModelMongo inside a node gets "_id" in the store form and "id" in JSON. The comma fold runs left
// to right, which keeps the declared order.
template <Record T>
bson::D EncRecord(const T& r, bool json) {
  bson::D d;
  std::apply([&](const auto&... f) { (d.emplace_back(json ? f.json_key : f.doc_key, Enc(r.*(f.member), json)), ...); },
             BsonFields(&r));
  return d;
}

template <class T>
bson::Value Enc(const T& v, bool json) {
  if constexpr (Record<T>) {
    return EncRecord(v, json);
  } else if constexpr (requires { v.begin(); } && !std::is_same_v<T, std::string> && !std::is_same_v<T, bson::M> &&
                       !std::is_same_v<T, bson::A>) {
    // A text can be iterated too, so without the exclusions above it would be taken apart into
    // characters; M and A go into a value whole. An empty vector gives an empty array, not null.
    bson::A a;
    for (const auto& e : v) a.push_back(Enc(e, json));
    return a;
  } else {
    return bson::Value(v);
  }
}

}  // namespace bsonrec

// Decodes a document read from the store into a record.
template <bsonrec::Record T>
Error FromDocument(const bson::M& doc, T& out) {
  // Must start empty, because DecRecord sets its message only when there is none yet. After an
  // error out holds the fields decoded before the bad one, so it should not be used.
  std::string err;
  if (!bsonrec::DecRecord(doc, out, err)) return Error(err);
  return {};
}

// Decodes BSON bytes into a record.
template <bsonrec::Record T>
Error FromBSON(const std::vector<uint8_t>& bytes, T& out) {
  auto m = bson::Decode(bytes.data(), bytes.size());
  // Bytes that do not decode give the decoder's own error and leave out untouched.
  if (!m) return m.error();
  return FromDocument(*m, out);
}

// The document to store, fields in declared order.
template <bsonrec::Record T>
bson::D ToDocument(const T& r) {
  return bsonrec::EncRecord(r, false);
}

// The JSON form: fields in declared order under their JSON keys.
template <bsonrec::Record T>
Result<std::string> ToJSON(const T& r) {
  // The flag selects json_key, which differs from doc_key only for fields listed with BId.
  return bson::ToJSON(bsonrec::EncRecord(r, true));
}

// ------------------------------------------------------------ the records

struct TagMongo {
  std::string ID;
  std::string DataType;
  std::string Type;
  // Any kind is accepted here, and null stays a null value instead of turning into an empty text
  // or 0.
  bson::Value Value;
  std::string Name;
  std::string Policy;
  std::string GroupName;
  std::string Unit;
  bson::M Logic;
  std::string FormulaLogic;
  std::string StatsMethod;
  std::string StatsTag;
  std::string StatsInterval;
  bson::M Mapping;
  // Free-form, so entries that are not numbers pass here although Tag::Rules could not hold them.
  bson::M Rules;
};

struct ExtraTagForRuleMongo {
  std::string ID;
  std::string Name;
};

struct RuleMongo {
  std::string ID;
  std::string Level;
  std::string Type;
  std::string Description;
  bson::M Logic;
  std::string FormulaLogic;
  // Interval, Delay and DeadZone are untyped, so a text such as "5" does not fail the document.
  // Check the kind before calculating with them.
  bson::Value Interval;
  bool Disable = false;
  bool Handle = false;
  bool Alert = false;
  std::vector<ExtraTagForRuleMongo> ExtraTags;
  bson::Value Delay;
  bson::Value DeadZone;
  bool Once = false;
};

struct ComputedMongo {
  bool Auto = false;
  std::vector<TagMongo> Tags;
  std::vector<ExtraTag> ExtraTags;
};

// Commands and Settings use the plain records of entity.h. The network numbers in Settings are
// doubles, so a stored 32-bit 30 is read as 30.0 and written back as a double.
struct DeviceMongo {
  std::string Driver;
  std::vector<TagMongo> Tags;
  std::vector<Command> Commands;
  model::Settings Settings;
};

struct WarningMongo {
  bool RestrainWarning = false;
  std::vector<model::RuleMongo> RuleMongo;  // key "rules"
};

// Entries must be object identifiers: a single text among them fails the whole document, even if
// it spells a valid identifier.
struct RelationsMongo {
  std::vector<bson::ObjectID> Child;
  std::vector<bson::ObjectID> Parent;
};

struct ModelMongo {
  bson::ObjectID ID;
  std::string Name;
  ComputedMongo Computed;
  DeviceMongo Device;
  WarningMongo Warning;
  RelationsMongo Relations;
};

// Lists of identifiers and nested records are mixed here: Parent, Child and Department hold
// references only, while Device, Computed and Warning are stored within the node.
struct NodeMongo {
  bson::ObjectID ID;
  std::string Name;
  std::string Uid;
  bson::ObjectID Model;
  std::vector<bson::ObjectID> Parent;
  std::vector<bson::ObjectID> Department;
  DeviceMongo Device;
  model::Custom Custom;
  // Complete model records, in contrast to Model above, which is a single identifier.
  std::vector<ModelMongo> Models;
  std::vector<bson::ObjectID> Child;
  bool HasChild = false;
  ComputedMongo Computed;
  WarningMongo Warning;
  bool Offined = false;
  // The three times are taken in whatever kind the store holds, and code reading them has to ask
  // for the kind first.
  bson::Value TimeoutTime;
  bson::Value ConnectTime;
  bson::Value CreateTime;
  std::string Status;
  std::string Type;
};

// Handlers and Settings stay untyped, so their contents are not checked when the event is decoded.
struct EventMongo {
  bson::ObjectID ID;
  std::string Name;
  std::string Owner;
  bson::M Settings;
  std::string Type;
  bson::A Handlers;
  bool Invalid = false;
};

struct EventHandlerMongo {
  bson::ObjectID ID;
  std::string HandlerName;
  bson::ObjectID Event;
  bson::M Settings;
  std::string Type;
};

// Users must be object identifiers, but Permission is a list of texts; null in either list becomes
// an empty element and is not skipped.
struct RoleMongo {
  bson::ObjectID ID;
  std::string Name;
  std::vector<bson::ObjectID> Users;
  std::vector<std::string> Permission;
  std::string Description;
};

struct UserMongo {
  bson::ObjectID ID;
  std::string Name;
  std::vector<bson::ObjectID> Department;
  std::vector<bson::ObjectID> Roles;
  std::string OpenID;
  std::string Phone;
};

// The three nested parts are free-form documents, unlike the typed records in Setting, so keys
// unknown to entity.h survive reading and writing here.
struct SettingMongo {
  bson::ObjectID ID;
  std::string Name;
  bson::M WarningMongo;
  bson::M EmailMongo;
  bson::M WechatMongo;
  std::string PropTag;
  bool OnlineCheck = false;
};

struct SystemVariableMongo {
  bson::ObjectID ID;
  std::string Name;
  std::string Uid;
  bson::Value Value;
};

// ----------------------------------------------------------- field lists

using bsonrec::B;
using bsonrec::BId;

// This list and the next four cover plain records from entity.h that the document records embed.
// Without them those types would not satisfy Record, and the embedding records would not compile.
inline auto BsonFields(const ExtraTag*) {
  return std::make_tuple(B("Key", "key", &ExtraTag::Key), B("Value", "value", &ExtraTag::Value));
}
inline auto BsonFields(const Command*) {
  return std::make_tuple(B("ID", "id", &Command::ID), B("Name", "name", &Command::Name));
}
inline auto BsonFields(const Network*) {
  return std::make_tuple(B("Timeout", "timeout", &Network::Timeout), B("Interval", "interval", &Network::Interval));
}
inline auto BsonFields(const Settings*) { return std::make_tuple(B("Network", "network", &Settings::Network)); }
// IntervalTime is an int64_t, so a stored 60.0 is read as 60, while 60.5 fails the document.
inline auto BsonFields(const Custom*) {
  return std::make_tuple(B("IntervalTime", "intervalTime", &Custom::IntervalTime), B("YPMC", "YPMC", &Custom::YPMC));
}
// A document with "groupName" is still read, through the lookup that ignores case, but the key is
// written back as "groupname".
inline auto BsonFields(const TagMongo*) {
  using T = TagMongo;
  return std::make_tuple(B("ID", "id", &T::ID), B("DataType", "dataType", &T::DataType), B("Type", "type", &T::Type),
                         B("Value", "value", &T::Value), B("Name", "name", &T::Name), B("Policy", "policy", &T::Policy),
                         B("GroupName", "groupname", &T::GroupName), B("Unit", "unit", &T::Unit),
                         B("Logic", "logic", &T::Logic), B("FormulaLogic", "formulaLogic", &T::FormulaLogic),
                         B("StatsMethod", "statsMethod", &T::StatsMethod), B("StatsTag", "statsTag", &T::StatsTag),
                         B("StatsInterval", "statsInterval", &T::StatsInterval), B("Mapping", "mapping", &T::Mapping),
                         B("Rules", "rules", &T::Rules));
}
inline auto BsonFields(const ExtraTagForRuleMongo*) {
  return std::make_tuple(B("ID", "id", &ExtraTagForRuleMongo::ID), B("Name", "name", &ExtraTagForRuleMongo::Name));
}
inline auto BsonFields(const RuleMongo*) {
  using T = RuleMongo;
  return std::make_tuple(B("ID", "id", &T::ID), B("Level", "level", &T::Level), B("Type", "type", &T::Type),
                         B("Description", "description", &T::Description), B("Logic", "logic", &T::Logic),
                         B("FormulaLogic", "formulaLogic", &T::FormulaLogic), B("Interval", "interval", &T::Interval),
                         B("Disable", "disable", &T::Disable), B("Handle", "handle", &T::Handle),
                         B("Alert", "alert", &T::Alert), B("ExtraTags", "extraTags", &T::ExtraTags),
                         B("Delay", "delay", &T::Delay), B("DeadZone", "deadZone", &T::DeadZone),
                         B("Once", "once", &T::Once));
}
inline auto BsonFields(const ComputedMongo*) {
  return std::make_tuple(B("Auto", "auto", &ComputedMongo::Auto), B("Tags", "tags", &ComputedMongo::Tags),
                         B("ExtraTags", "extraTags", &ComputedMongo::ExtraTags));
}
inline auto BsonFields(const DeviceMongo*) {
  return std::make_tuple(B("Driver", "driver", &DeviceMongo::Driver), B("Tags", "tags", &DeviceMongo::Tags),
                         B("Commands", "commands", &DeviceMongo::Commands),
                         B("Settings", "settings", &DeviceMongo::Settings));
}
// The member's name is what error texts show: a "rules" entry that is not an array is reported as
// field RuleMongo with key "rules".
inline auto BsonFields(const WarningMongo*) {
  return std::make_tuple(B("RestrainWarning", "restrainWarning", &WarningMongo::RestrainWarning),
                         B("RuleMongo", "rules", &WarningMongo::RuleMongo));
}
inline auto BsonFields(const RelationsMongo*) {
  return std::make_tuple(B("Child", "child", &RelationsMongo::Child), B("Parent", "parent", &RelationsMongo::Parent));
}
// BId applies wherever a model is encoded, also inside NodeMongo::Models, so embedded models carry
// "_id" in the store as well.
inline auto BsonFields(const ModelMongo*) {
  using T = ModelMongo;
  return std::make_tuple(BId("ID", &T::ID), B("Name", "name", &T::Name), B("Computed", "computed", &T::Computed),
                         B("Device", "device", &T::Device), B("Warning", "warning", &T::Warning),
                         B("Relations", "relations", &T::Relations));
}
// The order here is the order of the written document and of the JSON answer, so inserting an
// entry moves the ones after it.
inline auto BsonFields(const NodeMongo*) {
  using T = NodeMongo;
  return std::make_tuple(BId("ID", &T::ID), B("Name", "name", &T::Name), B("Uid", "uid", &T::Uid),
                         B("Model", "model", &T::Model), B("Parent", "parent", &T::Parent),
                         B("Department", "department", &T::Department), B("Device", "device", &T::Device),
                         B("Custom", "custom", &T::Custom), B("Models", "models", &T::Models),
                         B("Child", "child", &T::Child), B("HasChild", "hasChild", &T::HasChild),
                         B("Computed", "computed", &T::Computed), B("Warning", "warning", &T::Warning),
                         B("Offined", "offlined", &T::Offined), B("TimeoutTime", "timeoutTime", &T::TimeoutTime),
                         B("ConnectTime", "connectTime", &T::ConnectTime),
                         B("CreateTime", "createTime", &T::CreateTime), B("Status", "status", &T::Status),
                         B("Type", "type", &T::Type));
}
inline auto BsonFields(const EventMongo*) {
  using T = EventMongo;
  return std::make_tuple(BId("ID", &T::ID), B("Name", "name", &T::Name), B("Owner", "owner", &T::Owner),
                         B("Settings", "settings", &T::Settings), B("Type", "type", &T::Type),
                         B("Handlers", "handlers", &T::Handlers), B("Invalid", "invalid", &T::Invalid));
}
inline auto BsonFields(const EventHandlerMongo*) {
  using T = EventHandlerMongo;
  return std::make_tuple(BId("ID", &T::ID), B("HandlerName", "handlerName", &T::HandlerName),
                         B("Event", "event", &T::Event), B("Settings", "settings", &T::Settings),
                         B("Type", "type", &T::Type));
}
inline auto BsonFields(const RoleMongo*) {
  using T = RoleMongo;
  return std::make_tuple(BId("ID", &T::ID), B("Name", "name", &T::Name), B("Users", "users", &T::Users),
                         B("Permission", "permission", &T::Permission),
                         B("Description", "description", &T::Description));
}
inline auto BsonFields(const UserMongo*) {
  using T = UserMongo;
  return std::make_tuple(BId("ID", &T::ID), B("Name", "name", &T::Name), B("Department", "department", &T::Department),
                         B("Roles", "roles", &T::Roles), B("OpenID", "openid", &T::OpenID),
                         B("Phone", "phone", &T::Phone));
}
// The keys lack the Mongo ending of the members and equal those of Setting, so both forms have the
// same JSON keys at this level.
inline auto BsonFields(const SettingMongo*) {
  using T = SettingMongo;
  return std::make_tuple(BId("ID", &T::ID), B("Name", "name", &T::Name), B("WarningMongo", "warning", &T::WarningMongo),
                         B("EmailMongo", "email", &T::EmailMongo), B("WechatMongo", "wechat", &T::WechatMongo),
                         B("PropTag", "propTag", &T::PropTag), B("OnlineCheck", "onlineCheck", &T::OnlineCheck));
}
// Value takes any kind, so a wrong kind can only be reported for the other three fields.
inline auto BsonFields(const SystemVariableMongo*) {
  using T = SystemVariableMongo;
  return std::make_tuple(BId("ID", &T::ID), B("Name", "name", &T::Name), B("Uid", "uid", &T::Uid),
                         B("Value", "value", &T::Value));
}

}  // namespace svc::model
