// Heartbeats, the console status and the listener itself.
#include <boost/asio/ip/tcp.hpp>

#include "fixture.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/local_api/body.hpp"
#include "nimbrel/storage/audit_time.hpp"

namespace nimbrel::local_api::test {
namespace {

using namespace std::chrono_literals;

// The merged file keeps every existing profile entry whatever its value, drops any other top-level
// key, replaces last_seen with the given time and sorts keys. In the second case "zz" and "aa"
// survive unchanged, "mm" is added between them and "other" disappears.
TEST(HeartbeatFile, MergeKeepsOldProfilesAndWritesSortedCompactJson) {
    const std::string t = "2026-06-16T02:43:11.500+00:00";
    EXPECT_EQ(merge_heartbeat(std::nullopt, std::string("p1"), t),
              R"({"last_seen":")" + t + R"(","profiles":{"p1":")" + t + R"("}})");
    EXPECT_EQ(merge_heartbeat(std::string(R"({"last_seen":"x","profiles":{"zz":"old","aa":{"kept":[1,2]}},"other":1})"),
                              std::string("mm"), t),
              R"({"last_seen":")" + t + R"(","profiles":{"aa":{"kept":[1,2]},"mm":")" + t + R"(","zz":"old"}})");
    // When the old text is not an object whose "profiles" is an object (including unparsable text
    // and the empty string), the merge starts from an empty profile map rather than failing.
    for (std::string old : {R"({"profiles":["a"]})", "not json", "[]", R"({"last_seen":"x"})", ""})
        EXPECT_EQ(merge_heartbeat(old, std::nullopt, t), R"({"last_seen":")" + t + R"(","profiles":{}})") << old;
}

// A profile id of exactly kMaxProfileIdBytes is accepted, and one byte more is rejected the same
// way as having no profile at all.
TEST(HeartbeatFile, ProfileIdsAndTheProfileCountAreBounded) {
    const std::string t = "2026-06-16T02:43:11.500+00:00";
    const std::string id256(kMaxProfileIdBytes, 'a');
    const std::string id257(kMaxProfileIdBytes + 1, 'b');
    EXPECT_NE(merge_heartbeat(std::nullopt, id256, t).find(id256), std::string::npos);
    EXPECT_EQ(merge_heartbeat(std::nullopt, id257, t), R"({"last_seen":")" + t + R"(","profiles":{}})");
    // An oversized id already in the file (planted, or from an older version) is dropped too.
    EXPECT_EQ(merge_heartbeat(R"({"profiles":{")" + id257 + R"(":"x"}})", std::nullopt, t),
              R"({"last_seen":")" + t + R"(","profiles":{}})");

    // A full file: the least recently seen profile gives way to a new one.
    json::Object profiles;
    // Fills the map to exactly kMaxProfiles entries whose times cycle through days 10 to 29, so
    // p10000 carries day 10, the earliest valid date.
    for (std::size_t i = 0; i < kMaxProfiles; ++i) {
        std::string day = std::string("2026-06-").append(std::to_string(10 + i % 20)).append("T00:00:00.000+00:00");
        profiles.set(std::string("p").append(std::to_string(10000 + i)), json::Value(std::move(day)));
    }
    // Overwrites p10001's time with a number, making it the entry with no usable timestamp.
    profiles.set("p10001", json::Value(1));
    json::Object file;
    file.set("profiles", json::Value(std::move(profiles)));
    // The file goes through to_string and back so the merge sees it exactly as it would read it
    // from disk.
    auto merged =
        json::parse_value(merge_heartbeat(json::to_string(json::Value(std::move(file))), std::string("new"), t));
    ASSERT_TRUE(merged);
    const auto& kept = merged->as_object().find("profiles")->as_object();
    // The size stays at the cap after adding "new", so exactly one old entry was evicted, and the
    // checks below show which one.
    EXPECT_EQ(kept.size(), kMaxProfiles);
    EXPECT_NE(kept.find("new"), nullptr);
    EXPECT_EQ(kept.find("p10001"), nullptr);  // not a time text: counts as the oldest
    EXPECT_NE(kept.find("p10000"), nullptr);  // only the one oldest gave way
}

// heartbeat_profile accepts an object with a non-empty string "profile_id" or a one-element array
// holding a string, and allows trailing whitespace. Duplicate keys, extra trailing text, longer
// arrays, non-string ids and bare scalars all give nullopt.
TEST(HeartbeatFile, ProfileIsANonEmptyStringOrNothing) {
    EXPECT_EQ(heartbeat_profile(R"({"profile_id":"p","x":[{"deep":true}]})"), "p");
    EXPECT_EQ(heartbeat_profile(R"(["p"])"), "p");
    EXPECT_EQ(heartbeat_profile(R"({"profile_id":"p"}   )"), "p");
    for (std::string body :
         {"", "null", "[]", "{}", R"({"profile_id":""})", R"({"profile_id":5})", R"({"profile_id":null})",
          R"(["a","b"])", R"({"profile_id":"a","profile_id":"b"})", R"({"profile_id":"p"} x)", "7"})
        EXPECT_EQ(heartbeat_profile(body), std::nullopt) << body;
}

// After two successful writes the directory holds a single entry, so no temporary file is left
// beside the target.
TEST(HeartbeatFile, ReplacingWriteLeavesNoTemporaryBehind) {
    TempDir dir;
    const std::string path = dir.file("extension-status.json");
    ASSERT_TRUE(write_file_replacing(path, "one"));
    ASSERT_TRUE(write_file_replacing(path, "two"));
    EXPECT_EQ(read_file(path), "two");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // A missing parent directory makes the write fail, and the error carries the operating
    // system's message.
    auto failed = write_file_replacing(dir.file("missing/extension-status.json"), "x");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("No such file or directory"), std::string::npos);
}

// The executable sits at dir/a/bin. The source-tree copy is looked for three levels up as
// browser-extension, but the installed copy in bin/extension/unpacked takes precedence once it
// exists.
TEST(ExtensionFolder, InstalledCopyFirstThenSourceTree) {
    TempDir dir;
    const std::string exe = (dir.path() / "a" / "bin" / "nimbrel-service").string();
    EXPECT_EQ(resolve_extension_folder_path(exe), std::nullopt);
    fs::create_directories(dir.path() / "browser-extension");
    EXPECT_EQ(resolve_extension_folder_path(exe),
              (ExtensionFolder{(dir.path() / "browser-extension").string(), "source"}));
    fs::create_directories(dir.path() / "a" / "bin" / "extension" / "unpacked");
    EXPECT_EQ(resolve_extension_folder_path(exe),
              (ExtensionFolder{(dir.path() / "a" / "bin" / "extension" / "unpacked").string(), "installed"}));
    // A bare executable name with no directory part resolves to nothing.
    EXPECT_EQ(resolve_extension_folder_path(std::string("nimbrel-service")), std::nullopt);
}

class HeartbeatTest : public LocalApiTest {
protected:
    std::string hb() const { return dir_.file("extension-status.json"); }
    void start_hb() { start(base_config().with_heartbeat_file(hb())); }
    // Posts with the Origin the fixture accepts, so only the heartbeat handling decides the
    // status.
    long beat(std::string body) {
        return post("/v1/extension-heartbeat", std::move(body), {"Origin: " + kOrigin}).status;
    }
    // Formats the fake wall clock the same way the server stamps heartbeat times, so expected file
    // contents can be built from it.
    std::string now_text() const { return storage::format_stored_time(clocks_.wall()()); }
};

TEST_F(HeartbeatTest, ProfilesAccumulateAndLastSeenFollowsEveryBeat) {
    start_hb();
    ASSERT_EQ(beat(R"({"profile_id":"p1"})"), 204);
    const std::string t1 = now_text();
    EXPECT_EQ(t1, "2026-06-16T02:43:11.500+00:00");
    EXPECT_EQ(read_file(hb()), R"({"last_seen":")" + t1 + R"(","profiles":{"p1":")" + t1 + R"("}})");
    // Advancing 1001ms moves the stamp from 02:43:11.500 to 02:43:12.501; "p0" then sorts ahead of
    // the older "p1".
    clocks_.advance(1001ms);
    ASSERT_EQ(beat(R"({"profile_id":"p0"})"), 204);
    const std::string t2 = now_text();
    EXPECT_EQ(t2, "2026-06-16T02:43:12.501+00:00");
    EXPECT_EQ(read_file(hb()),
              R"({"last_seen":")" + t2 + R"(","profiles":{"p0":")" + t2 + R"(","p1":")" + t1 + R"("}})");
    clocks_.advance(1s);
    // Bodies without a valid profile still answer 204 and refresh last_seen while leaving both
    // profile times untouched.
    for (std::string body : {"[]", "null", "{}", R"({"profile_id":""})", R"({"profile_id":3})", ""})
        ASSERT_EQ(beat(body), 204);
    EXPECT_EQ(read_file(hb()),
              R"({"last_seen":")" + now_text() + R"(","profiles":{"p0":")" + t2 + R"(","p1":")" + t1 + R"("}})");
}

TEST_F(HeartbeatTest, CorruptOldFileIsReplacedAndWriteFailuresStillAnswer204) {
    start_hb();
    // Plants a file whose "profiles" is an array; the next beat replaces it with a fresh object
    // holding only "p".
    write_file(hb(), R"({"last_seen":"x","profiles":["a"]})");
    ASSERT_EQ(beat(R"(["p"])"), 204);
    EXPECT_EQ(read_file(hb()), R"({"last_seen":")" + now_text() + R"(","profiles":{"p":")" + now_text() + R"("}})");

    // Restarts the server pointing at a file in a nonexistent directory. The beat still answers
    // 204, and the write failure appears only as a WARN log line with the OS error.
    server_.reset();
    const std::string bad = dir_.file("no-such-dir/extension-status.json");
    start(base_config().with_heartbeat_file(bad));
    EXPECT_EQ(beat("{}"), 204);
    EXPECT_TRUE(logged("WARN nimbrel_local_api: failed to write extension heartbeat file at " + bad +
                       ": No such file or directory"));
}

// Without a heartbeat file setting the route answers 404, but a foreign Origin is rejected with
// 403 first, so the origin guard runs before that check.
TEST_F(HeartbeatTest, GuardRunsFirstAndAMissingFileSettingIs404) {
    start();
    EXPECT_EQ(post("/v1/extension-heartbeat", "{}", {"Origin: elsewhere"}).status, 403);
    EXPECT_EQ(beat("{}"), 404);
}

// Eight threads, each with its own client, send five distinct ids, giving 40 in total. All 40 must
// be in the final file, so no concurrent read-merge-write overwrote another's profile.
TEST_F(HeartbeatTest, ConcurrentHeartbeatsLoseNoProfile) {
    start_hb();
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i] {
            Client c;
            for (int j = 0; j < 5; ++j)
                EXPECT_EQ(c.send("POST", url("/v1/extension-heartbeat"), {"Origin: " + kOrigin},
                                 R"({"profile_id":"p)" + std::to_string(i) + "-" + std::to_string(j) + R"("})")
                              .status,
                          204);
        });
    for (auto& t : threads) t.join();
    auto doc = json::parse_value(read_file(hb()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->as_object().find("profiles")->as_object().size(), 40u);
}

