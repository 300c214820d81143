/*
 * Formats time points as fixed-layout RFC 3339 text in UTC, with a +00:00 suffix for storage or Z
 * for export. A time is split into whole seconds and nanoseconds since the epoch, clamped to years
 * 0 through 9999, and converted to a civil date. A fractional part is added only when nonzero,
 * trimmed to 3, 6 or 9 digits.
 */
#include "nimbrel/storage/audit_time.hpp"

#include <fmt/format.h>

namespace nimbrel::storage {

namespace {

// Proleptic Gregorian calendar on 64-bit day counts (H. Hinnant's algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the year's end; January and February
    // belong to the previous year.
    y -= m <= 2;
    // Rounds toward negative infinity, so negative years land in the right 400-year era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// The first second of year 0 and the last second of 9999; clamping to them keeps the year at four
// digits.
constexpr std::int64_t kMinSeconds = days_from_civil(0, 1, 1) * 86400;
constexpr std::int64_t kMaxSeconds = days_from_civil(9999, 12, 31) * 86400 + 86399;

std::string format(std::int64_t secs, std::uint32_t nanos, std::string_view suffix) {
    if (secs < kMinSeconds) {
        secs = kMinSeconds;
        nanos = 0;
    } else if (secs > kMaxSeconds) {
        secs = kMaxSeconds;
        // Clamping upward saturates the fraction too, so the maximum prints as
        // 9999-12-31T23:59:59.999999999.
        nanos = 999'999'999;
    }
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    // Floor division: secs of -1 gives days -1 and sod 86399, which is 23:59:59 on the day before
    // the epoch.
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    const Civil c = civil_from_days(days);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, sod / 3600,
                                  (sod / 60) % 60, sod % 60);
    if (nanos != 0) {
        // For example, 500000000 ns prints .500, 250000 ns prints .000250, and 1500 ns prints
        // .000001500.
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    out += suffix;
    return out;
}

std::string format_point(SystemTime t, std::string_view suffix) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    // A time 1.5 s before the epoch gives secs -2 and frac 500000000.
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    return format(secs, static_cast<std::uint32_t>(frac), suffix);
}

}  // namespace

std::string format_stored_time(SystemTime t) { return format_point(t, "+00:00"); }
std::string format_export_time(SystemTime t) { return format_point(t, "Z"); }
std::string format_stored_time_at(std::int64_t seconds, std::uint32_t nanos) {
    // Nanoseconds of one second or more wrap modulo one second; the extra whole seconds are not
    // carried into seconds.
    return format(seconds, nanos % 1'000'000'000, "+00:00");
}

}  // namespace nimbrel::storage
