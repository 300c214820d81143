#pragma once
// The time texts of the audit store. Stored form (columns, query bounds,
// retention cutoff, CSV): RFC 3339 in UTC ending "+00:00"; export form (JSON
// exports): the same ending "Z". A fraction appears only when the
// nanoseconds are not 0: 3 digits when whole milliseconds, else 6 when whole
// microseconds, else 9. For years 0000 to 9999 the byte order of stored
// texts is the order of the instants, which is what the SQL relies on.
#include <cstdint>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/time.hpp"

namespace nimbrel::storage {

std::string format_stored_time(SystemTime t);
std::string format_export_time(SystemTime t);

// The stored form of `seconds` since the Unix epoch plus `nanos` (0 to
// 999,999,999). Instants before 0000-01-01 or after 9999-12-31T23:59:59.999999999
// are clamped to those ends, so the text still compares correctly with
// every stored time.
std::string format_stored_time_at(std::int64_t seconds, std::uint32_t nanos);

}  // namespace nimbrel::storage
