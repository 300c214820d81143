/*
 * Tests the watchdog's status reporting: the compact JSON of the agent status file and its time
 * text, where that file lives, when an extension heartbeat file counts as recent, and the periodic
 * status writer. Every instant comes from parse_rfc3339 through the at helper, so each expectation
 * rests on a fixed time rather than the real clock. The heartbeat tests rewrite one scratch file
 * between checks and then vary the kind of filesystem entry under its name. The writer test runs
 * two writers that share one protected flag on a one-thread runtime; one of them targets a
 * directory that does not exist, so the test sees both the flag change reaching the file and the
 * warning for the failed write.
 */
#include "nimbrel/watchdog/status.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/updater/rfc3339.hpp"
#include "support.hpp"

namespace nimbrel::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so only well-formed RFC 3339 literals may be
// passed here.
SystemTime at(const char* text) { return *parse_rfc3339(text); }

TEST(AgentStatusFile, CompactJsonInDeclarationOrder) {
    EXPECT_EQ(agent_status_json({true, "2026-01-02T10:20:30.500+00:00", false}),
              "{\"protected\":true,\"updated_at\":\"2026-01-02T10:20:30.500+00:00\",\"extension_detected\":false}");
    // A fraction that fits in milliseconds is printed with three digits, a whole second drops the
    // fraction, and a finer fraction is printed with nine digits, so 0.1234567 s becomes
    // .123456700.
    EXPECT_EQ(status_time_text(at("2026-01-02T10:20:30.5Z")), "2026-01-02T10:20:30.500+00:00");
    EXPECT_EQ(status_time_text(at("2026-01-02T10:20:30Z")), "2026-01-02T10:20:30+00:00");
    EXPECT_EQ(status_time_text(at("2026-01-02T10:20:30.1234567Z")), "2026-01-02T10:20:30.123456700+00:00");
}

TEST(AgentStatusFile, LivesInTheDataDirectory) {
    // The path is built from the ProgramData environment variable, so the test stops here if the
    // variable is not set.
    const char* pd = std::getenv("ProgramData");
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(fs::path(data_file_path("status.json")), fs::path(pd) / "Nimbrel" / "status.json");
}

TEST(ExtensionPresence, HeartbeatAgeAndShape) {
    const fs::path dir = watchdog_test::scratch_dir("extension");
    const fs::path file = dir / "extension-status.json";
    const SystemTime now = at("2026-01-02T10:20:30Z");
    const auto seen = [&](const std::string& content, SystemTime when) {
        watchdog_test::write_file(file, content);
        return extension_recently_seen(file.string(), when);
    };
    const std::string fresh = "{\"last_seen\":\"2026-01-02T10:18:00+00:00\",\"profiles\":[\"a\"]}";
    // The heartbeat is at 10:18:00 and now is 10:20:30, an age of exactly 150 s, which is still
    // accepted; the limit is inclusive.
    EXPECT_TRUE(seen(fresh, now));                          // exactly 150 s
    EXPECT_FALSE(seen(fresh, now + 1ns));                   // one nanosecond too old
    EXPECT_TRUE(seen(fresh, at("2026-01-02T10:18:00Z")));   // age 0
    // A heartbeat one second later than the check time has a negative age and is rejected.
    EXPECT_FALSE(seen(fresh, at("2026-01-02T10:17:59Z")));  // from the future
    // 12:19:00+02:00 is 10:19:00 UTC, 90 s old, so it is seen; below, 10:19:00+02:00 is 08:19:00
    // UTC, over two hours old.
    EXPECT_TRUE(seen("{\"last_seen\":\"2026-01-02T12:19:00+02:00\"}", now));
    EXPECT_FALSE(seen("{\"last_seen\":\"2026-01-02T10:19:00+02:00\"}", now));
    // Each of these is rejected: a top-level array, a numeric last_seen, an unparsable time, a
    // missing last_seen, truncated JSON, an empty file and bytes that are not JSON.
    for (const char* bad : {"[\"2026-01-02T10:20:00Z\"]", "{\"last_seen\":1767349200}", "{\"last_seen\":\"soon\"}",
                            "{\"profiles\":[]}", "{\"last_seen\":\"2026-01-02T10:20:00Z\"", "", "\xff\xfe"})
        EXPECT_FALSE(seen(bad, now)) << bad;
    fs::remove(file);
    // A missing file gives false, not an error.
    EXPECT_FALSE(extension_recently_seen(file.string(), now));
}