class ConsoleStatusTest : public LocalApiTest {
protected:
    // Checks status code, content type and object shape, and returns an empty object on a parse
    // failure so the caller's lookups see no fields.
    json::Object status() {
        Reply r = get("/ui/status");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        auto v = json::parse_value(r.body);
        EXPECT_TRUE(v && v->is_object()) << r.body;
        return v ? v->as_object() : json::Object{};
    }
    // Writes a heartbeat file whose last_seen lies age before the fake clock (negative ages land
    // in the future) with a single profile "p".
    void heartbeat_at(std::chrono::seconds age) {
        write_file(
            dir_.file("extension-status.json"),
            R"({"last_seen":")" + storage::format_stored_time(clocks_.wall()() - age) + R"(","profiles":{"p":"t"}})");
    }
};

// Neither configured file exists here, so detection and manual install are false, the profile map
// is empty and the folder fields are null; keys come out sorted.
TEST_F(ConsoleStatusTest, DefaultsWithoutFiles) {
    start(base_config()
              .with_heartbeat_file(dir_.file("extension-status.json"))
              .with_manual_install_marker(dir_.file("marker")));
    Reply r = get("/ui/status");
    EXPECT_EQ(r.body,
              R"({"applications_count":0,"custom_keywords_count":0,"extension_detected":false,)"
              R"("extension_folder_kind":null,"extension_folder_path":null,"extension_manual_install_needed":false,)"
              R"("extension_profiles":{},"paused_seconds_remaining":null,"policy_local_override":false,)"
              R"("policy_source":"local","policy_sync_active":false,"policy_version":0})");
}

