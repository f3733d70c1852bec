// The variables scripts/test-servers.sh writes, for benchmarks that talk to
// the test servers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// The value of name; ends the benchmark with status 2 when it is not set.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: start the test servers and export their env file\n", name);
    std::exit(2);
  }
  return v;
}

}  // namespace bench
