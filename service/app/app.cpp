/*
 * Builds the service from its settings and component hooks, runs its HTTP, gRPC and profiling
 * servers, and takes them down on SIGTERM or SIGINT. NewApp prepares logging, template limits,
 * connections and servers; the caller can then add routes and RPC services before Run, which
 * starts the handlers and servers and never returns. Stop signals are blocked in every thread
 * started after BlockStopSignals, so that Run alone collects them with sigwait. Each server that
 * Run starts has its own thread, which stop() joins once that server has been closed.
 */
#include "service/app/app.h"

#include <execinfo.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "service/app/pprof.h"
#include "service/config/config.h"
#include "service/logger/logger.h"
#include "service/restful_api/restful_api.h"
#include "service/template/budget.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro and Clang through __has_feature. The Clang test is
// nested because a compiler without __has_feature could not parse it in a single condition.
#define TW_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_LEAK_CHECK 1
#endif
#endif
#ifdef TW_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace svc::app {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// Ends the process without running static destructors or atexit handlers, because server threads
// may still be using those objects. _Exit need not flush buffered output, so the C++ and C streams
// are flushed first.
[[noreturn]] void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#ifdef TW_LEAK_CHECK
  // _Exit skips the leak check an address-sanitizer build makes at exit;
  // make it here so that a stopped service still reports its leaks.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

// Answers every call for a method no registered service has with
// UNIMPLEMENTED. It also lets the server start with no services at all.
class UnimplementedService : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      // The call is finished as soon as the reactor exists, without reading a message. gRPC calls
      // OnDone once it no longer needs the reactor, which makes that the place to delete it.
      Reactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      void OnDone() override { delete this; }
    };
    return new Reactor;
  }
};

class GrpcServer : public RpcServer {
 public:
  GrpcServer() { builder_.RegisterCallbackGenericService(&unimplemented_); }

  // The builder keeps only the pointer, so the service must outlive the server. Registration has
  // effect only before Start, which builds the server from what was registered.
  void RegisterService(grpc::Service* service) override { builder_.RegisterService(service); }

  // Listens on address; false with the error text when that fails.
  bool Start(const std::string& address, std::string* err) {
    int port = 0;
    // Refuse a port another process holds: no port sharing.
    builder_.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // gRPC stores the bound port in port while the server is being built and leaves 0 if binding
    // failed, hence the check of both server_ and port below.
    builder_.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
    server_ = builder_.BuildAndStart();
    if (!server_ || port == 0) {
      *err = "listen tcp " + address + ": bind: address already in use or not available";
      server_.reset();
      return false;
    }
    port_ = port;
    return true;
  }
  void Wait() {
    if (server_) server_->Wait();
  }
  // The deadline is the current time, so calls still running are cancelled rather than waited for.
  // Shutdown also releases the thread blocked in Wait.
  void Stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  int port() const { return port_; }

 private:
  // Declared before server_ so that it is destroyed after it: the running server still refers to
  // this service.
  UnimplementedService unimplemented_;
  grpc::ServerBuilder builder_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

class AppImpl : public App {
 public:
  explicit AppImpl(const Components& c) : components_(c) {}

  // Null unless service.rpcEnable is on, so callers must check it before registering services.
  RpcServer* GetRpcServer() override { return rpc_.get(); }
  svc::http::Server& GetServer() override { return *http_; }
  [[noreturn]] void Run(const std::vector<Handler*>& handlers) override;

  std::string host;
  int64_t port = 0;
  int64_t pprofPort = 0;
  int64_t rpcPort = 0;
  bool rpcEnable = false;
  bool serviceEnable = false;
  bool servicePprofEnable = false;
  std::unique_ptr<svc::http::Server> http_;
  std::unique_ptr<GrpcServer> rpc_;

 private:
  void stop();

  // A copy of the hooks, since the close functions are needed at shutdown, long after the caller's
  // object may be gone.
  Components components_;
  std::unique_ptr<PprofServer> pprof_;
  std::thread pprof_thread_, http_thread_, rpc_thread_;
};

void CallIf(const std::function<void()>& f) {
  if (f) f();
}

// Handlers start in list order on the calling thread, before any server listens, and stop in the
// same order before the connections close. Blocking the signals again does no harm and covers a
// caller that changed the mask after NewApp.
void AppImpl::Run(const std::vector<Handler*>& handlers) {
  BlockStopSignals();
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);

  for (Handler* h : handlers) h->Start();

  if (servicePprofEnable) {
    pprof_ = std::make_unique<PprofServer>();
    std::string addr = ":" + std::to_string(pprofPort);
    pprof_thread_ = std::thread([this, addr] {
      Error err = pprof_->ListenAndServe(addr);
      if (err) svc::logger::Error(err.text());
    });
  }

