// CPU time of the benchmark's own process, for the figures that set it
// beside the measured service's.
#pragma once

#include <sys/resource.h>

namespace bench {

// User plus system CPU seconds of this process, all threads.
inline double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench
