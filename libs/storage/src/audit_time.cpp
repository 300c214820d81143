#include "nimbrel/storage/audit_time.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace nimbrel::storage {

namespace {

// Proleptic Gregorian calendar on 64-bit day counts (H. Hinnant's algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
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

constexpr std::int64_t kMinSeconds = days_from_civil(0, 1, 1) * 86400;
constexpr std::int64_t kMaxSeconds = days_from_civil(9999, 12, 31) * 86400 + 86399;

std::string format(std::int64_t secs, std::uint32_t nanos, std::string_view suffix) {
    if (secs < kMinSeconds) {
        secs = kMinSeconds;
        nanos = 0;
    } else if (secs > kMaxSeconds) {
        secs = kMaxSeconds;
        nanos = 999'999'999;
    }
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    const Civil c = civil_from_days(days);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, sod / 3600,
                                  (sod / 60) % 60, sod % 60);
    if (nanos != 0) {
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
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    return format(secs, static_cast<std::uint32_t>(frac), suffix);
}

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool digits(std::size_t n, int& out) {
        if (pos_ + n > s_.size()) return false;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s_[pos_ + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos_ += n;
        out = v;
        return true;
    }
    bool expect(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::optional<char> peek() const { return pos_ < s_.size() ? std::optional<char>(s_[pos_]) : std::nullopt; }
    void skip() { ++pos_; }
    bool done() const { return pos_ == s_.size(); }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string format_stored_time(SystemTime t) { return format_point(t, "+00:00"); }
std::string format_export_time(SystemTime t) { return format_point(t, "Z"); }
std::string format_stored_time_at(std::int64_t seconds, std::uint32_t nanos) {
    return format(seconds, nanos % 1'000'000'000, "+00:00");
}

Result<SystemTime> parse_rfc3339(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return fail(fmt::format("invalid RFC 3339 date-time \"{}\": {}", text, why));
    };
    Cursor c(text);
    int y, mo, d, h, mi, s;
    if (!c.digits(4, y) || !c.expect('-') || !c.digits(2, mo) || !c.expect('-') || !c.digits(2, d))
        return bad("expected YYYY-MM-DD");
    if (!(c.expect('T') || c.expect('t') || c.expect(' '))) return bad("expected 'T' after the date");
    if (!c.digits(2, h) || !c.expect(':') || !c.digits(2, mi) || !c.expect(':') || !c.digits(2, s))
        return bad("expected hh:mm:ss");
    static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12) return bad("month out of range");
    const int mdays = kMonthDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
    if (d < 1 || d > mdays) return bad("day out of range");
    if (h > 23 || mi > 59 || s > 59) return bad("time out of range");
    std::int64_t nanos = 0;
    if (c.expect('.')) {
        int ndig = 0;
        while (c.peek() && *c.peek() >= '0' && *c.peek() <= '9') {
            if (ndig < 9) nanos = nanos * 10 + (*c.peek() - '0');
            ++ndig;
            c.skip();
        }
        if (ndig == 0) return bad("expected digits after '.'");
        for (int i = ndig; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (c.expect('Z') || c.expect('z')) {
    } else if (auto sign = c.peek(); sign && (*sign == '+' || *sign == '-')) {
        c.skip();
        int oh, om;
        if (!c.digits(2, oh) || !c.expect(':') || !c.digits(2, om) || oh > 23 || om > 59)
            return bad("invalid offset");
        offset = (oh * 3600 + om * 60) * (*sign == '-' ? -1 : 1);
    } else {
        return bad("expected 'Z' or an offset");
    }
    if (!c.done()) return bad("unexpected characters after the offset");
    const std::int64_t secs =
        days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s -
        offset;
    // system_clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (secs > kLimit || secs < -kLimit) return bad("out of the representable range");
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos)));
}

}  // namespace nimbrel::storage
