#pragma once
// RFC 3339 date-times as the watchdog reads and writes them.
#include <string>
#include <string_view>

#include "nimbrel/base/time.hpp"

namespace nimbrel::updater {

// UTC with the shortest exact fraction (none, 3, 6 or 9 digits) followed by
// `suffix` ("Z" or "+00:00").
std::string format_rfc3339_exact(SystemTime t, std::string_view suffix);

}  // namespace nimbrel::updater
