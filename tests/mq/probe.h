// Runs bus_probe (a start-up of one bus connection) as a child process and
// watches its output and exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/mqtt/broker_env.h"

namespace twtest {

// Spawns the BUS_PROBE executable with its output going to a log file of its own, and lets a test
// poll for progress or exit. WaitReady rereads the log through Output and detects an early exit
// through WaitExit, which stores the result in status_. That field stays negative until the child
// is reaped, and the destructor uses it to decide whether a process is left to kill.
class Probe {
 public:
  explicit Probe(std::vector<std::string> args) {
    out_ = "/tmp/tw-probe-" + svc::tools::GetRandomString(10) + ".log";
    std::vector<char*> argv;
    static std::string exe = BUS_PROBE;
    argv.push_back(exe.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Stderr shares stdout's open file and therefore its offset, so neither stream overwrites the
    // other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Probe() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(out_.c_str());
  }

  std::string Output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Waits for the exit; returns its status, or -1 when still running at
  // the deadline.
  int WaitExit(std::chrono::milliseconds limit) {
    WaitFor(
        [&] {
          int st = 0;
          // A child can be reaped once, so its status is kept for later calls; death by a signal
          // counts as 128.
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
          return status_ >= 0;
        },
        limit);
    return status_;
  }

  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitFor([&] { return Output().find("ready") != std::string::npos || WaitExit(std::chrono::milliseconds(0)) >= 0; },
                   limit) &&
           status_ < 0;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_;
};

}  // namespace twtest