// The cutoff is strict: 149s old counts as detected and 150s does not. A last_seen in the future,
// 30s ahead, still counts as detected.
TEST_F(ConsoleStatusTest, ExtensionDetectedWithinOneHundredFiftySeconds) {
    start(base_config().with_heartbeat_file(dir_.file("extension-status.json")));
    struct Case {
        std::chrono::seconds age;
        bool detected;
    } cases[] = {{149s, true}, {150s, false}, {-30s, true}, {0s, true}, {3600s, false}};
    for (const auto& c : cases) {
        heartbeat_at(c.age);
        EXPECT_EQ(status().find("extension_detected")->as_bool(), c.detected) << c.age.count();
    }
    // The profiles value from the file is passed through verbatim.
    EXPECT_EQ(json::to_string(*status().find("extension_profiles")), R"({"p":"t"})");
    // 04:43:11+02:00 is 02:43:11 UTC, half a second before the fake clock, so the offset is
    // honoured when parsing. The array "profiles" is still echoed as is.
    write_file(dir_.file("extension-status.json"), R"({"last_seen":"2026-06-16T04:43:11+02:00","profiles":[1]})");
    auto s = status();
    EXPECT_TRUE(s.find("extension_detected")->as_bool());  // same instant as the clock, written with an offset
    EXPECT_EQ(json::to_string(*s.find("extension_profiles")), "[1]");
    // An unparsable file simply means not detected.
    write_file(dir_.file("extension-status.json"), "{broken");
    EXPECT_FALSE(status().find("extension_detected")->as_bool());
}

