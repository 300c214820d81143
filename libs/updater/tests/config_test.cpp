/*
 * Tests how UpdateConfig::from_env turns an environment snapshot into an update configuration:
 * URLs derived from the control plane, explicit URL overrides, refusal of plain HTTP, parsing of
 * the check interval and reading of the verifier key file. The fixture writes a fresh signer's
 * public key to a scratch file, and env_with points NIMBREL_UPDATE_PUBLIC_KEY at it, so each test
 * adds only the variables it cares about. Logs are captured from SetUp onwards, so each test can
 * check both the result and whether a failure was silent or logged exactly once.
 */
#include "nimbrel/updater/config.hpp"

#include <gtest/gtest.h>

#include "nimbrel/crypto/encoding.hpp"
#include "test_keys.hpp"
#include "test_support.hpp"

namespace nimbrel::updater {
namespace {

using updater_test::capture_logs;

class UpdateConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = updater_test::scratch_dir("config");
        key_path = (dir / "update.pub").string();
        // The key is written as lower-case hex with a trailing newline; the key-file test later
        // rewrites this same path with other contents.
        updater_test::write_file(key_path, crypto::hex_encode(signer.public_key()) + "\n");
        logs = capture_logs();
    }
    // std::map::emplace leaves an existing entry alone, so a caller that passes its own
    // NIMBREL_UPDATE_PUBLIC_KEY keeps it; otherwise the fixture's key file is used.
    EnvSnapshot env_with(std::map<std::string, std::string> vars) {
        vars.emplace("NIMBREL_UPDATE_PUBLIC_KEY", key_path);
        return EnvSnapshot::from(std::move(vars));
    }
    std::filesystem::path dir;
    std::string key_path;
    updater_test::SigningKey signer;
    std::shared_ptr<logging::CaptureSink> logs;
};

TEST_F(UpdateConfigTest, UrlsFromTheControlPlane) {
    auto c = UpdateConfig::from_env(env_with({{"NIMBREL_CONTROL_PLANE_URL", "https://cp.example/"}}));
    ASSERT_TRUE(c);
    // The base has the root path, so the API path follows the host after a single slash, and both
    // URLs carry the same platform and channel query.
    EXPECT_EQ(c->manifest_url, "https://cp.example/api/v1/updates/latest?platform=windows&channel=stable");
    EXPECT_EQ(c->binary_url, "https://cp.example/api/v1/updates/latest/binary?platform=windows&channel=stable");
    // With no NIMBREL_UPDATE_CHECK_INTERVAL_SECS set, the interval defaults to 3600 s.
    EXPECT_EQ(c->check_interval, std::chrono::seconds(3600));
    const auto pub = signer.public_key();
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), c->verifying_key.bytes().begin()));
    // A complete configuration is built without writing any log line.
    EXPECT_TRUE(logs->lines().empty());

    // The derivation rules shown by these cases: a base with no path gains "/api/...", while a
    // non-root path keeps its trailing slash, so "/t/" becomes "/t//api/...". An existing query
    // comes before platform and channel, a fragment stays last, and an upper-case scheme is
    // lower-cased with the port kept.
    const struct {
        const char* base;
        const char* manifest;
    } cases[] = {
        {"https://cp.example", "https://cp.example/api/v1/updates/latest?platform=windows&channel=stable"},
        {"https://cp.example/t/", "https://cp.example/t//api/v1/updates/latest?platform=windows&channel=stable"},
        {"https://cp.example/t?a=b#f",
         "https://cp.example/t/api/v1/updates/latest?a=b&platform=windows&channel=stable#f"},
        {"HTTPS://cp.example:8443", "https://cp.example:8443/api/v1/updates/latest?platform=windows&channel=stable"},
    };
    // value_or("-") turns a missing URL into "-", so a failed derivation shows up as a readable
    // mismatch tagged with its base.
    for (const auto& k : cases)
        EXPECT_EQ(update_url(EnvSnapshot::from({{"NIMBREL_CONTROL_PLANE_URL", k.base}}), "latest").value_or("-"),
                  k.manifest)
            << k.base;
    // Text that is not a URL, a scheme other than HTTP(S) and the empty string each give no URL at
    // all.
    for (const char* unusable : {"not a url", "mailto:ops@example.com", ""})
        EXPECT_FALSE(update_url(EnvSnapshot::from({{"NIMBREL_CONTROL_PLANE_URL", unusable}}), "latest")) << unusable;
}

