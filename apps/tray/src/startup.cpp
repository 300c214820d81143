#include "nimbrel/base/files.hpp"
#include "nimbrel/tray/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "nimbrel/base/paths.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/logging/logging.hpp"

namespace nimbrel::tray {

namespace fs = std::filesystem;
using namespace platform;

const std::string_view kOnboardingText =
    "Nimbrel is now protecting this device.\n\n"
    "Look for the Nimbrel icon in your system tray (bottom-right of the screen, near the clock). "
    "If you don't see it right away, click the ^ arrow to show hidden icons -- Windows tucks new tray "
    "icons away by default.\n\n"
    "Right-click (or click) the icon any time to check protection status or open your dashboard.";

namespace {

// Existence as "its metadata can be read": a dangling link or a directory counts.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void make_data_dir(const DataFiles& files) {
    std::error_code ec;
    fs::create_directories(files.dir, ec);
}

}  // namespace

DataFiles DataFiles::current() { return DataFiles{data_dir()}; }
bool DataFiles::root_ca_exists() const { return entry_exists(root_ca()); }
bool DataFiles::manual_install_needed_exists() const { return entry_exists(manual_install_needed()); }

bool root_ca_exists() { return DataFiles::current().root_ca_exists(); }
std::string upstream_proxy_file_path() { return DataFiles::current().upstream_proxy().string(); }

Status write_file_replacing(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    return replace_file_contents(path, bytes);
}

std::optional<std::string> chosen_proxy_text(std::string_view proxy_server) {
    const std::string_view value = trim_unicode(proxy_server);
    if (value.find('=') == std::string_view::npos) return std::string(value);
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = value.find(';', start);
        const std::string_view piece =
            trim_unicode(value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (piece.starts_with("https=")) return std::string(piece.substr(6));
        if (semi == std::string_view::npos) return std::nullopt;
        start = semi + 1;
    }
}

namespace {

// A managed proxy: the first policy value that exists with its expected type.
bool machine_policy_manages_proxy(Registry& registry) {
    auto key = open_registry_key(registry, RootKey::LocalMachine, kMachinePolicyKey, KeyAccess::Read);
    if (!key) return false;
    const bool managed = read_registry_dword(registry, *key, "ProxySettingsPerUser").has_value() ||
                         read_registry_string(registry, *key, "ProxyServer").has_value() ||
                         read_registry_string(registry, *key, "AutoConfigURL").has_value() ||
                         read_registry_dword(registry, *key, "ProxyEnable").has_value();
    close_registry_key(registry, *key);
    return managed;
}

void point_user_proxy_at_agent(Registry& registry, InternetOptions& inet, ProxySetupResult& result) {
    auto key = create_registry_key(registry, RootKey::CurrentUser, kUserInternetSettingsKey, KeyAccess::SetValue);
    if (!key) return;
    // Each write is tried even when an earlier one failed.
    const bool server = write_registry_string(registry, *key, "ProxyServer", kConnectProxyAddress).has_value();
    const bool override_list = write_registry_string(registry, *key, "ProxyOverride", "<local>").has_value();
    const bool enable = write_registry_dword(registry, *key, "ProxyEnable", 1).has_value();
    result.user_key_set = server && override_list && enable;
    (void)inet.set_option(kInternetOptionSettingsChanged);
    (void)inet.set_option(kInternetOptionRefresh);
    close_registry_key(registry, *key);
}

}  // namespace

ProxySetupResult configure_system_proxy(Registry& registry, InternetOptions& inet, const DataFiles& files) {
    ProxySetupResult result;
    if (machine_policy_manages_proxy(registry)) {
        logging::warn(kTarget,
                      "browser proxy is managed by Group Policy/Intune -- leaving it alone; AI-domain traffic won't "
                      "route through Nimbrel until the managed policy itself points at Nimbrel or chains through it");
        result.outcome = ProxySetup::Managed;
        return result;
    }

    std::optional<std::string> chosen;
    if (auto key = open_registry_key(registry, RootKey::CurrentUser, kUserInternetSettingsKey, KeyAccess::Read)) {
        if (auto pac = read_registry_string(registry, *key, "AutoConfigURL"); pac && !trim_unicode(*pac).empty()) {
            close_registry_key(registry, *key);
            logging::log(logging::Level::Warn, kTarget,
                         "a PAC script is already configured -- leaving it alone; PAC-aware chaining isn't implemented yet",
                         {{"pac_url", *pac}});
            result.outcome = ProxySetup::PacScript;
            return result;
        }
        if (auto enabled = read_registry_dword(registry, *key, "ProxyEnable"); enabled && *enabled == 1)
            if (auto server = read_registry_string(registry, *key, "ProxyServer"); server && !trim_unicode(*server).empty())
                chosen = chosen_proxy_text(*server);
        close_registry_key(registry, *key);
    }

    if (chosen && *chosen == kConnectProxyAddress) {
        // Our own address, from an earlier start. A chain file written then
        // is the only record of the user's earlier proxy: it stays.
        result.outcome = ProxySetup::AlreadyOurs;
    } else if (chosen) {
        logging::log(logging::Level::Info, kTarget, "existing manual proxy detected -- Nimbrel will chain every connection through it",
                     {{"existing_proxy", *chosen}});
        make_data_dir(files);
        (void)write_file_replacing(files.upstream_proxy(), *chosen);
        result.outcome = ProxySetup::Chained;
        result.chained = *chosen;
    } else {
        std::error_code ec;
        fs::remove(files.upstream_proxy(), ec);
        result.outcome = ProxySetup::NoManualProxy;
    }
    point_user_proxy_at_agent(registry, inet, result);
    return result;
}

bool show_onboarding_once(MessageBox& box, const DataFiles& files) {
    if (entry_exists(files.onboarding_marker())) return false;
    box.show(kOnboardingCaption, kOnboardingText, MessageBoxIcon::Information);
    make_data_dir(files);
    (void)write_file_replacing(files.onboarding_marker(), "shown");
    return true;
}

void configure_system_proxy() {
    FileRegistry registry = FileRegistry::at_default_locations();
    LogInternetOptions inet;
    (void)configure_system_proxy(registry, inet, DataFiles::current());
}

void show_onboarding_once() {
    LogMessageBox box;
    (void)show_onboarding_once(box, DataFiles::current());
}

}  // namespace nimbrel::tray
