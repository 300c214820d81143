/*
 * Tests the logger at three levels: exact line layout from format_line at a fixed instant,
 * Filter::parse and enabled over a table of directive strings, and the global logger installed
 * once and written from many threads. The last test installs the process-wide logger, so any later
 * install in the same test binary fails.
 */
#include <gtest/gtest.h>

#include <thread>

#include "nimbrel/logging/logging.hpp"

using namespace nimbrel;
using namespace nimbrel::logging;

namespace {
// A fixed instant with a microsecond part, so the six-digit fraction and every line are
// deterministic.
SystemTime fixed_time() {
    using namespace std::chrono;
    return sys_days(year(2026) / 12 / 16) + hours(2) + minutes(3) + seconds(4) + microseconds(123456);
}
}  // namespace

TEST(LogLine, ExactFormat) {
    EXPECT_EQ(format_line(fixed_time(), Level::Info, "nimbrel_service", "Starting Nimbrel Agent Service...", {}, false),
              "2026-12-16T02:03:04.123456Z  INFO nimbrel_service: Starting Nimbrel Agent Service...\n");
    EXPECT_EQ(format_line(fixed_time(), Level::Error, "t", "m", {{"a", "1"}, {"path", "/x y"}}, false),
              "2026-12-16T02:03:04.123456Z ERROR t: m a=1 path=/x y\n");
    // The timestamp is 27 characters plus a space, so index 28 starts the five-character level,
    // followed by one space and the target.
    EXPECT_EQ(format_line(fixed_time(), Level::Warn, "t", "m", {}, false).substr(28, 7), " WARN t");
    EXPECT_EQ(format_line(fixed_time(), Level::Debug, "t", "m", {}, false).substr(28, 7), "DEBUG t");
    EXPECT_EQ(format_line(fixed_time(), Level::Trace, "t", "m", {}, false).substr(28, 7), "TRACE t");
}

TEST(LogLine, ColourCarriesEscapesOnlyWhenOn) {
    auto plain = format_line(fixed_time(), Level::Warn, "t", "m", {{"k", "v"}}, false);
    auto coloured = format_line(fixed_time(), Level::Warn, "t", "m", {{"k", "v"}}, true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
    // NO_COLOR turns colour off only when it is set and non-empty.
    EXPECT_FALSE(options_from_env(std::nullopt, std::string("1")).color);
    EXPECT_TRUE(options_from_env(std::nullopt, std::string("")).color);
    EXPECT_TRUE(options_from_env(std::nullopt, std::nullopt).color);
}

TEST(LogFilter, Directives) {
    struct Case {
        std::optional<std::string> directives;
        Level level;
        const char* target;
        bool enabled;
    };
    // Cases cover unset and empty directives (Error only), skipped items, case-insensitive levels,
    // "::" children versus look-alike names, the longest match winning, an off target, and a bad
    // item before a good one.
    const Case cases[] = {
        {std::nullopt, Level::Error, "nimbrel_service", true},
        {std::nullopt, Level::Warn, "nimbrel_service", false},
        {"", Level::Warn, "x", false},
        {"bogus,,=", Level::Warn, "x", false},
        {"bogus,,=", Level::Error, "x", true},
        {"info", Level::Info, "anything", true},
        {"info", Level::Debug, "anything", false},
        {"INFO", Level::Info, "anything", true},
        {"warn,nimbrel_proxy=trace", Level::Trace, "nimbrel_proxy", true},
        {"warn,nimbrel_proxy=trace", Level::Trace, "nimbrel_proxy::stream", true},
        {"warn,nimbrel_proxy=trace", Level::Trace, "nimbrel_proxyx", false},
        {"warn,nimbrel_proxy=trace", Level::Info, "nimbrel_service", false},
        {"warn,nimbrel_proxy=trace", Level::Warn, "nimbrel_service", true},
        {"nimbrel_service=info", Level::Info, "nimbrel_service", true},
        {"nimbrel_service=info", Level::Error, "other", false},
        {"debug,a=error,a::b=trace", Level::Trace, "a::b::c", true},
        {"debug,a=error,a::b=trace", Level::Warn, "a::c", false},
        {"info,a=off", Level::Error, "a", false},
        {"a=nonsense,info", Level::Info, "a", true},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.directives ? std::optional<std::string_view>(*c.directives) : std::nullopt);
        EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
            << (c.directives ? *c.directives : "<unset>") << " " << static_cast<int>(c.level) << " " << c.target;
    }
}

TEST(Logger, InstallOnceAndConcurrentLinesStayWhole) {
    auto sink = std::make_shared<CaptureSink>();
    // Fields are filter, color, clock, sink; passing fixed_time as the clock gives every line the
    // same timestamp prefix.
    ASSERT_TRUE(install(LoggerOptions{Filter::at(Level::Info), false, fixed_time, sink}));
    auto again = install(LoggerOptions{});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Unable to install global subscriber");

    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // 8 threads × 500 lines, each with a 200-character tail; the prefix and tail checks
            // below confirm that every line arrived whole.
            for (int i = 0; i < kLines; ++i) info("worker", "thread {} line {} {}", t, i, std::string(200, 'x'));
        });
    for (auto& th : threads) th.join();
    // Debug is above the Info filter, so this adds no line and the count stays at 4000.
    debug("worker", "filtered out");
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& l : lines) {
        ASSERT_EQ(l.rfind("2026-12-16T02:03:04.123456Z  INFO worker: thread ", 0), 0u) << l;
        ASSERT_EQ(l.substr(l.size() - 200), std::string(200, 'x'));
    }
}
