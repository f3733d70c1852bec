/*
 * Builds key=value log lines and writes them to one shared file descriptor, filtered by one shared
 * level. Log checks the level, has FormatLine build the line, with AppendValue choosing bare or
 * quoted values, and sends it through WriteAll under the write mutex. Plain is a second path that
 * looks at neither the level nor the descriptor, so Init can report its own failures before either
 * is set. After a Fatal or Panic line is written, control does not return normally to the caller.
 */
#include "service/logger/logger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace svc::logger {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<int> g_fd{STDERR_FILENO};
std::mutex g_write_mu;  // guards the write of one line to g_fd

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Writes all of buf to fd; false on failure.
bool WriteAll(int fd, const char* buf, size_t len) {
  // write may take fewer bytes than asked, so the loop steps past what was taken and sends the
  // rest; a call interrupted by a signal is repeated. An empty buffer succeeds without a call.
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Local time in RFC 3339 with the zone offset ("Z" for UTC).
std::string NowRFC3339() {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already chosen, so the division works on a positive offset: -12600 seconds gives
    // '-', then 12600 / 3600 = 3 and 1800 / 60 = 30, written as -03:30.
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  return buf;
}

// Needed before std::_Exit, which runs no destructors and need not flush buffered streams.
void FlushStd() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

Level ParseLevel(std::string_view name) {
  std::string n(name);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "panic") return Level::Panic;
  if (n == "fatal") return Level::Fatal;
  if (n == "error") return Level::Error;
  if (n == "warn" || n == "warning") return Level::Warning;
  if (n == "info") return Level::Info;
  if (n == "debug") return Level::Debug;
  if (n == "trace") return Level::Trace;
  return Level::Error;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void SetLevel(Level l) { g_level.store(static_cast<int>(l)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
// Lower numbers are more severe: at Info (4), Warning (3) passes and Debug (5) does not.
bool Enabled(Level l) { return static_cast<int>(l) <= g_level.load(std::memory_order_relaxed); }
void SetOutputFd(int fd) { g_fd.store(fd); }

void Init(std::string_view level, std::string_view file) {
  Level l = ParseLevel(level);
  if (file.empty()) {
    g_fd.store(STDOUT_FILENO);
  } else {
    // rwxr-xr-x whatever the umask: a folder needs its search bit, or the
    // service (not running as root) cannot open the file inside it.
    mode_t old = ::umask(0);
    bool made = ::mkdir("logs", 0755) == 0 || errno == EEXIST;
    // Saved at once, since later calls may overwrite errno before the message is built.
    int mkdir_errno = errno;
    ::umask(old);
    if (!made) {
      Plain("log dir: " + std::string(std::strerror(mkdir_errno)) + " ");
      FlushStd();
      std::_Exit(1);
    }
    std::string path = "logs/" + std::string(file);
    // The old umask is back in force, so it still trims 0666. O_APPEND puts each write at the
    // current end of the file; O_CLOEXEC keeps the descriptor out of programs started with exec.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      Plain("log open: open " + path + ": " + std::strerror(errno) + " ");
      FlushStd();
      std::_Exit(1);
    }
    g_fd.store(fd);
  }
  SetLevel(l);
}

void AppendValue(std::string& out, std::string_view v) {
  bool bare = true;
  // Bytes of 0x80 and above, as in UTF-8 text, match no bare range and force quoting. An empty
  // value stays bare, giving key= with nothing after it.
  for (unsigned char c : v) {
    if (!IsBareChar(c)) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out.append(v);
  } else {
    out.append(Quote(v));
  }
}

std::string FormatLine(std::string_view time, Level l, std::string_view msg, const Fields& fields) {
  std::string line;
  line.reserve(64 + msg.size() + fields.size() * 24);
  line.append("time=");
  AppendValue(line, time);
  line.append(" level=");
  line.append(LevelName(l));
  if (!msg.empty()) {
    line.append(" msg=");
    AppendValue(line, msg);
  }
  for (const auto& [k, v] : fields) {
    line.push_back(' ');
    line.append(k);
    line.push_back('=');
    AppendValue(line, v);
  }
  return line;
}

void Log(Level l, std::string_view msg, const Fields& fields) {
  if (!Enabled(l)) {
    if (l == Level::Panic) throw std::runtime_error(std::string(msg));
    return;
  }
  std::string line = FormatLine(NowRFC3339(), l, msg, fields);
  line.push_back('\n');
  bool ok;
  {
    std::lock_guard<std::mutex> lk(g_write_mu);
    ok = WriteAll(g_fd.load(), line.data(), line.size());
  }
  if (!ok) {
    // Goes straight to standard error, since Log would try the failed descriptor again.
    std::string err = "Failed to write to log, " + std::string(std::strerror(errno)) + "\n";
    WriteAll(STDERR_FILENO, err.data(), err.size());
  }
  if (l == Level::Fatal) {
    FlushStd();
    std::_Exit(1);
  }
  if (l == Level::Panic) throw std::runtime_error(std::string(msg));
}

void Plain(std::string_view text) {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(buf);
  line.append(text);
  // Text that brings its own line feed gets no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace svc::logger
