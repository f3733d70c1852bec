// Reverse-proxy settings: where proxy-mode requests go and the application
// credentials that buy an access token there. `traefik` is the name the
// platform's settings and services give this proxy.
//
// Thread safety: Init writes the values once at start-up, before any client
// is built; afterwards they are only read.
#pragma once

#include <cstdint>
#include <string>

namespace svc::traefik {

// The six proxy settings as one value; clients copy it when they are built.
struct Options {
  std::string Host;
  int64_t Port = 80;
  bool Enable = false;         // true: proxy mode
  std::string Proto = "http";  // URL scheme of every request, both modes
  std::string AppKey;
  std::string AppSecret;
};

// The process-wide values, filled by Init.
extern std::string Host;
extern int64_t Port;
extern bool Enable;
extern std::string Proto;
extern std::string AppKey;
extern std::string AppSecret;

// Reads traefik.host, traefik.port, traefik.enable, traefik.schema,
// traefik.appKey and traefik.appSecret from the settings store.
void Init();

// The process-wide values as one Options.
Options Current();

}  // namespace svc::traefik