  if (serviceEnable) {
    std::string addr = JoinHostPort(host, static_cast<int>(port));
    // Listening happens on this thread, so Run does not wait for it. A failure ends the whole
    // process with status 1, without stopping the handlers; a profiling server failure above is
    // only logged.
    http_thread_ = std::thread([this, addr] {
      Error err = http_->Listen(addr);
      if (!err) err = http_->Serve();
      if (err) {
        svc::logger::Error(err.text());
        ExitProcess(1);
      }
    });
  }

  if (rpcEnable) {
    std::string addr = JoinHostPort(host.empty() ? "0.0.0.0" : host, static_cast<int>(rpcPort));
    std::string err;
    if (!rpc_->Start(addr, &err)) {
      svc::logger::Error(err);
      ExitProcess(1);
    }
    rpc_thread_ = std::thread([this] {
      rpc_->Wait();
      std::string line = "Rpc Server Port: " + std::to_string(rpc_->port()) + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    });
  }

  int sig = 0;
  // A blocked signal stays pending, so one that arrived while the handlers were starting is picked
  // up here at once. A nonzero result is an error and leaves no signal to act on, so the wait is
  // repeated.
  while (sigwait(&set, &sig) != 0) {
  }
  std::string name = SignalName(sig);
  std::cout << "收到关闭信号{" << name << "} " << std::endl;

  for (Handler* h : handlers) h->Stop();
  stop();
  svc::logger::Debugln("关闭服务,", name);
  ExitProcess(0);
}

// Errors are logged and do not cut the shutdown short. Each server is closed before its thread is
// joined, because the thread is blocked inside that server until then.
void AppImpl::stop() {
  CallIf(components_.closeInflux);
  CallIf(components_.closeMongo);
  CallIf(components_.closeRedis);
  CallIf(components_.closeSql);
  CallIf(components_.closeMqtt);
  CallIf(components_.closeRabbit);
  if (components_.closeTaos) {
    Error err = components_.closeTaos();
    if (err) svc::logger::Errorln("关闭taos错误,", err.text());
  }
  if (rpc_) {
    rpc_->Stop();
    if (rpc_thread_.joinable()) rpc_thread_.join();
  }
  if (pprof_) pprof_->Close();
  Error err = http_->Close();
  if (err) svc::logger::Errorln("关闭http错误,", err.text());
  if (http_thread_.joinable()) http_thread_.join();
  if (pprof_thread_.joinable()) pprof_thread_.join();
}

}  // namespace

// Affects the calling thread and the threads it creates later, which inherit the mask. It must
// therefore run before any other thread exists; a thread left unblocked could take the signal and
// end the process by default action.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A colon marks an IPv6 address, which needs brackets to keep its colons apart from the port:
// "::1" and 80 give "[::1]:80". Pass the host without brackets.
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGKILL: return "killed";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(sig);
  }
}

svc::http::MiddlewareFunc CORS() {
  return [](svc::http::HandlerFunc next) -> svc::http::HandlerFunc {
    return [next = std::move(next)](svc::http::Context& c) -> svc::http::Err {
      auto& res = c.response();
      // Other methods get their headers before next runs, so they are in place when the handler
      // writes its answer. OPTIONS is answered here with 204 and next is not called, so route
      // handlers do not see preflight requests.
      if (c.request().method != "OPTIONS") {
        res.AddHeader("Vary", "Origin");
        res.SetHeader("Access-Control-Allow-Origin", "*");
        res.SetHeader("Access-Control-Expose-Headers", "count,token");
        return next(c);
      }
      res.AddHeader("Vary", "Origin");
      res.AddHeader("Vary", "Access-Control-Request-Method");
      res.AddHeader("Vary", "Access-Control-Request-Headers");
      res.SetHeader("Access-Control-Allow-Origin", "*");
      res.SetHeader("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
      res.SetHeader("Access-Control-Allow-Headers", "Authorization,Origin,Content-Type,Accept");
      return c.NoContent(204);
    };
  };
}

namespace {
// Up to 4096 bytes of the current thread's stack, one frame a line.
std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // names is null when backtrace_symbols cannot allocate, which gives an empty text. The loop ends
  // once 4096 bytes are reached, and the resize below cuts the frame that went over.
  for (int i = 0; names && i < n && out.size() < 4096; ++i) {
    out.append(names[i]);
    out.push_back('\n');
  }
  // The strings lie in the same allocation as the array, so this single free releases them all.
  std::free(names);
  if (out.size() > 4096) out.resize(4096);
  return out;
}
}  // namespace

