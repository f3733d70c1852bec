/*
 * Holds the process-wide proxy settings with their defaults and copies them into one Options.
 */
#include "service/traefik/traefik.h"

namespace svc::traefik {

std::string Host;
int64_t Port = 80;
bool Enable = false;
std::string Proto = "http";
std::string AppKey;
std::string AppSecret;

// The values are positional and must follow the member order of Options; swapped strings would
// still compile.
Options Current() { return Options{Host, Port, Enable, Proto, AppKey, AppSecret}; }

}  // namespace svc::traefik
