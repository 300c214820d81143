#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"

namespace nimbrel {

using SystemTime = std::chrono::system_clock::time_point;
// An injectable wall clock; the default reads the system clock.
using Clock = std::function<SystemTime()>;
Clock system_clock();

// RFC 3339 in UTC with `fraction_digits` (0 to 9) fractional digits and "Z",
// e.g. "2026-12-16T02:03:11.123456Z".
std::string format_rfc3339(SystemTime t, int fraction_digits = 6);

// "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|+hh:mm|-hh:mm)", the instant it
// denotes. Fractions longer than 9 digits are cut to nanoseconds; seconds
// run to 59. The error names the input and what was wrong with it.
Result<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace nimbrel
