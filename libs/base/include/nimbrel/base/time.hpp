#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace nimbrel {

using SystemTime = std::chrono::system_clock::time_point;
// An injectable wall clock; the default reads the system clock.
using Clock = std::function<SystemTime()>;
Clock system_clock();

// RFC 3339 in UTC with `fraction_digits` (0 to 9) fractional digits and "Z",
// e.g. "2026-12-16T02:03:11.123456Z".
std::string format_rfc3339(SystemTime t, int fraction_digits = 6);

}  // namespace nimbrel
