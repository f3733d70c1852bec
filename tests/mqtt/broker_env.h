// Test helpers for tests that talk to the brokers started by
// scripts/test-servers.sh, and for tests that run a private mosquitto.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service/tools/tools.h"

extern char** environ;

namespace twtest {

// The value of a variable written by scripts/test-servers.sh; fails the
// test (never skips) when it is missing.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    ADD_FAILURE() << name << " is not set: start the test servers with "
                  << "`scripts/test-servers.sh start DIR` and export DIR/env";
    return "";
  }
  return v;
}

// A name no other test (or other copy of the suite) uses.
inline std::string Unique(const std::string& prefix) { return prefix + svc::tools::GetRandomString(12); }

// Waits for pred with a deadline, checking every few milliseconds.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A free TCP port on 127.0.0.1 (bound to port 0, then released).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool PortAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A mosquitto of the test's own on a loopback port, for tests that stop and
// restart a broker under a running client.
class PrivateBroker {
 public:
  // websockets: the listener speaks MQTT over WebSocket (url() is ws://);
  // a plain listener is opened beside it, as mosquitto wants one.
  explicit PrivateBroker(bool websockets = false) : port_(FreePort()), websockets_(websockets) {
    conf_ = "/tmp/tw-broker-" + svc::tools::GetRandomString(10) + ".conf";
    std::ofstream conf(conf_);
    conf << "user root\npersistence false\nlog_dest none\n";
    if (websockets) conf << "listener " << FreePort() << " 127.0.0.1\nallow_anonymous true\n";
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
    if (websockets) conf << "protocol websockets\n";
  }
  ~PrivateBroker() {
    Stop();
    ::unlink(conf_.c_str());
  }
  int port() const { return port_; }
  std::string url() const { return (websockets_ ? "ws://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(port_); }

  bool Start() {
    const char* argv[] = {"mosquitto", "-c", conf_.c_str(), nullptr};
    if (posix_spawnp(&pid_, "mosquitto", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    return WaitFor([&] { return PortAnswers(port_); }, std::chrono::seconds(5));
  }
  // SIGSTOP: the broker keeps its sockets open and answers nothing.
  void Pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int port_;
  bool websockets_;
  std::string conf_;
  pid_t pid_ = -1;
};

// Collects messages a handler receives.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  void Add(const std::string& t, const std::string& p) {
    std::lock_guard lk(mu);
    got.emplace_back(t, p);
  }
  size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  bool Has(const std::string& payload) {
    std::lock_guard lk(mu);
    for (auto& [t, p] : got)
      if (p == payload) return true;
    return false;
  }
};

}  // namespace twtest