TEST_F(ConsoleStatusTest, MarkerPauseCountsAndProvenance) {
    // The marker path is an existing directory, and that alone makes
    // extension_manual_install_needed true. The bin/extension/unpacked folder lets the
    // installed-copy lookup succeed.
    fs::create_directories(dir_.path() / "marker-dir");
    fs::create_directories(dir_.path() / "bin" / "extension" / "unpacked");
    policy::PolicyConfig p;
    p.applications.push_back(policy::ApplicationPolicy{"a", {"a.example"}, false});
    p.custom_keywords.push_back(policy::CustomKeywordRule{"k", Action::Block, false});
    p.custom_keywords.push_back(policy::CustomKeywordRule{"l", Action::Warn, true});
    // A pause ending 30s from now reports 30 remaining.
    p.security.paused_until_unix_secs = clocks_.wall_secs() + 30;
    inspector_->replace_policy(p);
    start(base_config().with_manual_install_marker((dir_.path() / "marker-dir").string()).with_policy_sync_flag(true));
    auto s = status();
    EXPECT_EQ(s.find("applications_count")->as_u64(), 1u);
    // Both keyword rules are counted regardless of their flag.
    EXPECT_EQ(s.find("custom_keywords_count")->as_u64(), 2u);
    EXPECT_TRUE(s.find("extension_manual_install_needed")->as_bool());
    EXPECT_EQ(s.find("paused_seconds_remaining")->as_u64(), 30u);
    // One replace_policy call yields version 1 and marks the policy as a local override.
    EXPECT_EQ(s.find("policy_version")->as_u64(), 1u);
    EXPECT_TRUE(s.find("policy_local_override")->as_bool());
    EXPECT_TRUE(s.find("policy_sync_active")->as_bool());
    EXPECT_EQ(s.find("extension_folder_kind")->as_string(), "installed");
    EXPECT_EQ(s.find("extension_folder_path")->as_string(), (dir_.path() / "bin" / "extension" / "unpacked").string());
    // At exactly the pause end the remaining time is reported as null, not 0.
    clocks_.advance(30s);
    EXPECT_TRUE(status().find("paused_seconds_remaining")->is_null());
    // A pause end at the smallest int64 is also reported as null.
    p.security.paused_until_unix_secs = INT64_MIN;
    inspector_->replace_policy(p);
    EXPECT_TRUE(status().find("paused_seconds_remaining")->is_null());
}