// Only a regular file under the name counts: a link (even to a fresh
// heartbeat) is not followed, and a FIFO with no writer is refused at once
// instead of blocking the reader.
TEST(ExtensionPresence, OnlyARegularFileIsRead) {
    const fs::path dir = watchdog_test::scratch_dir("extension-kinds");
    const fs::path file = dir / "extension-status.json";
    const fs::path target = dir / "fresh.json";
    watchdog_test::write_file(target, "{\"last_seen\":\"2026-01-02T10:20:00Z\"}");
    const SystemTime now = at("2026-01-02T10:20:30Z");
    // The target is only 30 s old, so any false result through the link below comes from the kind
    // of entry and not from the heartbeat's age.
    ASSERT_TRUE(extension_recently_seen(target.string(), now));
    const struct {
        const char* kind;
        std::function<void()> make;
    } cases[] = {
        {"symbolic link", [&] { fs::create_symlink(target, file); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"directory", [&] { fs::create_directory(file); }},
    };
    for (const auto& c : cases) {
        // remove_all clears the previous case's link, FIFO or directory (a link itself, not its
        // target), so each make starts from an absent name.
        fs::remove_all(file);
        c.make();
        EXPECT_FALSE(extension_recently_seen(file.string(), now)) << c.kind;
    }
}

TEST(StatusWriter, WritesAtOnceThroughARenameAndWarnsWhenItCannot) {
    const fs::path dir = watchdog_test::scratch_dir("writer");
    auto logs = watchdog_test::capture_logs();
    watchdog_test::write_file(dir / "extension-status.json", "{\"last_seen\":\"2026-01-02T10:20:00Z\"}");
    StatusWriterOptions o;
    o.status_path = (dir / "status.json").string();
    o.extension_status_path = (dir / "extension-status.json").string();
    // A fixed clock at .25 s makes updated_at exactly .250 in every write.
    o.clock = [] { return at("2026-01-02T10:20:30.25Z"); };
    // A 10 ms period makes the writers repeat quickly, so the polling loops below finish fast.
    o.period = 10ms;
    // Both writers share this flag, so a single store below changes what both of them write.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    // The copy differs only in its status path, whose parent directory does not exist, so every
    // write by this writer fails.
    StatusWriterOptions missing = o;
    missing.status_path = (dir / "no-such-dir" / "status.json").string();
    {
        // The runtime lives in this block, so it has been shut down before the temp-file check
        // after the block.
        auto rt = *runtime::Runtime::create(1, 1);
        boost::asio::co_spawn(rt->executor(), run_status_writer(flag, o), boost::asio::detached);
        boost::asio::co_spawn(rt->executor(), run_status_writer(flag, missing), boost::asio::detached);
        for (int i = 0; i < 1000 && !fs::exists(o.status_path); ++i) std::this_thread::sleep_for(2ms);
        // extension_detected is true because the heartbeat at 10:20:00 is 30 s before the writer's
        // clock.
        EXPECT_EQ(watchdog_test::read_file(o.status_path),
                  "{\"protected\":true,\"updated_at\":\"2026-01-02T10:20:30.250+00:00\",\"extension_detected\":true}");
        flag->store(false);
        // "false," appears only once a write made after the flag was cleared has replaced the
        // file.
        for (int i = 0; i < 1000 && watchdog_test::read_file(o.status_path).find("false,") == std::string::npos; ++i)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(watchdog_test::read_file(o.status_path).substr(0, 18), "{\"protected\":false");
        // Waiting for two failure warnings shows that the failing writer keeps retrying each
        // period instead of stopping after its first failure.
        for (int i = 0; i < 1000 && watchdog_test::count_of(logs->text(), "failed to write status file") < 2; ++i)
            std::this_thread::sleep_for(2ms);
        rt->shutdown();
    }
    // After shutdown no temporary file may be left beside the status file.
    EXPECT_FALSE(fs::exists(o.status_path + ".tmp"));
    EXPECT_NE(logs->text().find("WARN nimbrel_watchdog: failed to write status file at " + missing.status_path +
                                ": No such file or directory"),
              std::string::npos)
        << logs->text();
}

}  // namespace
}  // namespace nimbrel::watchdog