// Each snapshot lacks one piece: the key variable, the URL, a parsable URL, or a way to get a
// binary URL. All four give no configuration and none of them logs.
TEST_F(UpdateConfigTest, MissingPiecesGiveNoConfigurationSilently) {
    EXPECT_FALSE(UpdateConfig::from_env(EnvSnapshot::from({{"NIMBREL_CONTROL_PLANE_URL", "https://cp.example/"}})));
    EXPECT_FALSE(UpdateConfig::from_env(env_with({})));
    EXPECT_FALSE(UpdateConfig::from_env(env_with({{"NIMBREL_CONTROL_PLANE_URL", "not a url"}})));
    // An explicit manifest URL alone is not enough when no control-plane URL exists to derive the
    // binary URL from.
    EXPECT_FALSE(UpdateConfig::from_env(env_with({{"NIMBREL_UPDATE_MANIFEST_URL", "https://m.example/m"}})));
    EXPECT_TRUE(logs->lines().empty());
}

// An explicit NIMBREL_UPDATE_BINARY_URL replaces the derived one exactly as given, with no query
// added, while the manifest URL is still derived.
TEST_F(UpdateConfigTest, ExplicitUrlsWinAndAreUsedAsGiven) {
    auto c = UpdateConfig::from_env(env_with({{"NIMBREL_CONTROL_PLANE_URL", "https://cp.example/"},
                                              {"NIMBREL_UPDATE_BINARY_URL", "https://b.example/x.exe"}}));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->binary_url, "https://b.example/x.exe");
    EXPECT_EQ(c->manifest_url, "https://cp.example/api/v1/updates/latest?platform=windows&channel=stable");
}

TEST_F(UpdateConfigTest, PlainHttpUrlsAreRefused) {
    auto c = UpdateConfig::from_env(env_with({{"NIMBREL_CONTROL_PLANE_URL", "http://cp.example/"}}));
    // The logged URL is the derived manifest URL, so the scheme check runs on derived URLs, and
    // the refusal writes exactly one ERROR line.
    EXPECT_FALSE(c);
    ASSERT_EQ(logs->lines().size(), 1u);
    EXPECT_NE(logs->text().find("ERROR nimbrel_watchdog: update URL http://cp.example/api/v1/updates/latest"),
              std::string::npos)
        << logs->text();
}

TEST_F(UpdateConfigTest, CheckInterval) {
    // Only digits with an optional leading '+' are taken. A leading space, '-', a unit suffix,
    // empty text, a lone '+' and a value too large to parse all fall back to 3600, while "0" is
    // kept as 0.
    const struct {
        const char* text;
        long long secs;
    } cases[] = {{"+600", 600}, {" 600", 3600}, {"-1", 3600}, {"10m", 3600},
                 {"", 3600},    {"+", 3600},    {"0", 0},     {"99999999999999999999", 3600}};
    for (const auto& k : cases) {
        auto c = UpdateConfig::from_env(env_with(
            {{"NIMBREL_CONTROL_PLANE_URL", "https://cp.example/"}, {"NIMBREL_UPDATE_CHECK_INTERVAL_SECS", k.text}}));
        // A bad interval never disables updates; the configuration is still produced.
        ASSERT_TRUE(c) << k.text;
        EXPECT_EQ(c->check_interval.count(), k.secs) << k.text;
    }
}

TEST_F(UpdateConfigTest, KeyFileProblemsAreLoggedAndDisableUpdates) {
    const std::string hex = crypto::hex_encode(signer.public_key());
    std::string upper = hex;
    // The cast to unsigned char keeps std::toupper defined for every byte value.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto env = env_with({{"NIMBREL_CONTROL_PLANE_URL", "https://cp.example/"}});
    // Leading spaces, upper-case digits and a CRLF ending are all accepted, so the file is trimmed
    // and its hex is read without regard to case.
    updater_test::write_file(key_path, "  " + upper + "\r\n");
    EXPECT_TRUE(UpdateConfig::from_env(env));

    // The bad contents are 62 hex digits (31 bytes), 66 (33 bytes), 64 digits with a non-hex last
    // one, and an empty file. Each gives no configuration and exactly one ERROR line naming the
    // path.
    for (const std::string& bad : {hex.substr(0, 62), hex + "ab", hex.substr(0, 63) + "g", std::string()}) {
        // Clearing first makes the size check count only this case's line.
        logs->clear();
        updater_test::write_file(key_path, bad);
        EXPECT_FALSE(UpdateConfig::from_env(env)) << bad;
        EXPECT_EQ(logs->lines().size(), 1u);
        EXPECT_NE(logs->text().find("ERROR nimbrel_watchdog: verifier key at " + key_path +
                                    " is not 32 bytes hex-encoded — auto-update disabled"),
                  std::string::npos)
            << logs->text();
    }

    logs->clear();
    // A missing file gets a different message, which carries the system's error text.
    std::filesystem::remove(key_path);
    EXPECT_FALSE(UpdateConfig::from_env(env));
    EXPECT_NE(logs->text().find("auto-update configured but couldn't read verifier key at " + key_path +
                                ": No such file or directory — auto-update disabled"),
              std::string::npos)
        << logs->text();
}

}  // namespace
}  // namespace nimbrel::updater
