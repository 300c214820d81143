#include "nimbrel/base/time.hpp"

#include <fmt/format.h>

namespace nimbrel {

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::string format_rfc3339(SystemTime t, int fraction_digits) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto frac = ns % 1'000'000'000;
    if (frac < 0) { frac += 1'000'000'000; secs -= 1; }
    const sys_days day = floor<std::chrono::days>(sys_seconds(seconds(secs)));
    year_month_day ymd(day);
    auto sod = secs - duration_cast<seconds>(day.time_since_epoch()).count();
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                                  (sod / 60) % 60, sod % 60);
    if (fraction_digits > 0) {
        if (fraction_digits > 9) fraction_digits = 9;
        auto digits = fmt::format("{:09}", frac);
        out += '.';
        out += digits.substr(0, static_cast<std::size_t>(fraction_digits));
    }
    out += 'Z';
    return out;
}

}  // namespace nimbrel
