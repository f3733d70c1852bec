// Small helpers shared by every part of the service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace svc::tools {

// True when list holds an element equal to s (byte for byte); false for an
// empty list.
bool IsContain(const std::vector<std::string>& list, std::string_view s);

// n characters drawn uniformly from [0-9a-zA-Z] by a generator seeded with
// the current time in nanoseconds at every call; empty for n <= 0.
std::string GetRandomString(int n);

// A fresh random version-4 identifier in its canonical 36-character form.
// Throws std::runtime_error when the system's random source fails.
std::string NewUUID();

}  // namespace svc::tools