TEST_F(LocalApiTest, ListenerReportsBindAndTlsFailures) {
    // Binding port 0 gets an ephemeral port, and holding `taken` keeps it occupied for the bind
    // below.
    auto taken = runtime::bind_listener(rt_->executor(), SocketAddress{"127.0.0.1", 0, false});
    ASSERT_TRUE(taken);
    const std::uint16_t port = taken->local_endpoint().port();
    auto cfg = base_config();
    cfg.bind_addr = SocketAddress{"127.0.0.1", port, false};
    Status bound = rt_->block_on(serve_local_api(cfg));
    ASSERT_FALSE(bound);
    // A failed bind surfaces the OS text and never logs "listening".
    EXPECT_NE(bound.error().message().find("Address already in use"), std::string::npos) << bound.error().message();
    EXPECT_FALSE(logged("listening"));

    const std::string cert = dir_.file("missing-cert.pem"), key = dir_.file("missing-key.pem");
    // cfg still points at the occupied port, yet the error must be about TLS, so the cert and key
    // have to be loaded before the bind is attempted.
    Status tls = rt_->block_on(serve_local_api(cfg.with_tls_files(cert, key)));
    ASSERT_FALSE(tls);
    // rfind with position 0 checks that the message starts with this prefix; the loader's own
    // detail follows the colon.
    EXPECT_EQ(tls.error().message().rfind("failed to load TLS cert/key from " + cert + "/" + key + ": ", 0), 0u)
        << tls.error().message();
    EXPECT_FALSE(logged("listening"));
}

TEST_F(LocalApiTest, ListenerLogsItsAddressAndServes) {
    std::uint16_t port = 0;
    {
        // The probe exists only inside this block, so the port is released again before the server
        // binds it.
        auto probe = runtime::bind_listener(rt_->executor(), SocketAddress{"127.0.0.1", 0, false});
        ASSERT_TRUE(probe);
        port = probe->local_endpoint().port();
    }
    auto cfg = base_config();
    cfg.bind_addr = SocketAddress{"127.0.0.1", port, false};
    asio::co_spawn(rt_->executor(), serve_local_api(cfg), asio::detached);
    // Polls the log up to 500 times at 2ms, about one second, because the server runs detached and
    // reports readiness only through that line.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500; ++i) {
            if (logged("listening")) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }());
    // Accepts either the exact full log line or a last line ending with the address, so the check
    // does not depend on how the log sink terminates lines.
    EXPECT_TRUE(logged("INFO nimbrel_local_api: Nimbrel local extension API listening on 127.0.0.1:" +
                       std::to_string(port) + "\n") ||
                log_->lines().back().ends_with("listening on 127.0.0.1:" + std::to_string(port)));
    // A real request on the logged port proves the listener is serving, not just bound.
    Reply r = client_.send("GET", "http://127.0.0.1:" + std::to_string(port) + "/v1/status");
    EXPECT_EQ(r.body, R"({"status":"ok"})");
}

}  // namespace
}  // namespace nimbrel::local_api::test
