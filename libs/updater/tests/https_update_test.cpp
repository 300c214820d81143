// The update path end to end over HTTPS, with the server's certificate as
// the only trusted CA: what installs, and everything that must not.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>

#include "../../http/tests/test_certificate.hpp"
#include "https_update_server.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/updater/checker.hpp"
#include "nimbrel/updater/rfc3339.hpp"
#include "test_keys.hpp"
#include "test_support.hpp"

namespace nimbrel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater_test::HttpsUpdateServer;
using updater_test::read_file;

// The executable's starting contents; expect_untouched checks that every refused update leaves
// exactly these bytes.
constexpr std::string_view kOld = "old binary";

class HttpsUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scratch directory is named after the running test, so tests never see each other's
        // files.
        dir = updater_test::scratch_dir(std::string("https-") +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        exe = dir / "nimbrel-service";
        updater_test::write_file(exe, std::string(kOld));
        logs = updater_test::capture_logs();
        runtime = *runtime::Runtime::create(2, 2);
        // The handler runs on the server thread while the test thread changes manifest and
        // binary_reply, so both are read under mutex. Any path other than /manifest or /binary
        // gets a 404 with an empty body.
        server = std::make_unique<HttpsUpdateServer>([this](const std::string& path) {
            std::lock_guard lock(mutex);
            if (path.starts_with("/manifest"))
                return HttpsUpdateServer::Reply{HttpsUpdateServer::head(manifest.size()) + manifest};
            if (path.starts_with("/binary")) return binary_reply;
            return HttpsUpdateServer::Reply{"HTTP/1.1 404 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
        });
        ca = (dir / "ca.pem").string();
        server->write_ca(ca);
    }

    // A configuration as from_env makes it, with the test CA handed in and
    // a low-speed window of one second.
    UpdateConfig config() {
        UpdateConfig c;
        c.manifest_url = server->url("/manifest");
        c.binary_url = server->url("/binary");
        c.verifying_key = *verifying_key_from_bytes(signer.public_key());
        // Both fetches get the same TLS trust, no proxy, a 20 s overall time-out and the
        // one-second low-speed window.
        for (auto* f : {&c.manifest_fetch, &c.binary_fetch}) {
            f->use_proxy_env = false;
            f->ca_file = ca;
            f->total_timeout = 20s;
            f->low_speed_bytes_per_sec = kMinTransferBytesPerSec;
            f->low_speed_time = 1s;
        }
        c.check_interval = 0s;
        return c;
    }

    // Signs the canonical form of the manifest, then serves it as JSON and sets binary_reply to
    // the full binary. With tamper set, the hash is changed only after signing, so the served
    // fields no longer match the signature.
    void publish(const std::string& version, const std::string& bytes, bool tamper = false) {
        IntegrityManifest m;
        m.version = version;
        m.binary_sha256 = sha256_hex(bytes);
        m.issued_at = *parse_rfc3339("2026-12-01T10:00:00Z");
        const std::string sig = crypto::base64_encode(signer.sign(*canonical_manifest_json(m)));
        if (tamper) m.binary_sha256 = sha256_hex("something else");
        std::lock_guard lock(mutex);
        // issued_at is written as the same instant that was parsed above, so parsing the served
        // text gives back the signed value.
        manifest = "{\"manifest\":{\"version\":\"" + m.version + "\",\"binary_sha256\":\"" + m.binary_sha256 +
                   "\",\"issued_at\":\"2026-12-01T10:00:00Z\"},\"signature\":\"" + sig + "\"}";
        binary_reply = {HttpsUpdateServer::head(bytes.size()) + bytes};
    }

    void serve_binary(HttpsUpdateServer::Reply reply) {
        std::lock_guard lock(mutex);
        binary_reply = std::move(reply);
    }

    // block_on runs check_once on the runtime and waits for its outcome, so each check has
    // finished before the test asserts.
    CheckOutcome check(UpdateChecker& c) { return runtime->block_on(c.check_once()); }

    void expect_untouched() {
        EXPECT_EQ(read_file(exe), kOld);
        // symlink_status makes a leftover temp path count even when it is a dangling symlink.
        EXPECT_FALSE(fs::exists(fs::symlink_status(update_temp_path(exe))));
        EXPECT_FALSE(fs::exists(installed_version_path(exe)));
    }

    fs::path dir, exe;
    std::string ca;
    updater_test::SigningKey signer;
    std::shared_ptr<logging::CaptureSink> logs;
    std::unique_ptr<runtime::Runtime> runtime;
    std::mutex mutex;
    std::string manifest;
    HttpsUpdateServer::Reply binary_reply;
    std::unique_ptr<HttpsUpdateServer> server;
};

