/*
 * Serves CPU and heap profiles, an index page and the process's command line from an HTTP server
 * of its own. The constructor binds the routes, ListenAndServe then occupies its caller, and Close
 * has to come from another thread. A CPU profile request sleeps on cv_ for its whole duration, so
 * closed_ and profiling_ tie the request threads to Close and to each other. Heap needs
 * TW_HAVE_TCMALLOC at build time and answers 501 without it.
 */
#include "service/app/pprof.h"

#include <gperftools/profiler.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#ifdef TW_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace svc::app {

namespace {
constexpr const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br>\n<br>\nProfiles:<br>\n"
    "<a href=\"profile?seconds=30\">profile</a>: CPU profile (pprof format; ?seconds=N, default 30)<br>\n"
    "<a href=\"heap\">heap</a>: sampled heap profile (pprof format; needs TCMALLOC_SAMPLE_PARAMETER set at start)<br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
    "</body></html>\n";
}  // namespace

PprofServer::PprofServer() {
  server_.GET("/debug/pprof/", [](svc::http::Context& c) { return c.Blob(200, "text/html; charset=utf-8", kIndex); });
  server_.GET("/debug/pprof", [](svc::http::Context& c) { return c.Blob(200, "text/html; charset=utf-8", kIndex); });
  server_.GET("/debug/pprof/profile", [this](svc::http::Context& c) { return Profile(c); });
  server_.GET("/debug/pprof/heap", [this](svc::http::Context& c) { return Heap(c); });
  server_.GET("/debug/pprof/cmdline", [](svc::http::Context& c) {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return c.String(200, ss.str());
  });
}

Error PprofServer::ListenAndServe(const std::string& address) {
  Error err = server_.Listen(address);
  if (err) return err;
  return server_.Serve();
}

void PprofServer::Close() {
  {
    // The flag changes under the waiter's mutex; otherwise the change could fall between Profile's
    // check and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  server_.Close();
}

svc::http::Err PprofServer::Profile(svc::http::Context& c) {
  int seconds = 30;
  std::string s = c.QueryParam("seconds");
  if (!s.empty()) {
    try {
      seconds = std::stoi(s);
    } catch (...) {
      return c.String(400, "bad seconds\n");
    }
  }
  if (seconds <= 0) seconds = 30;
  // gperftools keeps one CPU profiler per process, so exchange claims it atomically and a second
  // request gets 409. Each return below must clear the flag again, or no later profile could
  // start.
  if (profiling_.exchange(true)) return c.String(409, "a CPU profile is already in progress\n");
  char path[] = "/tmp/tarnwick-cpu-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    profiling_ = false;
    return c.String(500, "cannot create profile file\n");
  }
  ::close(fd);
  // The profiler opens the file by path; mkstemp's descriptor served only to reserve a unique
  // name.
  if (!ProfilerStart(path)) {
    ::unlink(path);
    profiling_ = false;
    return c.String(500, "cannot start CPU profile\n");
  }
  {
    std::unique_lock<std::mutex> lk(mu_);
    // Close cuts the wait short, and the samples gathered so far are still sent.
    cv_.wait_for(lk, std::chrono::seconds(seconds), [this] { return closed_; });
  }
  // Stopping flushes the samples to the file, so it must come before the read.
  ProfilerStop();
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  ::unlink(path);
  profiling_ = false;
  c.response().SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  return c.Blob(200, "application/octet-stream", ss.str());
}

svc::http::Err PprofServer::Heap(svc::http::Context& c) {
#ifdef TW_HAVE_TCMALLOC
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  c.response().SetHeader("Content-Disposition", "attachment; filename=\"heap\"");
  return c.Blob(200, "application/octet-stream", sample);
#else
  return c.String(501, "heap profiles need the tcmalloc build (not available with sanitizers)\n");
#endif
}

void ReleaseFreeMemory() {
#ifdef TW_HAVE_TCMALLOC
  MallocExtension::instance()->ReleaseFreeMemory();
#endif
}

}  // namespace svc::app
