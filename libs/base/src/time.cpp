/*
 * Formats and parses RFC 3339 UTC timestamps for the system clock, and supplies a Clock that reads
 * the real time. format_rfc3339 splits nanoseconds since the epoch into a day and a time of day.
 * parse_rfc3339 walks the text with a small Cursor, checks each field's range, applies the offset
 * and converts back to nanoseconds under an overflow bound.
 */
#include "nimbrel/base/time.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace nimbrel {

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::string format_rfc3339(SystemTime t, int fraction_digits) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto frac = ns % 1'000'000'000;
    // Division truncates toward zero, so a time before 1970 moves down one second. For -1.5 s,
    // secs -1 and frac -500000000 become secs -2 and frac 500000000, printed as
    // 1969-12-31T23:59:58.5 with one digit.
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    const sys_days day = floor<std::chrono::days>(sys_seconds(seconds(secs)));
    year_month_day ymd(day);
    auto sod = secs - duration_cast<seconds>(day.time_since_epoch()).count();
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                                  (sod / 60) % 60, sod % 60);
    if (fraction_digits > 0) {
        // Digits are cut, not rounded: 5000 ns with six digits prints "000005".
        if (fraction_digits > 9) fraction_digits = 9;
        auto digits = fmt::format("{:09}", frac);
        out += '.';
        out += digits.substr(0, static_cast<std::size_t>(fraction_digits));
    }
    out += 'Z';
    return out;
}

namespace {

// A forward-only scanner over the text. digits reads exactly n ASCII digits and moves only when
// all of them are present.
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

}  // namespace

// Accepts T, t or space between date and time, and Z, z or ±hh:mm at the end, with nothing after.
// Second 60 is refused, and the year is exactly four digits.
Result<SystemTime> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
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
    if (mo < 1 || mo > 12) return bad("month out of range");
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // ok() catches days the month lacks, such as 2023-02-29.
    if (!ymd.ok()) return bad("day out of range");
    if (h > 23 || mi > 59 || s > 59) return bad("time out of range");
    std::int64_t nanos = 0;
    if (c.expect('.')) {
        int ndig = 0;
        while (c.peek() && *c.peek() >= '0' && *c.peek() <= '9') {
            // Fractions longer than nine digits are truncated and shorter ones are scaled up, so
            // ".5" gives 500000000 ns.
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
        if (!c.digits(2, oh) || !c.expect(':') || !c.digits(2, om) || oh > 23 || om > 59) return bad("invalid offset");
        offset = (std::int64_t{oh} * 3600 + std::int64_t{om} * 60) * (*sign == '-' ? -1 : 1);
    } else {
        return bad("expected 'Z' or an offset");
    }
    if (!c.done()) return bad("unexpected characters after the offset");
    const std::int64_t days_since_epoch = sys_days(ymd).time_since_epoch().count();
    // The offset is subtracted to reach UTC: 10:00+02:00 gives 08:00Z.
    const std::int64_t secs = days_since_epoch * 86400 + std::int64_t{h} * 3600 + std::int64_t{mi} * 60 + s - offset;
    // system_clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (secs > kLimit || secs < -kLimit) return bad("out of the representable range");
    return SystemTime(duration_cast<SystemTime::duration>(nanoseconds(secs * 1'000'000'000 + nanos)));
}

}  // namespace nimbrel