TEST_F(HttpsUpdateTest, SignedNewerReleaseInstallsAndAnOlderOneNeverReplacesIt) {
    const std::string v3(3000, 'n');
    publish("0.3.0", v3);
    {
        auto applied = std::make_shared<UpdateApplied>();
        UpdateChecker checker(config(), exe, applied);
        // With no version record on disk, the current version is 0.1.0.
        EXPECT_EQ(checker.current_version(), "0.1.0");
        EXPECT_EQ(check(checker), CheckOutcome::Applied) << logs->text();
        EXPECT_EQ(read_file(exe), v3);
        EXPECT_TRUE(applied->try_take());
        // The record holds the version on one line and the SHA-256 hex of the installed bytes on
        // the next.
        EXPECT_EQ(read_file(installed_version_path(exe)), "0.3.0\n" + sha256_hex(v3) + "\n");
    }
    // The watchdog restarts: the installed version comes from the disk, so
    // an older signed release is no update.
    publish("0.2.0", "older, signed");
    // A new checker stands for the restarted watchdog and reads 0.3.0 from the record.
    UpdateChecker restarted(config(), exe, std::make_shared<UpdateApplied>());
    EXPECT_EQ(restarted.current_version(), "0.3.0");
    EXPECT_EQ(check(restarted), CheckOutcome::UpToDate);
    EXPECT_EQ(read_file(exe), v3);
    // There is only one binary request across both checkers, so the older manifest was refused
    // before any download.
    EXPECT_EQ(server->requests_for("/binary"), 1);

    // An executable put in place by other means than a swap is not the recorded version.
    updater_test::write_file(exe, "installed by hand");
    // The record still names 0.3.0 with v3's hash, yet the replaced bytes give 0.1.0.
    EXPECT_EQ(installed_version(exe), "0.1.0");
}

