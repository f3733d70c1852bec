// The platform's entity records in their plain form, as the cache snapshots
// and the node lists of gateway records carry them in JSON.
//
// Every record lists its fields once in JsonFields (field name for %+v,
// JSON key, member); decoding, encoding and printing follow from that list
// (service/json/json.h). Tables (text keys to any value) are AnyMap so that
// an absent table stays distinct from an empty one, as in DataMessage.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/json/json.h"
#include "service/model/data_message.h"

namespace svc::model {

// Text keys to numbers; nullopt is absent.
using NumberMap = std::optional<std::map<std::string, double>>;

// Used for the tags of both Computed and Device. Value keeps whatever JSON kind it was given.
// TagMongo is the document form and has one more table, Mapping, that this form does not carry.
struct Tag {
  std::string ID;
  std::string DataType;
  std::string Type;
  // A default-constructed Any is JSON null, so a tag without a value differs from one holding 0,
  // false or an empty text.
  Any Value;
  std::string Name;
  std::string Policy;
  std::string GroupName;
  std::string Unit;
  AnyMap Logic;
  std::string FormulaLogic;
  std::string StatsMethod;
  std::string StatsTag;
  std::string StatsInterval;
  // Numbers only, unlike Logic. Test the optional before reading it, since an absent table is
  // nullopt and not an empty map.
  NumberMap Rules;
};

// ComputedMongo embeds this record unchanged, so a new member has to be added to the BsonFields
// list in mongo.h as well as to JsonFields below.
struct ExtraTag {
  std::string Key;
  std::string Value;
};

// Not interchangeable with ExtraTag: the keys are "id" and "name" here, "key" and "value" there.
struct ExtraTagForRule {
  std::string Id;
  std::string Name;
};

// Interval, Delay and DeadZone are plain doubles starting at 0, so a missing number and an
// explicit 0 look the same afterwards. RuleMongo keeps these three as untyped values, so copying
// from there has to deal with entries that are not numbers.
struct Rule {
  std::string ID;
  std::string Level;
  std::string Type;
  std::string Description;
  AnyMap Logic;
  std::string FormulaLogic;
  double Interval = 0;
  bool Disable = false;
  bool Handle = false;
  bool Alert = false;
  std::vector<ExtraTagForRule> ExtraTags;
  double Delay = 0;
  double DeadZone = 0;
  bool Once = false;
};

struct Computed {
  bool Auto = false;
  std::vector<Tag> Tags;
  std::vector<ExtraTag> ExtraTags;
};

struct Command {
  std::string ID;
  std::string Name;
};

struct Network {
  double Timeout = 0;
  double Interval = 0;
};

// The device settings of a node or model.
struct Settings {
  // The type is qualified because the member has the same name. With a bare Network the name would
  // change its meaning inside the struct, which is ill-formed. The same holds for the other
  // members written with model:: below.
  model::Network Network;
};

// Shared by Node and Model, so a member added here appears in both. DeviceMongo uses its own tag
// type but takes Command and Settings from this file as they are.
struct Device {
  std::string Driver;
  std::vector<Tag> Tags;
  std::vector<Command> Commands;
  model::Settings Settings;
};

struct Warning {
  bool RestrainWarning = false;
  std::vector<model::Rule> Rule;  // key "rules"
};

// Both lists hold text, where RelationsMongo has object identifiers, so going from one form to the
// other means formatting or parsing each entry.
struct Relations {
  std::vector<std::string> Child;
  std::vector<std::string> Parent;
};

// Embedded by NodeMongo too. IntervalTime is a whole number, unlike the double Interval of Network
// and Rule.
struct Custom {
  int64_t IntervalTime = 0;
  std::string YPMC;
};

// Nested records are held by value, so copying a Node copies its tags, commands and rules as well.
// Compared with NodeMongo there is no Models list and no HasChild flag, and identifiers are text.
struct Node {
  std::string ID;
  std::string Uid;
  std::string Name;
  // A text, not a nested record. The member hides the struct of that name inside Node, where the
  // struct would have to be written model::Model.
  std::string Model;
  model::Computed Computed;
  model::Device Device;
  std::vector<std::string> Department;
  std::vector<std::string> Parent;
  std::vector<std::string> Child;
  model::Warning Warning;
  bool Offined = false;  // key "offlined"
  // The three times are text here but untyped values in NodeMongo, so a conversion has to choose
  // the text format.
  std::string TimeoutTime;
  std::string ConnectTime;
  std::string CreateTime;
  std::string Status;
  std::string Type;
  model::Custom Custom;
};

// Has the same Computed, Device and Warning parts as Node, but keeps its parents and children
// together in Relations instead of in two lists of its own.
struct Model {
  std::string ID;
  std::string Name;
  model::Computed Computed;
  model::Device Device;
  model::Warning Warning;
  model::Relations Relations;
};

// Handlers may mix elements of different JSON kinds, so check the kind of an element before
// reading it.
struct Event {
  std::string ID;
  std::string Name;
  std::string Owner;
  AnyMap Settings;
  std::string Type;
  std::vector<Any> Handlers;
  bool Invalid = false;
};

// The member Event is a text and hides the struct Event within this record; EventHandlerMongo
// holds an object identifier in its place.
struct EventHandler {
  std::string ID;
  std::string HandlerName;
  std::string Event;
  AnyMap Settings;
  std::string Type;
};

// Permission is a list of texts in both forms, while Users holds object identifiers in RoleMongo.
struct Role {
  std::string ID;
  std::string Name;
  std::vector<std::string> Users;
  std::vector<std::string> Permission;
  std::string Description;
};

struct User {
  std::string ID;
  std::string Name;
  std::vector<std::string> Department;
  std::vector<std::string> Roles;
  std::string OpenID;
  std::string Phone;
};

struct WarningKind {
  std::string ID;
  std::string Name;
  bool Alert = false;
  bool Handle = false;
};

// Typed counterpart of SettingMongo::WarningMongo, which is a free-form document and may therefore
// hold keys that have no member here.
struct WarningSetting {
  std::string Audio;
  std::vector<model::WarningKind> WarningKind;  // key "warningkind"
};

struct Email {
  std::string Host;
  int64_t Port = 0;
  std::string From;
  std::vector<std::string> To;
  std::string Password;
};

struct Wechat {
  std::string AppID;
  std::string Secret;
};

// The platform's system settings.
struct Setting {
  std::string ID;
  std::string Name;
  WarningSetting Warning;
  model::Email Email;
  model::Wechat Wechat;
  std::string PropTag;
  bool OnlineCheck = false;
};

struct SystemVariable {
  std::string ID;
  std::string Name;
  std::string Uid;
  Any Value;
};

// ---- JSON keys and printed names ----

#define SVC_MODEL_F(field, key) ::svc::json::F(#field, key, &T::field)

// The pointer only selects the overload and is never read, so a null pointer of the right type
// will do. The macro expects the alias T in each of these functions and makes the printed name
// from the member's own name. A member left out of the list is neither decoded, encoded nor
// printed.
inline auto JsonFields(const Tag*) {
  using T = Tag;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(DataType, "dataType"), SVC_MODEL_F(Type, "type"),
                         SVC_MODEL_F(Value, "value"), SVC_MODEL_F(Name, "name"), SVC_MODEL_F(Policy, "policy"),
                         SVC_MODEL_F(GroupName, "groupname"), SVC_MODEL_F(Unit, "unit"), SVC_MODEL_F(Logic, "logic"),
                         SVC_MODEL_F(FormulaLogic, "formulaLogic"), SVC_MODEL_F(StatsMethod, "statsMethod"),
                         SVC_MODEL_F(StatsTag, "statsTag"), SVC_MODEL_F(StatsInterval, "statsInterval"),
                         SVC_MODEL_F(Rules, "rules"));
}
inline auto JsonFields(const ExtraTag*) {
  using T = ExtraTag;
  return std::make_tuple(SVC_MODEL_F(Key, "key"), SVC_MODEL_F(Value, "value"));
}
inline auto JsonFields(const ExtraTagForRule*) {
  using T = ExtraTagForRule;
  return std::make_tuple(SVC_MODEL_F(Id, "id"), SVC_MODEL_F(Name, "name"));
}
inline auto JsonFields(const Rule*) {
  using T = Rule;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(Level, "level"), SVC_MODEL_F(Type, "type"),
                         SVC_MODEL_F(Description, "description"), SVC_MODEL_F(Logic, "logic"),
                         SVC_MODEL_F(FormulaLogic, "formulaLogic"), SVC_MODEL_F(Interval, "interval"),
                         SVC_MODEL_F(Disable, "disable"), SVC_MODEL_F(Handle, "handle"), SVC_MODEL_F(Alert, "alert"),
                         SVC_MODEL_F(ExtraTags, "extraTags"), SVC_MODEL_F(Delay, "delay"),
                         SVC_MODEL_F(DeadZone, "deadZone"), SVC_MODEL_F(Once, "once"));
}
inline auto JsonFields(const Computed*) {
  using T = Computed;
  return std::make_tuple(SVC_MODEL_F(Auto, "auto"), SVC_MODEL_F(Tags, "tags"), SVC_MODEL_F(ExtraTags, "extraTags"));
}
inline auto JsonFields(const Command*) {
  using T = Command;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(Name, "name"));
}
inline auto JsonFields(const Network*) {
  using T = Network;
  return std::make_tuple(SVC_MODEL_F(Timeout, "timeout"), SVC_MODEL_F(Interval, "interval"));
}
inline auto JsonFields(const Settings*) {
  using T = Settings;
  return std::make_tuple(SVC_MODEL_F(Network, "network"));
}
inline auto JsonFields(const Device*) {
  using T = Device;
  return std::make_tuple(SVC_MODEL_F(Driver, "driver"), SVC_MODEL_F(Tags, "tags"), SVC_MODEL_F(Commands, "commands"),
                         SVC_MODEL_F(Settings, "settings"));
}
// The list member is called Rule but travels under "rules". Renaming the member would change the
// printed name and leave the JSON as it is.
inline auto JsonFields(const Warning*) {
  using T = Warning;
  return std::make_tuple(SVC_MODEL_F(RestrainWarning, "restrainWarning"), SVC_MODEL_F(Rule, "rules"));
}
inline auto JsonFields(const Relations*) {
  using T = Relations;
  return std::make_tuple(SVC_MODEL_F(Child, "child"), SVC_MODEL_F(Parent, "parent"));
}
// "YPMC" is the one key in these lists that starts with a capital.
inline auto JsonFields(const Custom*) {
  using T = Custom;
  return std::make_tuple(SVC_MODEL_F(IntervalTime, "intervalTime"), SVC_MODEL_F(YPMC, "YPMC"));
}
// Printing shows the member's spelling, Offined, while the JSON key is "offlined"; the two are
// independent, so keep the key when touching the name.
inline auto JsonFields(const Node*) {
  using T = Node;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(Uid, "uid"), SVC_MODEL_F(Name, "name"),
                         SVC_MODEL_F(Model, "model"), SVC_MODEL_F(Computed, "computed"),
                         SVC_MODEL_F(Device, "device"), SVC_MODEL_F(Department, "department"),
                         SVC_MODEL_F(Parent, "parent"), SVC_MODEL_F(Child, "child"), SVC_MODEL_F(Warning, "warning"),
                         SVC_MODEL_F(Offined, "offlined"), SVC_MODEL_F(TimeoutTime, "timeoutTime"),
                         SVC_MODEL_F(ConnectTime, "connectTime"), SVC_MODEL_F(CreateTime, "createTime"),
                         SVC_MODEL_F(Status, "status"), SVC_MODEL_F(Type, "type"), SVC_MODEL_F(Custom, "custom"));
}
inline auto JsonFields(const Model*) {
  using T = Model;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(Name, "name"), SVC_MODEL_F(Computed, "computed"),
                         SVC_MODEL_F(Device, "device"), SVC_MODEL_F(Warning, "warning"),
                         SVC_MODEL_F(Relations, "relations"));
}
inline auto JsonFields(const Event*) {
  using T = Event;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(Name, "name"), SVC_MODEL_F(Owner, "owner"),
                         SVC_MODEL_F(Settings, "settings"), SVC_MODEL_F(Type, "type"),
                         SVC_MODEL_F(Handlers, "handlers"), SVC_MODEL_F(Invalid, "invalid"));
}
inline auto JsonFields(const EventHandler*) {
  using T = EventHandler;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(HandlerName, "handlerName"), SVC_MODEL_F(Event, "event"),
                         SVC_MODEL_F(Settings, "settings"), SVC_MODEL_F(Type, "type"));
}
inline auto JsonFields(const Role*) {
  using T = Role;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(Name, "name"), SVC_MODEL_F(Users, "users"),
                         SVC_MODEL_F(Permission, "permission"), SVC_MODEL_F(Description, "description"));
}
inline auto JsonFields(const User*) {
  using T = User;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(Name, "name"), SVC_MODEL_F(Department, "department"),
                         SVC_MODEL_F(Roles, "roles"), SVC_MODEL_F(OpenID, "openid"), SVC_MODEL_F(Phone, "phone"));
}
inline auto JsonFields(const WarningKind*) {
  using T = WarningKind;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(Name, "name"), SVC_MODEL_F(Alert, "alert"),
                         SVC_MODEL_F(Handle, "handle"));
}
inline auto JsonFields(const WarningSetting*) {
  using T = WarningSetting;
  return std::make_tuple(SVC_MODEL_F(Audio, "audio"), SVC_MODEL_F(WarningKind, "warningkind"));
}
inline auto JsonFields(const Email*) {
  using T = Email;
  return std::make_tuple(SVC_MODEL_F(Host, "host"), SVC_MODEL_F(Port, "port"), SVC_MODEL_F(From, "from"),
                         SVC_MODEL_F(To, "to"), SVC_MODEL_F(Password, "password"));
}
inline auto JsonFields(const Wechat*) {
  using T = Wechat;
  return std::make_tuple(SVC_MODEL_F(AppID, "appid"), SVC_MODEL_F(Secret, "secret"));
}
// Warning, Email and Wechat are records with lists of their own above, so their keys are
// maintained there and not here.
inline auto JsonFields(const Setting*) {
  using T = Setting;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(Name, "name"), SVC_MODEL_F(Warning, "warning"),
                         SVC_MODEL_F(Email, "email"), SVC_MODEL_F(Wechat, "wechat"), SVC_MODEL_F(PropTag, "propTag"),
                         SVC_MODEL_F(OnlineCheck, "onlineCheck"));
}
inline auto JsonFields(const SystemVariable*) {
  using T = SystemVariable;
  return std::make_tuple(SVC_MODEL_F(ID, "id"), SVC_MODEL_F(Name, "name"), SVC_MODEL_F(Uid, "uid"),
                         SVC_MODEL_F(Value, "value"));
}

#undef SVC_MODEL_F

}  // namespace svc::model
