// Helpers for tests that drive real processes and servers: temporary
// folders, child processes with captured output, a small HTTP client, and
// waiting for a condition with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tw::test {

// A fresh folder under the system's temp folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file under the folder (folders created); returns its path.
  std::string Write(const std::string& rel, const std::string& content) const;
  std::string Read(const std::string& rel) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// A child process with stdout and stderr captured into files.
class Process {
 public:
  // Starts argv[0] with the arguments in cwd; env entries are added to (or
  // replace) the inherited environment.
  Process(const std::vector<std::string>& argv, const std::string& cwd,
          const std::map<std::string, std::string>& env = {});
  ~Process();  // kills the process if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit; returns the exit status, or -1 on time-out, or
  // 128+signal when killed by a signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stdout or stderr contains text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string out_path_, err_path_;
};

struct HttpResult {
  long status = 0;          // 0 when the request failed
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string error;
  std::string Header(const std::string& lower_name) const;
  size_t HeaderCount(const std::string& lower_name) const;
};

// One HTTP request with libcurl (no automatic decompression).
HttpResult Http(const std::string& method, const std::string& url, const std::string& body = "",
                const std::vector<std::string>& headers = {}, long timeout_ms = 10000);

// Polls cond every 20 ms until it is true or the timeout passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// A TCP port that was free a moment ago on 127.0.0.1.
int FreePort();

// Absolute path of a built program (from the TW_BUILD_DIR environment or
// the test binary's location).
std::string BuiltProgram(const std::string& rel);

// Headless Chromium (Debian's /usr/bin/chromium) with a throw-away profile
// under profile_dir, then extra (e.g. --dump-dom URL). Virtual time stops
// while requests are pending, so a page's scripts and requests have run
// when the budget is used up.
inline constexpr const char* kChromium = "/usr/bin/chromium";
std::vector<std::string> ChromiumArgs(const std::string& profile_dir, std::vector<std::string> extra,
                                      int virtual_time_ms = 20000);

}  // namespace tw::test