TEST_F(HttpsUpdateTest, EveryUntrustedOrBrokenDownloadLeavesTheExecutableAsItWas) {
    const std::string good(4096, 'g');
    // Only this server's CA file is used; trusting it instead of server's makes server's
    // certificate fail verification.
    HttpsUpdateServer other_server([](const std::string&) { return HttpsUpdateServer::Reply{}; });
    const std::string other_ca = (dir / "other-ca.pem").string();
    other_server.write_ca(other_ca);
    struct Case {
        const char* name;
        std::function<void(UpdateConfig&)> arrange;
        CheckOutcome outcome;
        std::string log;
    };
    // Each case changes one thing from a good release: the trusted CA, the signature, the body
    // length, a size limit or the speed. Each must end with its stated outcome and log text, with
    // nothing installed.
    const Case cases[] = {
        {"untrusted server", [&](UpdateConfig& c) { c.manifest_fetch.ca_file = c.binary_fetch.ca_file = other_ca; },
         CheckOutcome::ManifestFailed, "WARN nimbrel_watchdog: update check failed: network request failed: "},
        {"bad signature", [&](UpdateConfig&) { publish("0.2.0", good, /*tamper=*/true); }, CheckOutcome::ManifestFailed,
         "update check failed: integrity manifest signature is invalid"},
        {"truncated",
         [&](UpdateConfig&) { serve_binary({HttpsUpdateServer::head(good.size()) + good.substr(0, 1000)}); },
         CheckOutcome::DownloadFailed,
         "ERROR nimbrel_watchdog: failed to download/verify update binary: network request failed: "},
        {"over-long", [&](UpdateConfig& c) { c.binary_fetch.max_body_bytes = 1024; }, CheckOutcome::DownloadFailed,
         "failed to download/verify update binary: network request failed: response body exceeds 1024 bytes"},
        {"over-long without a length",
         [&](UpdateConfig& c) {
             // Without Content-Length the body runs until the connection closes, and the 1024-byte
             // limit still refuses it.
             c.binary_fetch.max_body_bytes = 1024;
             serve_binary({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + good});
         },
         CheckOutcome::DownloadFailed, "response body exceeds 1024 bytes"},
        {"stalled",
         [&](UpdateConfig&) {
             // 100 of the 4096 bytes are sent, then nothing more; the one-second low-speed window
             // ends the download well before the 20 s total time-out.
             serve_binary({HttpsUpdateServer::head(good.size()) + good.substr(0, 100), true});
         },
         CheckOutcome::DownloadFailed,
         "failed to download/verify update binary: network request failed: Timeout was reached: Operation too slow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        // Publishing on every pass restores the good manifest and binary that the previous case's
        // arrange may have replaced. arrange runs afterwards, so its change wins.
        publish("0.2.0", good);
        auto cfg = config();
        c.arrange(cfg);
        auto applied = std::make_shared<UpdateApplied>();
        // A fresh checker for each case, so no state carries over between cases.
        UpdateChecker checker(cfg, exe, applied);
        EXPECT_EQ(check(checker), c.outcome);
        EXPECT_NE(logs->text().find(c.log), std::string::npos) << logs->text();
        EXPECT_FALSE(applied->ready());
        // A failed check leaves the current version where it was.
        EXPECT_EQ(checker.current_version(), "0.1.0");
        expect_untouched();
    }
}

// With a small-order key anyone can sign: such a key gives no update
// configuration at all, although OpenSSL would accept a forged signature.
TEST_F(HttpsUpdateTest, SmallOrderKeyIsRefusedAndNothingIsFetched) {
    crypto::Bytes neutral(32, 0);
    neutral[0] = 1;
    // R = B, S = 1 satisfies [S]B = R + [k]A for A the neutral point, for every message.
    const auto forged = *crypto::hex_decode(
        "5866666666666666666666666666666666666666666666666666666666666666"
        "0100000000000000000000000000000000000000000000000000000000000000");
    {
        // With Ed25519 the digest argument is null and verification is one-shot; EVP_DigestVerify
        // returning 1 means the forged signature was accepted for the message.
        EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, neutral.data(), neutral.size());
        ASSERT_NE(pkey, nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
        const std::string message = "any manifest at all";
        EXPECT_EQ(EVP_DigestVerify(ctx, forged.data(), forged.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(pkey);
    }
    const fs::path key_file = dir / "update-key.hex";
    updater_test::write_file(key_file, crypto::hex_encode(neutral) + "\n");
    // Explicit manifest and binary URLs without a control-plane URL would otherwise make a
    // complete configuration, so the key is the only reason for the refusal.
    const auto env = EnvSnapshot::from({{"NIMBREL_UPDATE_PUBLIC_KEY", key_file.string()},
                                        {"NIMBREL_UPDATE_MANIFEST_URL", server->url("/manifest")},
                                        {"NIMBREL_UPDATE_BINARY_URL", server->url("/binary")}});
    EXPECT_FALSE(UpdateConfig::from_env(env));
    EXPECT_NE(logs->text().find("bad verifier key at " + key_file.string() +
                                ": malformed manifest: bad public key: a small-order point"),
              std::string::npos)
        << logs->text();
    // The "/" prefix matches every path, so 0 means no request reached the server.
    EXPECT_EQ(server->requests_for("/"), 0);
    expect_untouched();
}

// A stop ends the checker at once: in its pause, and in a download that
// has stalled (the low-speed window here is the real 30 s).
TEST_F(HttpsUpdateTest, StopEndsThePauseAndADownloadInProgress) {
    const std::string good(4096, 'g');
    // false tests a stop during the pause between checks; true tests a stop during a stalled
    // binary download.
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "stalled download" : "pause");
        publish("0.2.0", good);
        auto cfg = config();
        // With the 30 s window, only the stop can end the stalled download within the 10 s wait
        // below.
        cfg.binary_fetch.low_speed_time = kLowSpeedWindow;
        if (stall)
            serve_binary({HttpsUpdateServer::head(good.size()) + good.substr(0, 100), true});
        else
            cfg.check_interval = std::chrono::hours(1);
        auto stop = std::make_shared<UpdateStop>();
        // Stalls are counted before the start, so the wait below notices this run's stall and not
        // an earlier one.
        const int stalls_before = server->stalls();
        // run_update_checker runs as a coroutine on the runtime's executor; use_future gives a
        // future that becomes ready when it returns.
        auto done = boost::asio::co_spawn(runtime->executor(),
                                          run_update_checker(cfg, exe, std::make_shared<UpdateApplied>(), stop),
                                          boost::asio::use_future);
        if (stall)
            for (int i = 0; i < 2000 && server->stalls() == stalls_before; ++i) std::this_thread::sleep_for(5ms);
        else
            for (int i = 0; i < 2000 && logs->text().find("auto-update checker started") == std::string::npos; ++i)
                std::this_thread::sleep_for(5ms);
        // The stop is requested even if the wait above ran out, so a missed signal cannot hang the
        // test.
        stop->request();
        // Bounded, and far below the 30 s window and the 20 s time-out.
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        // get() rethrows any exception the checker ended with.
        done.get();
        // Neither variant may have installed anything before the stop.
        expect_untouched();
    }
}

}  // namespace
}  // namespace nimbrel::updater
