// The profiling server: CPU and heap profiles in the pprof format under
// /debug/pprof/, plus an index page.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "service/http/http.h"

namespace svc::app {

class PprofServer {
 public:
  PprofServer();
  // Listens on address (":19000") and serves until Close.
  Error ListenAndServe(const std::string& address);
  // Ends a CPU profile in progress and closes the server.
  void Close();
  svc::http::Server& server() { return server_; }

 private:
  svc::http::Err Profile(svc::http::Context& c);
  svc::http::Err Heap(svc::http::Context& c);

  svc::http::Server server_;
  std::mutex mu_;  // guards closed_ and the one CPU profile at a time
  std::condition_variable cv_;
  bool closed_ = false;
  std::atomic<bool> profiling_{false};
};

// Hands the allocator's free pages back to the system. Memory freed after a
// burst of work (a large list of records decoded and dropped) otherwise
// stays in the process's resident set. Does nothing without tcmalloc.
void ReleaseFreeMemory();

}  // namespace svc::app
