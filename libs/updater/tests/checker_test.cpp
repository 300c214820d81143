/*
 * Tests the update checker pieces: version parsing and ordering, the on-disk binary swap in
 * apply_update, and full checks against a loopback control plane serving signed manifests. It also
 * covers the UpdateApplied permit and interval formatting. The flow tests sign manifests with a
 * test key whose public half goes into the checker's config, then vary what the server returns
 * between checks.
 */
#include "nimbrel/updater/checker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "../../http/tests/loopback_server.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/updater/rfc3339.hpp"
#include "test_keys.hpp"
#include "test_support.hpp"

namespace nimbrel::updater {
namespace {

namespace fs = std::filesystem;
using http_test_support::LoopbackServer;
using updater_test::read_file;

// As these cases pin down, each dot-separated part is read as a number, and a part that is not
// wholly digits counts as 0, apart from a leading '+'. So "1.0.0-rc1" equals "1.0.0" and is not
// newer, while "0.1.0" beats "0.1" because the longer list wins a tie.
TEST(Versions, ComparedAsNumberLists) {
    EXPECT_EQ(parse_version("1.2.3"), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(parse_version("1.2.3-beta"), (std::vector<std::uint64_t>{1, 2, 0}));
    EXPECT_EQ(parse_version(""), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(parse_version("+4..x"), (std::vector<std::uint64_t>{4, 0, 0}));
    const struct {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {{"0.1.1", "0.1.0", true},  {"0.1.10", "0.1.9", true},     {"0.1.0", "0.1", true},
                 {"0.1", "0.1.0", false},   {"1.0.0-rc1", "1.0.0", false}, {"0.1.0", "0.1.0", false},
                 {"0.0.9", "0.1.0", false}, {"2", "1.99.99", true}};
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(ApplyUpdate, SwapsAtomicallyAndKeepsThePreviousBinary) {
    const fs::path dir = updater_test::scratch_dir("apply");
    const fs::path exe = dir / "nimbrel-service.exe";
    // The temporary name replaces the last extension: "nimbrel-service.exe" becomes
    // "nimbrel-service.update-tmp", and "svc" gains ".update-tmp".
    EXPECT_EQ(update_temp_path(exe), dir / "nimbrel-service.update-tmp");
    EXPECT_EQ(update_temp_path(dir / "svc"), dir / "svc.update-tmp");
    updater_test::write_file(exe, "old");
    ::chmod(exe.c_str(), 0750);
    // A planted link under the temporary name must not redirect the write.
    const fs::path victim = dir / "victim";
    updater_test::write_file(victim, "keep");
    fs::create_symlink(victim, update_temp_path(exe));

    ASSERT_TRUE(apply_update(exe, "new bytes"));
    EXPECT_EQ(read_file(exe), "new bytes");
    EXPECT_EQ(read_file(previous_binary_path(exe)), "old");
    EXPECT_EQ(read_file(victim), "keep");
    // symlink_status is used so that a leftover dangling link would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(update_temp_path(exe))));
    struct stat st {};
    ::stat(exe.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(ApplyUpdate, FailedRenameLeavesTheTemporaryFileAndTheOldTarget) {
    const fs::path dir = updater_test::scratch_dir("apply-fail");
    const fs::path exe = dir / "nimbrel-service.exe";
    // The target is a directory with content, so the final rename fails. The new bytes must stay
    // in the temporary file, and the directory must stay in place.
    fs::create_directories(exe / "busy");  // a non-empty directory cannot be renamed over
    auto r = apply_update(exe, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), UpdateError::Kind::Io);
    EXPECT_TRUE(r.error().text().starts_with("file operation failed: replacing " + exe.string() + ": "))
        << r.error().text();
    EXPECT_EQ(read_file(update_temp_path(exe)), "new");
    EXPECT_TRUE(fs::is_directory(exe / "busy"));

    // With no parent directory the temporary write itself fails, and the message names the
    // temporary path, not the target.
    auto w = apply_update(dir / "missing-dir" / "svc.exe", "x");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().text().starts_with("file operation failed: writing " +
                                             (dir / "missing-dir" / "svc.update-tmp").string()))
        << w.error().text();
}

// The control plane on loopback: serves whatever manifest and binary the
// test puts up, and counts downloads.
class UpdateFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = updater_test::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        exe = dir / "nimbrel-service.exe";
        updater_test::write_file(exe, "old binary");
        logs = updater_test::capture_logs();
        runtime = *runtime::Runtime::create(2, 2);
        // The handler reads fields that the test changes between checks, hence the mutex; any
        // other path gets a 404 HTML page.
        server = std::make_unique<LoopbackServer>([this](const std::string& path) {
            std::lock_guard lock(mutex);
            if (path.starts_with("/manifest")) return manifest_answer;
            if (path.starts_with("/binary")) {
                ++binary_downloads;
                return LoopbackServer::answer(200, binary);
            }
            return LoopbackServer::answer(404, "<html>not found</html>");
        });
    }

    // Loopback URLs are plain http, so allow_insecure_http is on here. Proxy variables are
    // ignored, and each fetch gets a 10-second limit.
    UpdateConfig config(const std::string& manifest_path = "/manifest") {
        UpdateConfig c;
        c.manifest_url = server->url(manifest_path);
        c.binary_url = server->url("/binary?platform=windows&channel=stable");
        c.verifying_key = *verifying_key_from_bytes(signer.public_key());
        for (auto* f : {&c.manifest_fetch, &c.binary_fetch}) {
            f->use_proxy_env = false;
            f->total_timeout = std::chrono::seconds(10);
        }
        c.allow_insecure_http = true;
        return c;
    }

    void publish(const std::string& version, const std::string& bytes, bool tamper = false) {
        IntegrityManifest m;
        m.version = version;
        m.binary_sha256 = sha256_hex(bytes);
        m.issued_at = *parse_rfc3339("2026-12-01T10:00:00Z");
        // The signature covers the manifest before tampering, so a tampered version no longer
        // matches it.
        const std::string sig = crypto::base64_encode(signer.sign(*canonical_manifest_json(m)));
        if (tamper) m.version += ".1";
        // The document omits both optional fields. They parse as absent and are written as null in
        // the canonical form, matching what was signed.
        std::string doc = "{\"manifest\":{\"version\":\"" + m.version + "\",\"binary_sha256\":\"" + m.binary_sha256 +
                          "\",\"issued_at\":\"2026-12-01T10:00:00Z\"},\"signature\":\"" + sig + "\"}";
        std::lock_guard lock(mutex);
        manifest_answer = LoopbackServer::answer(200, doc);
        binary = bytes;
    }

    // Runs one check to completion on the runtime.
    CheckOutcome check(UpdateChecker& c) { return runtime->block_on(c.check_once()); }

    fs::path dir, exe;
    updater_test::SigningKey signer;
    std::shared_ptr<logging::CaptureSink> logs;
    std::unique_ptr<runtime::Runtime> runtime;
    std::mutex mutex;
    std::string manifest_answer = LoopbackServer::answer(404, "<html>not found</html>");
    std::string binary;
    // Counts binary requests, so tests can show whether a download was attempted.
    int binary_downloads = 0;
    std::unique_ptr<LoopbackServer> server;
};

// The checker starts at version 0.1.0, as the expected log line shows.
TEST_F(UpdateFlowTest, NewerSignedReleaseIsDownloadedSwappedAndSignalledOnce) {
    auto applied = std::make_shared<UpdateApplied>();
    UpdateChecker checker(config(), exe, applied);
    publish("0.2.0", "new binary");
    EXPECT_EQ(check(checker), CheckOutcome::Applied);
    EXPECT_EQ(read_file(exe), "new binary");
    EXPECT_EQ(read_file(previous_binary_path(exe)), "old binary");
    EXPECT_EQ(checker.current_version(), "0.2.0");
    EXPECT_TRUE(applied->try_take());
    EXPECT_NE(logs->text().find(
                  "INFO nimbrel_watchdog: update available — downloading new_version=0.2.0 current_version=0.1.0"),
              std::string::npos)
        << logs->text();
    EXPECT_NE(logs->text().find("update applied to " + exe.string() + " — restarting to pick it up version=0.2.0"),
              std::string::npos);

    logs->clear();
    // A second check at the same version downloads nothing, sets no new permit and logs nothing.
    EXPECT_EQ(check(checker), CheckOutcome::UpToDate);
    EXPECT_EQ(binary_downloads, 1);
    EXPECT_FALSE(applied->ready());
    EXPECT_TRUE(logs->lines().empty()) << logs->text();
}

TEST_F(UpdateFlowTest, TamperedManifestIsRejectedBeforeAnyDownload) {
    auto applied = std::make_shared<UpdateApplied>();
    UpdateChecker checker(config(), exe, applied);
    publish("0.2.0", "evil", /*tamper=*/true);
    EXPECT_EQ(check(checker), CheckOutcome::ManifestFailed);
    EXPECT_EQ(binary_downloads, 0);
    EXPECT_EQ(read_file(exe), "old binary");
    EXPECT_FALSE(applied->ready());
    EXPECT_NE(logs->text().find("WARN nimbrel_watchdog: update check failed: integrity manifest signature is invalid"),
              std::string::npos)
        << logs->text();

    // Signed by someone else entirely.
    updater_test::SigningKey other;
    // Publishing under a different key and then swapping back leaves the fixture's signer as
    // before, while the checker still holds the original public key.
    std::swap(signer, other);
    publish("0.3.0", "evil");
    std::swap(signer, other);
    EXPECT_EQ(check(checker), CheckOutcome::ManifestFailed);
    EXPECT_EQ(binary_downloads, 0);
}

TEST_F(UpdateFlowTest, BinaryThatDoesNotMatchTheSignedDigestIsNeverWritten) {
    auto applied = std::make_shared<UpdateApplied>();
    UpdateChecker checker(config(), exe, applied);
    publish("0.2.0", "the real one");
    {
        std::lock_guard lock(mutex);
        // Changed after publishing, so the served bytes differ from the signed digest.
        binary = "swapped in transit";
    }
    EXPECT_EQ(check(checker), CheckOutcome::DownloadFailed);
    EXPECT_NE(logs->text().find("ERROR nimbrel_watchdog: failed to download/verify update binary: downloaded binary "
                                "does not match the signed manifest"),
              std::string::npos)
        << logs->text();
    EXPECT_EQ(read_file(exe), "old binary");
    EXPECT_FALSE(fs::exists(update_temp_path(exe)));
    EXPECT_EQ(checker.current_version(), "0.1.0");
    // The same download is tried again at the next check.
    EXPECT_EQ(check(checker), CheckOutcome::DownloadFailed);
    // Two downloads: a failed verification is not remembered between checks.
    EXPECT_EQ(binary_downloads, 2);
}

TEST_F(UpdateFlowTest, ErrorPageAndNonHttpsAreNetworkErrors) {
    UpdateChecker checker(config("/nothing-here"), exe, std::make_shared<UpdateApplied>());
    // The 404 HTML page is reported as a body-decoding network error.
    EXPECT_EQ(check(checker), CheckOutcome::ManifestFailed);
    EXPECT_NE(logs->text().find("WARN nimbrel_watchdog: update check failed: network request failed: error decoding "
                                "response body"),
              std::string::npos)
        << logs->text();

    logs->clear();
    auto strict = config();
    strict.allow_insecure_http = false;
    publish("0.2.0", "new binary");
    UpdateChecker https_only(strict, exe, std::make_shared<UpdateApplied>());
    EXPECT_EQ(check(https_only), CheckOutcome::ManifestFailed);
    // Still one request: the https-only checker refuses before contacting the server.
    EXPECT_EQ(server->requests(), 1);
    EXPECT_NE(logs->text().find("network request failed: refusing to fetch an update over a non-https URL"),
              std::string::npos)
        << logs->text();
}

TEST_F(UpdateFlowTest, OversizedBinaryIsRefused) {
    auto c = config();
    // 8 bytes is below the 21-byte body published next.
    c.binary_fetch.max_body_bytes = 8;
    UpdateChecker checker(c, exe, std::make_shared<UpdateApplied>());
    publish("0.2.0", "more than eight bytes");
    EXPECT_EQ(check(checker), CheckOutcome::DownloadFailed);
    EXPECT_EQ(read_file(exe), "old binary");
}

TEST(UpdateApplied, PermitIsKeptUntilTakenAndCollapses) {
    auto rt = *runtime::Runtime::create(1, 1);
    UpdateApplied n;
    n.notify();
    // Two notifies collapse into one permit, and wait_ready does not take it: the first try_take
    // succeeds and the second fails.
    n.notify();
    rt->block_on(n.wait_ready());  // completes at once on the stored permit
    EXPECT_TRUE(n.try_take());
    EXPECT_FALSE(n.try_take());
    // A notify from another thread wakes the waiter blocked in wait_ready.
    std::thread t([&] { n.notify(); });
    rt->block_on(n.wait_ready());
    t.join();
    EXPECT_TRUE(n.try_take());
}

TEST(Interval, Text) {
    EXPECT_EQ(format_interval(std::chrono::seconds(3600)), "3600s");
    // A zero interval prints as "0ns", not "0s".
    EXPECT_EQ(format_interval(std::chrono::seconds(0)), "0ns");
}

}  // namespace
}  // namespace nimbrel::updater
