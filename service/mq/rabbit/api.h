// A client for the RabbitMQ management HTTP API (libcurl, one request per
// call, basic authentication). Answers are returned as parsed JSON.
//
// Thread safety: calls may be made from any thread at once.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "service/tools/error.h"

namespace svc::mq::rabbit {

class ManagementClient {
 public:
  // endpoint like "http://host:15672"; fails when it is not a usable URL.
  // Creating the client does not contact the broker.
  static Result<std::shared_ptr<ManagementClient>> New(const std::string& endpoint, const std::string& username,
                                                       const std::string& password);

  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Username() const { return username_; }

  Result<nlohmann::json> Overview();
  // All virtual hosts when vhost is empty.
  Result<nlohmann::json> ListQueues(const std::string& vhost = "");
  Result<nlohmann::json> GetQueue(const std::string& vhost, const std::string& name);
  Result<nlohmann::json> ListExchanges(const std::string& vhost = "");
  Result<nlohmann::json> ListBindings(const std::string& vhost = "");
  Result<nlohmann::json> ListQueueBindings(const std::string& vhost, const std::string& queue);
  Result<nlohmann::json> ListConnections();

  // Closes a client connection by its name (as ListConnections shows it).
  Error CloseConnection(const std::string& name);

  // GET of a path below /api/ (already escaped), e.g. "nodes".
  Result<nlohmann::json> Get(const std::string& path);
  // DELETE of a path below /api/ (already escaped).
  Error Delete(const std::string& path);

  // Percent-encodes one path segment (a vhost "/" becomes "%2F").
  static std::string Segment(const std::string& s);

 private:
  // Sends one request; the answer body, or an error for a transport
  // failure or a status outside 2xx.
  Result<std::string> Request(const char* method, const std::string& path);

  ManagementClient(std::string endpoint, std::string username, std::string password)
      : endpoint_(std::move(endpoint)), username_(std::move(username)), password_(std::move(password)) {}

  std::string endpoint_;
  std::string username_;
  std::string password_;
};

}  // namespace svc::mq::rabbit
