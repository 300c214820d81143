/*
 * Tests the audit timestamp helpers: formatting a SystemTime into a stored text ending in "+00:00"
 * and an export text ending in "Z", parsing RFC 3339 back, the sort order of stored texts, and
 * clamping of seconds beyond the four-digit years. Each formatting case is also parsed back, to
 * show the stored text loses nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "nimbrel/storage/audit_time.hpp"

namespace nimbrel::storage {
namespace {

using namespace std::chrono;

// Builds an instant from whole seconds since the epoch plus extra nanoseconds.
SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return SystemTime(duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

constexpr std::int64_t k2026 = 1'772'600'767;  // 2026-03-04T05:06:07Z

// The cases show how the width is chosen: 120'000'000 ns is exact in 3 digits (".120"), 1'000 ns
// needs 6 (".000001"), and 100 ns needs 9 (".000000100").
TEST(AuditTime, FractionIsTheShortestExactOfThreeSixOrNineDigits) {
    struct Case {
        std::int64_t nanos;
        std::string_view stored, exported;
    } cases[] = {
        {0, "2026-03-04T05:06:07+00:00", "2026-03-04T05:06:07Z"},
        {120'000'000, "2026-03-04T05:06:07.120+00:00", "2026-03-04T05:06:07.120Z"},
        {1'000, "2026-03-04T05:06:07.000001+00:00", "2026-03-04T05:06:07.000001Z"},
        {100, "2026-03-04T05:06:07.000000100+00:00", "2026-03-04T05:06:07.000000100Z"},
        {999'999'999, "2026-03-04T05:06:07.999999999+00:00", "2026-03-04T05:06:07.999999999Z"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(format_stored_time(at(k2026, c.nanos)), c.stored);
        EXPECT_EQ(format_export_time(at(k2026, c.nanos)), c.exported);
        auto back = parse_rfc3339(c.stored);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, at(k2026, c.nanos));
    }
    // Half a second before the epoch falls on the previous day as 23:59:59.500, so negative
    // seconds are floored rather than cut toward zero.
    EXPECT_EQ(format_stored_time(at(-1, 500'000'000)), "1969-12-31T23:59:59.500+00:00");
}

TEST(AuditTime, StoredTextsSortInTimeOrder) {
    std::vector<SystemTime> times = {
        at(k2026, 0),           at(k2026, 100),         at(k2026, 1'000), at(k2026, 120'000'000),
        at(k2026, 120'000'100), at(k2026, 120'001'000), at(k2026 + 1, 0), at(k2026 - 86'400, 999'999'999)};
    // Sorting the instants first means the check compares the texts against true time order.
    std::sort(times.begin(), times.end());
    std::vector<std::string> texts;
    texts.reserve(times.size());
    for (auto t : times) texts.push_back(format_stored_time(t));
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
}

// 07:06:07+02:00 is 05:06:07 UTC, lower-case "t" and "z" are accepted, and digits past the ninth
// are dropped (".1234567891" gives 123'456'789 ns).
TEST(AuditTime, ParsesAnyOffsetAndRejectsMalformedTexts) {
    EXPECT_EQ(*parse_rfc3339("2026-03-04T07:06:07.5+02:00"), at(k2026, 500'000'000));
    EXPECT_EQ(*parse_rfc3339("2026-03-04t00:06:07-05:00"), at(k2026));
    EXPECT_EQ(*parse_rfc3339("2026-03-04T05:06:07.1234567891z"), at(k2026, 123'456'789));
    for (std::string_view bad : {"", "2026-03-04", "2026-03-04T05:06:07", "2026-13-04T05:06:07Z",
                                 "2026-02-29T05:06:07Z", "2026-03-04T24:06:07Z", "2026-03-04T05:06:07.Z",
                                 "2026-03-04T05:06:07+0200", "2026-03-04T05:06:07Z ", "9999-03-04T05:06:07Z"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    // 2024 is a leap year, unlike the refused 2026-02-29.
    EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z"));
}

TEST(AuditTime, OutOfRangeInstantsClampToTheEndsOfTheFourDigitYears) {
    EXPECT_EQ(format_stored_time_at(std::numeric_limits<std::int64_t>::min(), 5), "0000-01-01T00:00:00+00:00");
    EXPECT_EQ(format_stored_time_at(std::numeric_limits<std::int64_t>::max(), 0),
              "9999-12-31T23:59:59.999999999+00:00");
    EXPECT_EQ(format_stored_time_at(253'402'300'799, 0), "9999-12-31T23:59:59+00:00");
    EXPECT_EQ(format_stored_time_at(-62'167'219'200, 0), "0000-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace nimbrel::storage
