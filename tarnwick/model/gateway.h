// The program's gateway records: one outside broker and the nodes whose
// real-time data goes to it, as the platform API and the debug endpoint
// send them in JSON; and the body of the program's success answers.
//
// The registry entry of a connected record (the outside client) lives with
// the client registry, not here.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "service/json/json.h"
#include "service/model/entity.h"

namespace tarnwick::model {

// The outside broker and the forwarding rules of one record.
struct Settings {
  int64_t Qos = 0;       // QoS of every publish: 0, 1 or 2
  int64_t Interval = 0;  // seconds between sends in interval mode; <= 0 means 1
  int64_t Timeout = 0;   // connect time-out in seconds; 0 means 30
  std::string ClientID;  // empty: a new random identifier per connection
  std::string Url;       // scheme://host:port; no "://" means tcp://
  std::string Username;
  std::string Password;  // never printed
  std::string Topic;     // empty in realData mode: "data/" + the node's uid
  std::string Template;  // empty: plain JSON
  std::string MessageType;  // exactly "realData": one publish per message; else interval mode
  std::vector<svc::model::Node> Node;
};

// One gateway record.
struct Gateway {
  std::string ID;
  std::string Name;
  std::string Type;
  model::Settings Settings;
};

// The success body of the program's HTTP endpoints.
struct Message {
  std::string Message;
};

inline auto JsonFields(const Settings*) {
  using T = Settings;
  using svc::json::F;
  return std::make_tuple(F("Qos", "qos", &T::Qos), F("Interval", "interval", &T::Interval),
                         F("Timeout", "timeout", &T::Timeout), F("ClientID", "clientid", &T::ClientID),
                         F("Url", "url", &T::Url), F("Username", "username", &T::Username),
                         svc::json::SecretF("Password", "password", &T::Password), F("Topic", "topic", &T::Topic),
                         F("Template", "template", &T::Template), F("MessageType", "messageType", &T::MessageType),
                         F("Node", "node", &T::Node));
}
inline auto JsonFields(const Gateway*) {
  using T = Gateway;
  using svc::json::F;
  return std::make_tuple(F("ID", "id", &T::ID), F("Name", "name", &T::Name), F("Type", "type", &T::Type),
                         F("Settings", "settings", &T::Settings));
}
inline auto JsonFields(const Message*) {
  using T = Message;
  return std::make_tuple(svc::json::F("Message", "message", &T::Message));
}

// %v / %+v through svc::Sprintf; the password prints empty.
template <svc::json::Record T>
void GoFormat(std::string& out, const T& v, bool plus) {
  svc::json::Print(out, v, plus);
}

}  // namespace tarnwick::model
