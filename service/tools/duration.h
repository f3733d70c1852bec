// Go-style durations, as the scheduler's "@every" form and the template date
// functions take them: an optional sign, then one or more decimal numbers
// each with a unit, as in "300ms", "-1.5h" or "2h45m". Units: ns, us (or µs,
// μs), ms, s, m, h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/tools/error.h"

namespace svc {

// Parses a duration. Values beyond a signed 64-bit count of nanoseconds are
// refused. Error texts:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
// where bytes outside printable ASCII are written as \xNN and a double
// quote or backslash is escaped with a backslash.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace svc
