/*
 * Formats an instant as RFC 3339 text with the fewest fraction digits (none, 3, 6 or 9) that keep
 * it exact, replacing the trailing Z with the caller's suffix.
 */
#include "nimbrel/updater/rfc3339.hpp"

#include <chrono>
#include <cstdint>

namespace nimbrel::updater {

std::string format_rfc3339_exact(SystemTime t, std::string_view suffix) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000;
    if (ns < 0) ns += 1'000'000'000;
    int digits = 0;
    if (ns != 0) digits = ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
    std::string out = format_rfc3339(t, digits);
    out.pop_back();  // the 'Z'
    out += suffix;
    return out;
}

}  // namespace nimbrel::updater
