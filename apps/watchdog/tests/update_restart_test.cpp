// The update checker and the supervision together: a signed release is
// swapped in beside the running service, which is then restarted from it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "../../../libs/http/tests/loopback_server.hpp"
#include "https_update_server.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/updater/checker.hpp"
#include "nimbrel/updater/rfc3339.hpp"
#include "nimbrel/watchdog/supervise.hpp"
#include "support.hpp"
#include "test_keys.hpp"

namespace nimbrel::watchdog {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a v1 script under supervision, has the checker download and apply a signed v2 from a
// loopback server, and expects the supervisor to restart the service from the new bytes.
TEST(UpdateRestart, SignedReleaseReplacesTheExecutableAndTheServiceRestartsFromIt) {
    const fs::path dir = watchdog_test::scratch_dir("update-restart");
    auto logs = watchdog_test::capture_logs();
    const fs::path runs = dir / "runs";
    // Each version appends its tag to the runs file and then sleeps, so the file records every
    // start in order.
    const auto script = [&](const std::string& v) {
        return "#!/bin/sh\necho " + v + " >> '" + runs.string() + "'\nexec sleep 30\n";
    };
    const fs::path service = dir / "nimbrel-service";
    watchdog_test::write_file(service, script("v1"));
    fs::permissions(service, fs::perms::owner_all);

    updater_test::SigningKey signer;
    const std::string v2 = script("v2");
    updater::IntegrityManifest m;
    m.version = "0.2.0";
    // The manifest carries the SHA-256 of exactly the v2 bytes that the server hands out for
    // /binary.
    m.binary_sha256 = updater::sha256_hex(v2);
    m.issued_at = *parse_rfc3339("2026-12-01T10:00:00Z");
    // The JSON manifest repeats the fields of m, and the signature covers the canonical JSON of m,
    // so both must stay in step.
    const std::string doc = "{\"manifest\":{\"version\":\"0.2.0\",\"binary_sha256\":\"" + m.binary_sha256 +
                            "\",\"issued_at\":\"2026-12-01T10:00:00Z\"},\"signature\":\"" +
                            crypto::base64_encode(signer.sign(*updater::canonical_manifest_json(m))) + "\"}";
    // Any path that starts with /binary receives the new script; every other path receives the
    // signed manifest.
    http_test_support::LoopbackServer server([&](const std::string& path) {
        return http_test_support::LoopbackServer::answer(200, path.starts_with("/binary") ? v2 : doc);
    });

    updater::UpdateConfig config;
    config.manifest_url = server.url("/manifest");
    config.binary_url = server.url("/binary");
    config.verifying_key = *updater::verifying_key_from_bytes(signer.public_key());
    // Proxy environment variables are ignored and plain HTTP is allowed, so the fetches go
    // straight to the loopback server.
    config.manifest_fetch.use_proxy_env = config.binary_fetch.use_proxy_env = false;
    config.allow_insecure_http = true;

    auto rt = *runtime::Runtime::create(2, 2);
    auto [setter, waiter] = ShutdownSignal::create();
    auto applied = std::make_shared<updater::UpdateApplied>();
    SupervisorOptions o;
    o.env = EnvSnapshot::from({});
    o.start_status_writer = false;
    o.update_applied = applied;
    std::vector<SteadyClock::duration> delays;
    o.sleep = [&](SteadyClock::duration d) -> asio::awaitable<void> {
        delays.push_back(d);
        co_return;
    };
    auto done = asio::co_spawn(rt->executor(), supervise(service, std::move(waiter), o), asio::use_future);
    const auto wait_runs = [&](const std::string& want) {
        for (int i = 0; i < 2000 && watchdog_test::read_file(runs) != want; ++i) std::this_thread::sleep_for(5ms);
        return watchdog_test::read_file(runs);
    };
    // v1 must have started before the check runs, so that the later restart is visible as a second
    // line.
    ASSERT_EQ(wait_runs("v1\n"), "v1\n");

    // The checker shares the update object with the supervisor, which is how the applied update
    // reaches supervise.
    updater::UpdateChecker checker(config, service, applied);
    EXPECT_EQ(rt->block_on(checker.check_once()), updater::CheckOutcome::Applied);
    EXPECT_EQ(wait_runs("v1\nv2\n"), "v1\nv2\n");
    // The replaced v1 script is kept at the previous-binary path.
    EXPECT_EQ(watchdog_test::read_file(updater::previous_binary_path(service)), script("v1"));

    setter.set();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    // The single 1 s pause is the backoff delay taken by the update restart.
    EXPECT_EQ(delays, (std::vector<SteadyClock::duration>{1s}));
    EXPECT_NE(logs->text().find("update was applied to disk — stopping current service to restart on the new version"),
              std::string::npos);
}

// A stop does not wait for an update download in progress: the watchdog's
// runtime ends at once although the server has stalled the download and the
// low-speed window (30 s) is far from over.
TEST(UpdateRestart, StopAbandonsAStalledDownload) {
    const fs::path dir = watchdog_test::scratch_dir("update-stop");
    auto logs = watchdog_test::capture_logs();
    const fs::path service = watchdog_test::fake_service(dir, "exec sleep 30");
    const std::string service_bytes = watchdog_test::read_file(service);

    updater_test::SigningKey signer;
    // 4096 bytes is more than the 100 the server will send below.
    const std::string v2(4096, 'x');
    updater::IntegrityManifest m;
    m.version = "0.2.0";
    m.binary_sha256 = updater::sha256_hex(v2);
    m.issued_at = *parse_rfc3339("2026-12-01T10:00:00Z");
    const std::string doc = "{\"manifest\":{\"version\":\"0.2.0\",\"binary_sha256\":\"" + m.binary_sha256 +
                            "\",\"issued_at\":\"2026-12-01T10:00:00Z\"},\"signature\":\"" +
                            crypto::base64_encode(signer.sign(*updater::canonical_manifest_json(m))) + "\"}";
    using Server = updater_test::HttpsUpdateServer;
    Server server([&](const std::string& path) {
        // The binary reply announces all 4096 bytes but carries only the first 100, so the
        // download cannot finish.
        if (path.starts_with("/binary")) return Server::Reply{Server::head(v2.size()) + v2.substr(0, 100), true};
        return Server::Reply{Server::head(doc.size()) + doc};
    });
    const std::string ca = (dir / "ca.pem").string();
    server.write_ca(ca);
    const fs::path key = dir / "key.hex";
    // The public key is written as hex to a file, and NIMBREL_UPDATE_PUBLIC_KEY below points at
    // that file.
    watchdog_test::write_file(key, crypto::hex_encode(signer.public_key()));

    auto rt = *runtime::Runtime::create(2, 2);
    auto [setter, waiter] = ShutdownSignal::create();
    SupervisorOptions o;
    o.env = EnvSnapshot::from({{"NIMBREL_UPDATE_PUBLIC_KEY", key.string()},
                               {"NIMBREL_UPDATE_MANIFEST_URL", server.url("/manifest")},
                               {"NIMBREL_UPDATE_BINARY_URL", server.url("/binary")},
                               {"NIMBREL_UPDATE_CHECK_INTERVAL_SECS", "0"}});
    // Both fetches trust the test server's CA and ignore proxy environment variables.
    o.adjust_update_config = [&](updater::UpdateConfig& c) {
        for (auto* f : {&c.manifest_fetch, &c.binary_fetch}) {
            f->ca_file = ca;
            f->use_proxy_env = false;
        }
    };
    o.start_status_writer = false;
    auto done = asio::co_spawn(rt->executor(), supervise(service, std::move(waiter), o), asio::use_future);
    // One reported stall means the download has started and is now blocked.
    for (int i = 0; i < 2000 && server.stalls() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.stalls(), 1) << logs->text();

    setter.set();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    // Shutdown runs on another thread with a 10 s limit, so a hang is reported as a failure
    // instead of blocking the test.
    auto ended = std::async(std::launch::async, [&] { rt->shutdown(); });
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
    ended.wait();
    // The abandoned download changed nothing: the service bytes are intact and no temporary update
    // file remains.
    EXPECT_EQ(watchdog_test::read_file(service), service_bytes);
    EXPECT_FALSE(fs::exists(updater::update_temp_path(service)));
}

}  // namespace
}  // namespace nimbrel::watchdog
