/*
 * Checks configure_system_proxy against a file-backed registry and a fake internet-options
 * recorder. It also checks names_connect_proxy's loopback matching and show_onboarding_once's
 * marker handling. The decision table writes machine-policy and user values, pre-writes the chain
 * file, runs the setup, and then checks the outcome, the chain file, the user store and the option
 * calls. The logging tests install a CaptureSink through set_for_tests and reset it before
 * asserting, so later tests log normally.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "nimbrel/logging/logging.hpp"
#include "nimbrel/platform/registry.hpp"
#include "nimbrel/tray/startup.hpp"
#include "support.hpp"

namespace nimbrel::tray {
namespace {

using namespace platform;
using namespace testing;

struct RegistryFixture {
    fs::path dir;
    FileRegistry reg;
    explicit RegistryFixture(const fs::path& d) : dir(d), reg(d / "machine.txt", d / "user.txt") {}

    // LocalMachine values go under the policy key, and CurrentUser values under the internet
    // settings key. A failed ASSERT here ends only this helper, not the calling test.
    void set(RootKey root, std::string_view name, const RegistryValue& v) {
        auto key = reg.create_key(root, root == RootKey::LocalMachine ? kMachinePolicyKey : kUserInternetSettingsKey,
                                  KeyAccess::SetValue);
        ASSERT_TRUE(key);
        ASSERT_TRUE(reg.set_value(*key, name, v));
    }
    // Returns nullopt when the user key will not open or the value cannot be queried, so absent
    // and unreadable look the same.
    std::optional<RegistryValue> user(std::string_view name) {
        auto key = reg.open_key(RootKey::CurrentUser, kUserInternetSettingsKey, KeyAccess::Read);
        if (!key) return std::nullopt;
        auto v = reg.query_value(*key, name);
        return v ? std::optional<RegistryValue>(*v) : std::nullopt;
    }
};

RegistryValue sz(std::string_view s) { return registry_string_value(s); }
RegistryValue dword(std::uint32_t v) { return registry_dword_value(v); }

struct ProxyCase {
    const char* name;
    std::vector<std::pair<const char*, RegistryValue>> machine;  // no entries: the key does not exist
    std::vector<std::pair<const char*, RegistryValue>> user;
    ProxySetup outcome;
    // nullopt means the setup must delete the pre-written chain file.
    std::optional<std::string> chain_file;  // content afterwards; nullopt: absent
};

TEST(ConfigureSystemProxy, DecisionTable) {
    const std::string earlier = "old-chain:3128";  // a chain file from an earlier start
    // Any machine policy value of the expected type, even a zero dword or an empty string, means
    // Managed. A value of the wrong type is ignored. A non-blank user AutoConfigURL means
    // PacScript. ProxyEnable must be a nonzero dword in either byte order. The server is trimmed.
    // In a per-scheme list, only a lowercase "https=" entry counts, and its value is kept as
    // written, leading blank included. A loopback form on the agent's port is AlreadyOurs and
    // leaves the chain file alone.
    const std::vector<ProxyCase> cases = {
        {"nothing set", {}, {}, ProxySetup::NoManualProxy, std::nullopt},
        {"policy per-user flag",
         {{"ProxySettingsPerUser", dword(1)}},
         {{"ProxyServer", sz("corp:8080")}, {"ProxyEnable", dword(1)}},
         ProxySetup::Managed,
         earlier},
        {"policy zero dword counts", {{"ProxyEnable", dword(0)}}, {}, ProxySetup::Managed, earlier},
        {"policy empty string counts",
         {{"ProxyServer", dword(5)}, {"AutoConfigURL", sz("")}},
         {},
         ProxySetup::Managed,
         earlier},
        {"policy value of wrong type only",
         {{"ProxyServer", dword(5)}, {"ProxySettingsPerUser", sz("1")}},
         {{"ProxyServer", sz("corp:8080")}, {"ProxyEnable", dword(1)}},
         ProxySetup::Chained,
         "corp:8080"},
        {"pac script",
         {},
         {{"AutoConfigURL", sz("http://wpad/proxy.pac")}, {"ProxyServer", sz("corp:8080")}, {"ProxyEnable", dword(1)}},
         ProxySetup::PacScript,
         earlier},
        {"blank pac is none",
         {},
         {{"AutoConfigURL", sz(" \t ")}, {"ProxyServer", sz("corp:8080")}, {"ProxyEnable", dword(1)}},
         ProxySetup::Chained,
         "corp:8080"},
        {"enable as string",
         {},
         {{"ProxyServer", sz("corp:8080")}, {"ProxyEnable", sz("1")}},
         ProxySetup::NoManualProxy,
         std::nullopt},
        {"enable zero",
         {},
         {{"ProxyServer", sz("corp:8080")}, {"ProxyEnable", dword(0)}},
         ProxySetup::NoManualProxy,
         std::nullopt},
        {"enable big endian",
         {},
         {{"ProxyServer", sz("corp:8080")}, {"ProxyEnable", RegistryValue{kRegDwordBigEndian, {0, 0, 0, 1}}}},
         ProxySetup::Chained,
         "corp:8080"},
        {"blanks around",
         {},
         {{"ProxyServer", sz("  corp:8080 \t")}, {"ProxyEnable", dword(1)}},
         ProxySetup::Chained,
         "corp:8080"},
        {"empty server",
         {},
         {{"ProxyServer", sz("   ")}, {"ProxyEnable", dword(1)}},
         ProxySetup::NoManualProxy,
         std::nullopt},
        {"per scheme takes https",
         {},
         {{"ProxyServer", sz("http=a:1; https=b:2 ;ftp=c:3")}, {"ProxyEnable", dword(1)}},
         ProxySetup::Chained,
         "b:2"},
        {"per scheme http only",
         {},
         {{"ProxyServer", sz("http=a:1")}, {"ProxyEnable", dword(1)}},
         ProxySetup::NoManualProxy,
         std::nullopt},
        {"scheme in capitals",
         {},
         {{"ProxyServer", sz("HTTPS=b:2")}, {"ProxyEnable", dword(1)}},
         ProxySetup::NoManualProxy,
         std::nullopt},
        {"https with nothing after",
         {},
         {{"ProxyServer", sz("http=a:1;https=")}, {"ProxyEnable", dword(1)}},
         ProxySetup::Chained,
         ""},
        {"blank after equals kept",
         {},
         {{"ProxyServer", sz("https= b:2")}, {"ProxyEnable", dword(1)}},
         ProxySetup::Chained,
         " b:2"},
        {"already ours keeps chain",
         {},
         {{"ProxyServer", sz("127.0.0.1:8845")}, {"ProxyEnable", dword(1)}},
         ProxySetup::AlreadyOurs,
         earlier},
        {"already ours per scheme",
         {},
         {{"ProxyServer", sz("http=x:1;https=127.0.0.1:8845")}, {"ProxyEnable", dword(1)}},
         ProxySetup::AlreadyOurs,
         earlier},
        {"ours as localhost",
         {},
         {{"ProxyServer", sz("LocalHost:8845")}, {"ProxyEnable", dword(1)}},
         ProxySetup::AlreadyOurs,
         earlier},
        {"ours with a scheme and zeros",
         {},
         {{"ProxyServer", sz("http=x:1;https=HTTP://127.0.0.2:08845/")}, {"ProxyEnable", dword(1)}},
         ProxySetup::AlreadyOurs,
         earlier},
        {"ours on ipv6 loopback",
         {},
         {{"ProxyServer", sz("[::1]:8845")}, {"ProxyEnable", dword(1)}},
         ProxySetup::AlreadyOurs,
         earlier},
        {"another port on loopback",
         {},
         {{"ProxyServer", sz("127.0.0.1:3128")}, {"ProxyEnable", dword(1)}},
         ProxySetup::Chained,
         "127.0.0.1:3128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so registry stores and chain files never carry over
        // between cases.
        const fs::path dir = scratch_dir(std::string("proxy-") + c.name);
        RegistryFixture f(dir);
        if (!c.machine.empty())
            for (const auto& [n, v] : c.machine) f.set(RootKey::LocalMachine, n, v);
        for (const auto& [n, v] : c.user) f.set(RootKey::CurrentUser, n, v);
        const DataFiles files{dir / "data"};
        // Pre-writing "old-chain:3128" shows whether a case keeps, replaces or deletes the chain
        // file.
        put(files.upstream_proxy(), earlier);
        const auto user_before = slurp(dir / "user.txt");
        FakeInternetOptions inet;

        const ProxySetupResult r = configure_system_proxy(f.reg, inet, files);

        EXPECT_EQ(r.outcome, c.outcome);
        if (c.chain_file)
            EXPECT_EQ(slurp(files.upstream_proxy()), *c.chain_file);
        else
            EXPECT_FALSE(fs::exists(files.upstream_proxy()));
        const bool touched = c.outcome != ProxySetup::Managed && c.outcome != ProxySetup::PacScript;
        if (touched) {
            EXPECT_TRUE(r.user_key_set);
            EXPECT_EQ(f.user("ProxyServer"), sz("127.0.0.1:8845"));
            EXPECT_EQ(f.user("ProxyOverride"), sz("<local>"));
            EXPECT_EQ(f.user("ProxyEnable"), dword(1));
            EXPECT_EQ(inet.options, (std::vector<std::uint32_t>{39, 37}));
        } else {
            EXPECT_EQ(slurp(dir / "user.txt"), user_before);
            EXPECT_TRUE(inet.options.empty());
        }
    }
}

// Every loopback form of the CONNECT proxy's own port is the proxy itself;
// the same port elsewhere, or another port on loopback, is a real upstream.
TEST(ConfigureSystemProxy, RecognisesTheConnectProxyInAnyForm) {
    const struct {
        const char* text;
        bool ours;
    } cases[] = {
        {"127.0.0.1:8845", true},
        {"localhost:8845", true},
        {"LOCALHOST:8845", true},
        {"localhost.:8845", true},
        {"127.9.8.7:8845", true},
        {"127.1:8845", true},
        {"0x7f.0.0.1:8845", true},
        {"2130706433:8845", true},
        {"0.0.0.0:8845", true},
        {"[::1]:8845", true},
        {"[0:0:0:0:0:0:0:1]:8845", true},
        {"[::ffff:127.0.0.1]:8845", true},
        {"127.0.0.1:08845", true},
        {"127.0.0.1:0008845", true},
        {"http://127.0.0.1:8845", true},
        {"HTTPS://localhost:8845/", true},
        {"socks5://user:pw@127.0.0.1:8845", true},
        {" 127.0.0.1:8845 ", true},
        {"127.0.0.1:8846", false},
        {"127.0.0.1", false},
        {"10.0.0.1:8845", false},
        {"proxy.corp:8845", false},
        {"localhost.corp.example:8845", false},
        {"[::2]:8845", false},
        {"128.0.0.1:8845", false},
        {"127.0.0.1:88450", false},
        {"127.0.0.1:+8845", false},
        {"::1:8845", false},
        {"", false},
    };
    // Streaming c.text names the failing input in the message.
    for (const auto& c : cases) EXPECT_EQ(names_connect_proxy(c.text), c.ours) << c.text;
}

// When the chain file cannot be written, pointing the system at the agent
// would lose the user's own proxy: the setting stays, and the log says why.
TEST(ConfigureSystemProxy, UnwritableChainFileLeavesTheUsersSettingAlone) {
    auto sink = std::make_shared<logging::CaptureSink>();
    // Capture starts at trace level, so the error line and the follow-up line are both recorded.
    logging::set_for_tests({logging::Filter::at(logging::Level::Trace), false, system_clock(), sink});
    const fs::path dir = scratch_dir("proxy-unwritable");
    RegistryFixture f(dir);
    f.set(RootKey::CurrentUser, "ProxyServer", sz("corp:8080"));
    f.set(RootKey::CurrentUser, "ProxyEnable", dword(1));
    // A data directory that cannot be made, whoever runs the test.
    put(dir / "blocker", "a file");
    const DataFiles files{dir / "blocker" / "data"};
    const auto user_before = slurp(dir / "user.txt");
    FakeInternetOptions inet;
    const auto r = configure_system_proxy(f.reg, inet, files);
    const std::string text = sink->text();
    // The sink is reset before any expectation runs, so a failing assertion cannot leave capture
    // installed for later tests.
    logging::set_for_tests({});
    // The outcome is ChainFailed: the user store stays byte-identical, the key is reported as not
    // set, and no option codes are sent.
    EXPECT_EQ(r.outcome, ProxySetup::ChainFailed);
    EXPECT_FALSE(r.user_key_set);
    EXPECT_EQ(slurp(dir / "user.txt"), user_before);
    EXPECT_EQ(f.user("ProxyServer"), sz("corp:8080"));
    EXPECT_TRUE(inet.options.empty());
    EXPECT_NE(text.find("ERROR nimbrel_tray: could not record the existing manual proxy in " +
                        files.upstream_proxy().string()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("leaving the system proxy setting unchanged"), std::string::npos) << text;
}

TEST(ConfigureSystemProxy, LogsTheDecisionWithItsFields) {
    auto sink = std::make_shared<logging::CaptureSink>();
    // Three separate registries share one options fake and one sink. They cover a PAC URL, a
    // manual proxy, and a per-user policy flag under machine policy.
    logging::set_for_tests({logging::Filter::at(logging::Level::Trace), false, system_clock(), sink});
    const fs::path dir = scratch_dir("proxy-logs");
    FakeInternetOptions inet;
    {
        RegistryFixture f(dir / "a");
        f.set(RootKey::CurrentUser, "AutoConfigURL", sz("http://wpad/p.pac"));
        configure_system_proxy(f.reg, inet, DataFiles{dir / "a" / "data"});
    }
    {
        RegistryFixture f(dir / "b");
        f.set(RootKey::CurrentUser, "ProxyServer", sz("corp:8080"));
        f.set(RootKey::CurrentUser, "ProxyEnable", dword(1));
        configure_system_proxy(f.reg, inet, DataFiles{dir / "b" / "data"});
    }
    {
        RegistryFixture f(dir / "c");
        f.set(RootKey::LocalMachine, "ProxySettingsPerUser", dword(1));
        configure_system_proxy(f.reg, inet, DataFiles{dir / "c" / "data"});
    }
    const std::string text = sink->text();
    logging::set_for_tests({});
    // Each line is matched with its level, target and trailing key=value field, so a change to the
    // format or the fields fails here.
    EXPECT_NE(text.find("WARN nimbrel_tray: a PAC script is already configured -- leaving it alone; PAC-aware chaining "
                        "isn't implemented yet pac_url=http://wpad/p.pac"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("INFO nimbrel_tray: existing manual proxy detected -- Nimbrel will chain every connection "
                        "through it existing_proxy=corp:8080"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("WARN nimbrel_tray: browser proxy is managed by Group Policy/Intune -- leaving it alone"),
              std::string::npos)
        << text;
}

TEST(ConfigureSystemProxy, UnreadableUserStoreLosesNothing) {
    const fs::path dir = scratch_dir("proxy-malformed");
    RegistryFixture f(dir);
    // This user store is not parseable, so the user key neither opens nor can be written.
    const std::string garbage = "not a registry file\n";
    put(dir / "user.txt", garbage);
    const DataFiles files{dir / "data"};
    put(files.upstream_proxy(), "corp:8080");
    FakeInternetOptions inet;
    const auto r = configure_system_proxy(f.reg, inet, files);
    // The user key neither opens nor can be written; the store is left as it was.
    EXPECT_EQ(r.outcome, ProxySetup::NoManualProxy);
    EXPECT_FALSE(r.user_key_set);
    EXPECT_EQ(slurp(dir / "user.txt"), garbage);
    EXPECT_TRUE(inet.options.empty());
}

TEST(Onboarding, ShownOnceUntilTheMarkerIsDeleted) {
    const fs::path dir = scratch_dir("onboarding");
    // The data directory does not exist yet, so writing the marker must create it.
    const DataFiles files{dir / "not-yet-created"};
    FakeMessageBox box;
    // The first call shows the notice and writes "shown" to the marker. Later calls return false
    // until the marker is removed.
    EXPECT_TRUE(show_onboarding_once(box, files));
    ASSERT_EQ(box.shown.size(), 1u);
    EXPECT_EQ(box.shown[0].caption, "Nimbrel");
    EXPECT_EQ(box.shown[0].icon, MessageBoxIcon::Information);
    EXPECT_TRUE(box.shown[0].text.starts_with("Nimbrel is now protecting this device.\n\nLook for the Nimbrel icon"));
    EXPECT_TRUE(box.shown[0].text.ends_with(
        "\n\nRight-click (or click) the icon any time to check protection status or open your dashboard."));
    EXPECT_EQ(slurp(files.onboarding_marker()), "shown");

    EXPECT_FALSE(show_onboarding_once(box, files));
    EXPECT_EQ(box.shown.size(), 1u);

    fs::remove(files.onboarding_marker());
    EXPECT_TRUE(show_onboarding_once(box, files));
    EXPECT_EQ(box.shown.size(), 2u);
}

// The marker lives in the user's state directory, so the notice is shown
// once even when the data directory cannot be written; a marker left in the
// data directory by an earlier version still counts.
TEST(Onboarding, MarkerInTheUsersStateDirectory) {
    const fs::path dir = scratch_dir("onboarding-state");
    put(dir / "blocker", "a file");
    // The second argument is the state directory, and the marker path is taken from it rather than
    // from the blocked data directory.
    const DataFiles files{dir / "blocker" / "data", dir / "state" / "nimbrel"};
    EXPECT_EQ(files.onboarding_marker(), dir / "state" / "nimbrel" / "tray-onboarded.marker");
    FakeMessageBox box;
    EXPECT_TRUE(show_onboarding_once(box, files));
    EXPECT_EQ(slurp(files.onboarding_marker()), "shown");
    // The state directory is created with owner-only permissions.
    EXPECT_EQ(fs::status(files.state_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(show_onboarding_once(box, files));
    EXPECT_EQ(box.shown.size(), 1u);

    const fs::path other = scratch_dir("onboarding-legacy");
    // A marker in the data directory alone is enough to suppress the notice.
    put(other / "data" / "tray-onboarded.marker", "shown");
    EXPECT_FALSE(show_onboarding_once(box, DataFiles{other / "data", other / "state"}));
    EXPECT_EQ(box.shown.size(), 1u);
}

TEST(Onboarding, AnyEntryNamedLikeTheMarkerSuppressesIt) {
    const fs::path dir = scratch_dir("onboarding-dir");
    const DataFiles files{dir};
    // A directory at the marker path also suppresses the notice: only the name is checked, not the
    // content or the file type.
    fs::create_directories(files.onboarding_marker());
    FakeMessageBox box;
    EXPECT_FALSE(show_onboarding_once(box, files));
    EXPECT_TRUE(box.shown.empty());
}

}  // namespace
}  // namespace nimbrel::tray
