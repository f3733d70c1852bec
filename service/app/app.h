// The application frame: start-up of every enabled connection in a fixed
// order, the HTTP server with its application-wide middleware, the optional
// RPC and profiling servers, stop signals and the orderly shutdown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/http/http.h"
#include "service/tools/error.h"

namespace grpc {
class Service;
}

namespace svc::app {

// What a program hands to Run: Start is called once before any server
// starts and must return promptly; Stop once after a stop signal, before
// the frame closes its connections.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// The RPC server: services are registered before Run starts it.
class RpcServer {
 public:
  virtual ~RpcServer() = default;
  virtual void RegisterService(grpc::Service* service) = 0;
};

class App {
 public:
  virtual ~App() = default;
  // The RPC server, or nullptr when service.rpcEnable is false.
  virtual RpcServer* GetRpcServer() = 0;
  virtual svc::http::Server& GetServer() = 0;
  // Starts the handlers and servers, waits for a stop signal, stops
  // everything and ends the process. Never returns.
  [[noreturn]] virtual void Run(const std::vector<Handler*>& handlers) = 0;
};

// The start-up operation and the close of every connection, supplied by
// the component that owns it. NewApp calls the start-up operations in the
// order of the fields; stop calls the closes in the order of the fields.
// An empty function is skipped.
struct Components {
  std::function<void()> traefik;        // reverse-proxy settings of the API client
  std::function<void()> influx;         // time-series HTTP store
  std::function<void()> taos;           // time-series SQL store
  std::function<void()> mongo;          // document store
  std::function<void()> redis;          // key-value store
  std::function<void()> sql;            // SQL store
  std::function<void()> mqtt;           // platform MQTT broker
  std::function<void()> rabbit;         // RabbitMQ
  std::function<void()> mqApi;          // bus management API
  std::function<void()> cache;          // platform data caches
  std::function<void(const std::string&)> dataAction;  // bus selector
  std::function<svc::http::MiddlewareFunc()> authFilter;  // when auth.middleware is on

  std::function<void()> closeInflux;
  std::function<void()> closeMongo;
  std::function<void()> closeRedis;
  std::function<void()> closeSql;
  std::function<void()> closeMqtt;
  std::function<void()> closeRabbit;
  std::function<Error()> closeTaos;
};

// Blocks the stop signals in the calling thread so that every thread
// started afterwards inherits the mask and Run can wait for them. Call it
// first thing in main.
void BlockStopSignals();

// Builds the application (see Components for the order of start-up).
std::unique_ptr<App> NewApp(const Components& components);

// Application-wide middleware.
svc::http::MiddlewareFunc CORS();
svc::http::MiddlewareFunc Recover();

// "host:port", with an IPv6 literal host put in brackets.
std::string JoinHostPort(const std::string& host, int port);

// The conventional name of a signal ("interrupt", "terminated").
std::string SignalName(int sig);

}  // namespace svc::app
