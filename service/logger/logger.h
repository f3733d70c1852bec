// The process-wide structured logger.
//
// Lines look like
//   time="2020-12-01T10:00:00+08:00" level=info msg="启动tarnwick" serviceName="MQTT客户端"
// (time in local RFC 3339 with offset, level, msg when not empty, then the
// fields sorted by key; values bare when made only of [A-Za-z0-9-._/^+@],
// quoted with backslash escapes otherwise).
//
// Until Init runs the logger writes to standard error at level info.
//
// Thread safety: every function may be called from any thread; a line is
// written with one write call under a lock, so lines never interleave. The
// level is an atomic and may change while others log.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "service/tools/format.h"

namespace svc::logger {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// Extra key/value pairs of one line. Values are already text.
using Fields = std::map<std::string, std::string>;

// Level by name, ignoring letter case ("warn" is accepted for warning);
// unknown names give Error.
Level ParseLevel(std::string_view name);
std::string_view LevelName(Level l);

// Applies the settings log.level and log.file (the caller reads them). An
// empty file sends the output to standard output; otherwise lines are
// appended to logs/<file> under the working directory (folder created). A
// folder or file that cannot be made or opened is reported through the
// plain process logger and ends the process with status 1.
void Init(std::string_view level, std::string_view file);

// Sets the level directly (tests, tools).
void SetLevel(Level l);
Level GetLevel();
bool Enabled(Level l);

// Sends the output to the given file descriptor (not owned). For tests.
void SetOutputFd(int fd);

// Writes one line. Panic throws std::runtime_error after writing; Fatal
// ends the process with status 1 after writing.
void Log(Level l, std::string_view msg, const Fields& fields = {});

// Formats one line exactly as it is written, without the trailing line feed
// and with the time text given. Exposed for tests.
std::string FormatLine(std::string_view time, Level l, std::string_view msg, const Fields& fields);
// Appends a value in its bare or quoted form.
void AppendValue(std::string& out, std::string_view v);

// The plain process logger: "2006/01/02 15:04:05 " + text + "\n" on
// standard error, always.
void Plain(std::string_view text);
template <typename... A>
void Plainf(std::string_view fmt, const A&... a) {
  Plain(Sprintf(fmt, a...));
}

// Info lines with optional fields.
template <typename... A>
void Infof(const Fields* fields, std::string_view fmt, const A&... a) {
  if (Enabled(Level::Info)) Log(Level::Info, Sprintf(fmt, a...), fields ? *fields : Fields{});
}
template <typename... A>
void Infoln(const Fields* fields, const A&... a) {
  if (Enabled(Level::Info)) Log(Level::Info, Sprintln(a...), fields ? *fields : Fields{});
}

// The three direct forms at every level:
//   Errorf(fmt, a...)   the format filled with the operands
//   Errorln(a...)       the operands joined by one blank
//   Error(a...)         the operands one after another, a blank only
//                       between two operands neither of which is text
// At info level Infof and Infoln take the optional fields first (pass
// nullptr for none); Info is the third form.
#define SVC_LOGGER_LEVEL(Name, Lvl)                                        \
  template <typename... A>                                                 \
  void Name##f(std::string_view fmt, const A&... a) {                      \
    if (Enabled(Lvl)) Log(Lvl, Sprintf(fmt, a...));                        \
  }                                                                        \
  template <typename... A>                                                 \
  void Name##ln(const A&... a) {                                           \
    if (Enabled(Lvl)) Log(Lvl, Sprintln(a...));                            \
  }                                                                        \
  template <typename... A>                                                 \
  void Name(const A&... a) {                                               \
    if (Enabled(Lvl)) Log(Lvl, Sprint(a...));                              \
  }

SVC_LOGGER_LEVEL(Panic, Level::Panic)
SVC_LOGGER_LEVEL(Fatal, Level::Fatal)
SVC_LOGGER_LEVEL(Error, Level::Error)
SVC_LOGGER_LEVEL(Warn, Level::Warning)
SVC_LOGGER_LEVEL(Debug, Level::Debug)
SVC_LOGGER_LEVEL(Trace, Level::Trace)
#undef SVC_LOGGER_LEVEL

template <typename... A>
void Info(const A&... a) {
  if (Enabled(Level::Info)) Log(Level::Info, Sprint(a...));
}

}  // namespace svc::logger
