// Shared machinery of the MQTT client layer: the io_context that drives
// every tcp, unix and TLS client, the worker pool that runs message handlers,
// and a one-shot completion used by the blocking calls.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "service/tools/error.h"

namespace svc::mqtt::internal {

// The process's io_context for tcp, unix and TLS clients; its threads start on
// first use.
boost::asio::io_context& IoContext();

// Runs fn on the worker pool. An exception thrown by fn is caught and logged.
void Dispatch(std::function<void()> fn);
// Runs fn on the pool for calls that may block (host name lookups).
void Blocking(std::function<void()> fn);
// Logs an exception a message handler let escape.
void LogHandlerError(const char* what);
// Runs fn here, catching and logging an exception as Dispatch does (a
// template, so that an inline handler call needs no std::function).
template <typename Fn>
void RunHandler(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LogHandlerError(e.what());
  } catch (...) {
    LogHandlerError("unknown exception");
  }
}

// Stops and joins the io threads and the worker pool.
void StopRuntime();

// A one-shot completion: the first Complete wins, Wait blocks until then.
class Waiter {
 public:
  void Complete(Error err = Error()) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      done_ = true;
      err_ = std::move(err);
    }
    cv_.notify_all();
  }
  // Waits until completed or until the deadline; on the deadline returns
  // Error(timeout_text).
  Error Wait(std::optional<std::chrono::steady_clock::time_point> deadline,
             const std::string& timeout_text) {
    std::unique_lock lk(mu_);
    if (deadline) {
      if (!cv_.wait_until(lk, *deadline, [&] { return done_; })) return Error(timeout_text);
    } else {
      cv_.wait(lk, [&] { return done_; });
    }
    return err_;
  }
  bool done() const {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
};

}  // namespace svc::mqtt::internal