svc::http::MiddlewareFunc Recover() {
  return [](svc::http::HandlerFunc next) -> svc::http::HandlerFunc {
    return [next = std::move(next)](svc::http::Context& c) -> svc::http::Err {
      std::string what;
      try {
        return next(c);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown failure";
      }
      svc::logger::Errorf("[PANIC RECOVER] %s %s", what, StackText());
      return svc::http::MakeError(what);
    };
  };
}

namespace {

// The template engine's limits (template.*): a value of 0 or less keeps
// that limit's default.
void ConfigureTemplates() {
  svc::template_::Limits limits;
  if (int64_t ms = svc::config::GetInt("template.renderTimeout"); ms > 0) {
    limits.render_timeout = std::chrono::milliseconds(ms);
  }
  if (int64_t mib = svc::config::GetInt("template.renderMemory"); mib > 0) {
    // Converts MiB to bytes: 256 becomes 268435456. The cap of 1048576 MiB (1 TiB) keeps the shift
    // from overflowing on huge settings.
    limits.render_memory = static_cast<size_t>(std::min<int64_t>(mib, int64_t{1} << 20)) << 20;
  }
  for (auto& name : svc::config::GetStrings("template.envAllow")) {
    if (name.find('.') != std::string::npos) {
      svc::logger::Warnf("template.envAllow: %s is a settings name; templates never read settings", name);
      continue;
    }
    limits.env_allow.push_back(std::move(name));
  }
  limits.host_lookup = svc::config::GetBool("template.hostLookup");
  if (int64_t ms = svc::config::GetInt("template.hostLookupTimeout"); ms > 0) {
    limits.host_lookup_timeout = std::chrono::milliseconds(ms);
  }
  svc::template_::Configure(std::move(limits));
}

// Ends the process with status 1 when an enabled server's port setting is
// not a TCP port.
void RequirePort(const char* key, bool enabled, int64_t port) {
  // The port of a disabled server is not checked. For an enabled one 0 is refused, as is 70000,
  // which cut to 16 bits would be 4464.
  if (!enabled || (port >= 1 && port <= 65535)) return;
  svc::logger::Fatal(std::string(key) + " " + svc::config::GetString(key) + " is not a port (1-65535)");
}

}  // namespace

std::unique_ptr<App> NewApp(const Components& c) {
  // Comes first because the logger and the component hooks may create threads, which must inherit
  // the blocked signals.
  BlockStopSignals();
  svc::logger::Init(svc::config::GetString("log.level"), svc::config::GetString("log.file"));
  ConfigureTemplates();
  CallIf(c.traefik);
  CallIf(c.influx);
  CallIf(c.taos);
  CallIf(c.mongo);
  CallIf(c.redis);
  CallIf(c.sql);
  CallIf(c.mqtt);
  CallIf(c.rabbit);
  CallIf(c.mqApi);
  CallIf(c.cache);

  auto app = std::make_unique<AppImpl>(c);
  app->host = svc::config::GetString("service.host");
  app->port = svc::config::GetInt("service.port");
  app->pprofPort = svc::config::GetInt("service.pprofPort");
  app->rpcPort = svc::config::GetInt("service.rpcPort");
  app->rpcEnable = svc::config::GetBool("service.rpcEnable");
  app->serviceEnable = svc::config::GetBool("service.enable");
  app->servicePprofEnable = svc::config::GetBool("service.pprofEnable");

  // A port outside 1-65535 would be cut to 16 bits by the socket layer and
  // the server would quietly listen somewhere else; refuse it instead.
  RequirePort("service.port", app->serviceEnable, app->port);
  RequirePort("service.rpcPort", app->rpcEnable, app->rpcPort);
  RequirePort("service.pprofPort", app->servicePprofEnable, app->pprofPort);

  // Runs after the connection hooks and the port checks, so a bad port ends the process before any
  // data action is taken.
  if (c.dataAction) c.dataAction(svc::config::GetString("data.action"));

  svc::http::ServerOptions http_opts;
  const int64_t max_conns = svc::config::GetInt("service.maxConns");
  if (max_conns > 0) http_opts.max_connections = static_cast<size_t>(max_conns);
  app->http_ = std::make_unique<svc::http::Server>(http_opts);
  app->http_->Use(CORS());
  app->http_->Use(Recover());
  if (svc::config::GetBool("auth.middleware")) {
    if (!c.authFilter) {
      // Refuse to serve unprotected routes when protection was asked for.
      svc::logger::Fatal("auth.middleware is on, but this build has no authorization filter");
    }
    app->http_->Use(c.authFilter());
  }
  app->http_->SetErrorHandler(svc::restful_api::HTTPErrorHandler);

  // Created here rather than in Run so that the caller can register its services in between.
  if (app->rpcEnable) app->rpc_ = std::make_unique<GrpcServer>();
  return app;
}

}  // namespace svc::app
