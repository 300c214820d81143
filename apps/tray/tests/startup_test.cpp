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

    void set(RootKey root, std::string_view name, const RegistryValue& v) {
        auto key = reg.create_key(root, root == RootKey::LocalMachine ? kMachinePolicyKey : kUserInternetSettingsKey,
                                  KeyAccess::SetValue);
        ASSERT_TRUE(key);
        ASSERT_TRUE(reg.set_value(*key, name, v));
    }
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
    std::optional<std::string> chain_file;  // content afterwards; nullopt: absent
};

TEST(ConfigureSystemProxy, DecisionTable) {
    const std::string earlier = "old-chain:3128";  // a chain file from an earlier start
    const std::vector<ProxyCase> cases = {
        {"nothing set", {}, {}, ProxySetup::NoManualProxy, std::nullopt},
        {"policy per-user flag", {{"ProxySettingsPerUser", dword(1)}}, {{"ProxyServer", sz("corp:8080")}, {"ProxyEnable", dword(1)}},
         ProxySetup::Managed, earlier},
        {"policy zero dword counts", {{"ProxyEnable", dword(0)}}, {}, ProxySetup::Managed, earlier},
        {"policy empty string counts", {{"ProxyServer", dword(5)}, {"AutoConfigURL", sz("")}}, {}, ProxySetup::Managed, earlier},
        {"policy value of wrong type only", {{"ProxyServer", dword(5)}, {"ProxySettingsPerUser", sz("1")}},
         {{"ProxyServer", sz("corp:8080")}, {"ProxyEnable", dword(1)}}, ProxySetup::Chained, "corp:8080"},
        {"pac script", {}, {{"AutoConfigURL", sz("http://wpad/proxy.pac")}, {"ProxyServer", sz("corp:8080")}, {"ProxyEnable", dword(1)}},
         ProxySetup::PacScript, earlier},
        {"blank pac is none", {}, {{"AutoConfigURL", sz(" \t ")}, {"ProxyServer", sz("corp:8080")}, {"ProxyEnable", dword(1)}},
         ProxySetup::Chained, "corp:8080"},
        {"enable as string", {}, {{"ProxyServer", sz("corp:8080")}, {"ProxyEnable", sz("1")}}, ProxySetup::NoManualProxy, std::nullopt},
        {"enable zero", {}, {{"ProxyServer", sz("corp:8080")}, {"ProxyEnable", dword(0)}}, ProxySetup::NoManualProxy, std::nullopt},
        {"enable big endian", {}, {{"ProxyServer", sz("corp:8080")}, {"ProxyEnable", RegistryValue{kRegDwordBigEndian, {0, 0, 0, 1}}}},
         ProxySetup::Chained, "corp:8080"},
        {"blanks around", {}, {{"ProxyServer", sz("  corp:8080 \t")}, {"ProxyEnable", dword(1)}}, ProxySetup::Chained, "corp:8080"},
        {"empty server", {}, {{"ProxyServer", sz("   ")}, {"ProxyEnable", dword(1)}}, ProxySetup::NoManualProxy, std::nullopt},
        {"per scheme takes https", {}, {{"ProxyServer", sz("http=a:1; https=b:2 ;ftp=c:3")}, {"ProxyEnable", dword(1)}},
         ProxySetup::Chained, "b:2"},
        {"per scheme http only", {}, {{"ProxyServer", sz("http=a:1")}, {"ProxyEnable", dword(1)}}, ProxySetup::NoManualProxy, std::nullopt},
        {"scheme in capitals", {}, {{"ProxyServer", sz("HTTPS=b:2")}, {"ProxyEnable", dword(1)}}, ProxySetup::NoManualProxy, std::nullopt},
        {"https with nothing after", {}, {{"ProxyServer", sz("http=a:1;https=")}, {"ProxyEnable", dword(1)}}, ProxySetup::Chained, ""},
        {"blank after equals kept", {}, {{"ProxyServer", sz("https= b:2")}, {"ProxyEnable", dword(1)}}, ProxySetup::Chained, " b:2"},
        {"already ours keeps chain", {}, {{"ProxyServer", sz("127.0.0.1:8845")}, {"ProxyEnable", dword(1)}},
         ProxySetup::AlreadyOurs, earlier},
        {"already ours per scheme", {}, {{"ProxyServer", sz("http=x:1;https=127.0.0.1:8845")}, {"ProxyEnable", dword(1)}},
         ProxySetup::AlreadyOurs, earlier},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = scratch_dir(std::string("proxy-") + c.name);
        RegistryFixture f(dir);
        if (!c.machine.empty())
            for (const auto& [n, v] : c.machine) f.set(RootKey::LocalMachine, n, v);
        for (const auto& [n, v] : c.user) f.set(RootKey::CurrentUser, n, v);
        const DataFiles files{dir / "data"};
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

TEST(ConfigureSystemProxy, LogsTheDecisionWithItsFields) {
    auto sink = std::make_shared<logging::CaptureSink>();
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
    const DataFiles files{dir / "not-yet-created"};
    FakeMessageBox box;
    EXPECT_TRUE(show_onboarding_once(box, files));
    ASSERT_EQ(box.shown.size(), 1u);
    EXPECT_EQ(box.shown[0].caption, "Nimbrel");
    EXPECT_EQ(box.shown[0].icon, MessageBoxIcon::Information);
    EXPECT_TRUE(box.shown[0].text.starts_with("Nimbrel is now protecting this device.\n\nLook for the Nimbrel icon"));
    EXPECT_TRUE(box.shown[0].text.ends_with("\n\nRight-click (or click) the icon any time to check protection status or open your dashboard."));
    EXPECT_EQ(slurp(files.onboarding_marker()), "shown");

    EXPECT_FALSE(show_onboarding_once(box, files));
    EXPECT_EQ(box.shown.size(), 1u);

    fs::remove(files.onboarding_marker());
    EXPECT_TRUE(show_onboarding_once(box, files));
    EXPECT_EQ(box.shown.size(), 2u);
}

TEST(Onboarding, AnyEntryNamedLikeTheMarkerSuppressesIt) {
    const fs::path dir = scratch_dir("onboarding-dir");
    const DataFiles files{dir};
    fs::create_directories(files.onboarding_marker());
    FakeMessageBox box;
    EXPECT_FALSE(show_onboarding_once(box, files));
    EXPECT_TRUE(box.shown.empty());
}

}  // namespace
}  // namespace nimbrel::tray
