/*
 * Points the user's proxy setting at the agent's CONNECT proxy and shows the first-run notice
 * once. configure_system_proxy reads the registry store in a fixed order: machine policy first,
 * then the user's PAC script, then an enabled manual proxy. That proxy's value is narrowed by
 * chosen_proxy_text and checked by names_connect_proxy. Another proxy is saved to
 * upstream-proxy.txt before the user's setting is overwritten, and if that save fails the setting
 * is left alone. Filesystem and registry errors are passed over; the result and the log record
 * what happened.
 */
#include "nimbrel/tray/startup.hpp"
#include "nimbrel/base/files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/net.hpp"
#include "nimbrel/base/paths.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/logging/logging.hpp"

namespace nimbrel::tray {

namespace fs = std::filesystem;
using namespace platform;

// The notice body; show_onboarding_once shows it under kOnboardingCaption with the information
// icon.
const std::string_view kOnboardingText =
    "Nimbrel is now protecting this device.\n\n"
    "Look for the Nimbrel icon in your system tray (bottom-right of the screen, near the clock). "
    "If you don't see it right away, click the ^ arrow to show hidden icons -- Windows tucks new tray "
    "icons away by default.\n\n"
    "Right-click (or click) the icon any time to check protection status or open your dashboard.";

namespace {

// Existence as "its metadata can be read": a dangling link or a directory counts.
bool entry_exists(const fs::path& p) {
    // An error from symlink_status makes the entry count as absent; symlink_status judges a link
    // by itself rather than its target.
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Errors are dropped here: a directory that could not be made shows up as the failed write that
// follows.
void make_data_dir(const DataFiles& files) {
    std::error_code ec;
    fs::create_directories(files.dir, ec);
}

}  // namespace

// Relative XDG_STATE_HOME or HOME values are ignored. When neither is absolute, state_dir stays
// empty and the marker falls back to the data directory. Example: with XDG_STATE_HOME unset and
// HOME=/home/u, the result is /home/u/.local/state/nimbrel.
DataFiles DataFiles::current() {
    fs::path state;
    if (auto xdg = env_var("XDG_STATE_HOME"); xdg && fs::path(*xdg).is_absolute())
        state = fs::path(*xdg) / "nimbrel";
    else if (auto home = env_var("HOME"); home && fs::path(*home).is_absolute())
        state = fs::path(*home) / ".local" / "state" / "nimbrel";
    return DataFiles{data_dir(), std::move(state)};
}
bool DataFiles::root_ca_exists() const { return entry_exists(root_ca()); }
bool DataFiles::manual_install_needed_exists() const { return entry_exists(manual_install_needed()); }

// These forms build DataFiles from the environment again at each call.
bool root_ca_exists() { return DataFiles::current().root_ca_exists(); }
std::string upstream_proxy_file_path() { return DataFiles::current().upstream_proxy().string(); }

// Errors from creating the parent directories are ignored; any failure of the write itself comes
// back in the returned Status.
Status write_file_replacing(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    return replace_file_contents(path, bytes);
}

// Example: "ftp=f:21; https=p:3128" contains '=', so the first piece is skipped and the trimmed
// second piece yields "p:3128". "p:3128" alone comes back whole. The match is case-sensitive, so
// "HTTPS=p:3128" yields nothing.
std::optional<std::string> chosen_proxy_text(std::string_view proxy_server) {
    const std::string_view value = trim_unicode(proxy_server);
    // A value with no '=' is one proxy for every scheme; an empty value gives an empty string, not
    // nullopt.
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

// Lower-cases the host and drops one trailing dot, so "LOCALHOST." matches, as does any name
// ending in ".localhost".
bool is_loopback_host(std::string host) {
    host = ascii_lower(host);
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    // Bracketed text is parsed as IPv6: ::1, :: and any ::ffff: mapped address whose first IPv4
    // byte is 127 count as loopback.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr a6{};
        if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    }
    // inet_aton takes every form a resolver does: "127.1", "0x7f.0.0.1", "2130706433".
    in_addr a4{};
    if (::inet_aton(host.c_str(), &a4) == 0) return false;
    const std::uint32_t v = ntohl(a4.s_addr);
    // Example: "127.1" becomes 0x7f000001, whose top byte is 127; "0" becomes 0, the unspecified
    // address.
    return (v >> 24) == 127 || v == 0;
}

}  // namespace

bool names_connect_proxy(std::string_view text) {
    std::string_view t = trim_unicode(text);
    if (const auto scheme = t.find("://"); scheme != std::string_view::npos) t.remove_prefix(scheme + 3);
    if (const auto path = t.find('/'); path != std::string_view::npos) t = t.substr(0, path);
    if (const auto at = t.rfind('@'); at != std::string_view::npos) t.remove_prefix(at + 1);
    std::string_view host, port;
    if (t.starts_with('[')) {
        const auto close = t.find(']');
        // A bracketed host must be followed directly by ":port"; anything else is not the proxy.
        if (close == std::string_view::npos || t.substr(close + 1, 1) != ":") return false;
        host = t.substr(0, close + 1);
        port = t.substr(close + 2);
    } else {
        const auto colon = t.rfind(':');
        // Unbracketed text must hold exactly one colon, so a bare IPv6 address or a missing port
        // gives false.
        if (colon == std::string_view::npos || t.find(':') != colon) return false;
        host = t.substr(0, colon);
        port = t.substr(colon + 1);
    }
    return parse_port(port) == kConnectProxyPort && is_loopback_host(std::string(host));
}

namespace {

// A managed proxy: the first policy value that exists with its expected type.
bool machine_policy_manages_proxy(Registry& registry) {
    // An unopenable policy key means no policy. A value counts only when it reads with the type
    // asked for, so a ProxyEnable stored as text is passed over.
    auto key = open_registry_key(registry, RootKey::LocalMachine, kMachinePolicyKey, KeyAccess::Read);
    if (!key) return false;
    const bool managed = read_registry_dword(registry, *key, "ProxySettingsPerUser").has_value() ||
                         read_registry_string(registry, *key, "ProxyServer").has_value() ||
                         read_registry_string(registry, *key, "AutoConfigURL").has_value() ||
                         read_registry_dword(registry, *key, "ProxyEnable").has_value();
    close_registry_key(registry, *key);
    return managed;
}

// If the key cannot be created, nothing is written or announced and user_key_set stays false. The
// two change notifications are sent whatever the writes returned.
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

    // Only a ProxyEnable of exactly 1 with a non-blank ProxyServer is considered. If the user key
    // cannot be opened, chosen stays empty and the NoManualProxy path still points the setting at
    // the agent.
    std::optional<std::string> chosen;
    if (auto key = open_registry_key(registry, RootKey::CurrentUser, kUserInternetSettingsKey, KeyAccess::Read)) {
        // A non-blank AutoConfigURL stops everything, even when a manual proxy is also enabled.
        if (auto pac = read_registry_string(registry, *key, "AutoConfigURL"); pac && !trim_unicode(*pac).empty()) {
            close_registry_key(registry, *key);
            logging::log(
                logging::Level::Warn, kTarget,
                "a PAC script is already configured -- leaving it alone; PAC-aware chaining isn't implemented yet",
                {{"pac_url", *pac}});
            result.outcome = ProxySetup::PacScript;
            return result;
        }
        if (auto enabled = read_registry_dword(registry, *key, "ProxyEnable"); enabled && *enabled == 1)
            if (auto server = read_registry_string(registry, *key, "ProxyServer");
                server && !trim_unicode(*server).empty())
                chosen = chosen_proxy_text(*server);
        close_registry_key(registry, *key);
    }

    // names_connect_proxy is checked first, so the agent's own address, in any form, is never
    // written as the upstream.
    if (chosen && names_connect_proxy(*chosen)) {
        // Our own address (from an earlier start, in whatever form): never
        // an upstream. A chain file written then is the only record of the
        // user's earlier proxy: it stays.
        result.outcome = ProxySetup::AlreadyOurs;
    } else if (chosen) {
        logging::log(logging::Level::Info, kTarget,
                     "existing manual proxy detected -- Nimbrel will chain every connection through it",
                     {{"existing_proxy", *chosen}});
        make_data_dir(files);
        // The chain file must be written before the user key is overwritten; on failure the
        // function returns without touching the setting.
        if (auto written = write_file_replacing(files.upstream_proxy(), *chosen); !written) {
            // Pointing the system at the agent now would lose the user's
            // proxy for good: the setting is its only record.
            logging::error(kTarget,
                           "could not record the existing manual proxy in {}: {} -- leaving the system proxy setting "
                           "unchanged so that it is not lost; AI-domain traffic won't route through Nimbrel",
                           files.upstream_proxy().string(), written.error().message());
            result.outcome = ProxySetup::ChainFailed;
            return result;
        }
        result.outcome = ProxySetup::Chained;
        result.chained = *chosen;
    } else {
        std::error_code ec;
        // Removes any earlier chain file; a missing file is the usual case and its error is
        // ignored. This branch also covers a ProxyServer that has '=' pieces but no https= piece.
        fs::remove(files.upstream_proxy(), ec);
        result.outcome = ProxySetup::NoManualProxy;
    }
    // Reached for AlreadyOurs, Chained and NoManualProxy, so an earlier setting is rewritten in
    // full each start.
    point_user_proxy_at_agent(registry, inet, result);
    return result;
}

// Either marker location suppresses the notice. The notice is shown before the marker is written,
// so a failed write means it appears again at the next start.
bool show_onboarding_once(MessageBox& box, const DataFiles& files) {
    if (entry_exists(files.onboarding_marker()) || entry_exists(files.data_dir_onboarding_marker())) return false;
    box.show(kOnboardingCaption, kOnboardingText, MessageBoxIcon::Information);
    const fs::path marker = files.onboarding_marker();
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    // Sets the state directory to owner-only access, replacing its other permission bits; errors
    // are ignored.
    if (!files.state_dir.empty()) fs::permissions(files.state_dir, fs::perms::owner_all, ec);
    if (auto written = replace_file_contents(marker, "shown"); !written)
        logging::warn(kTarget, "could not write {}: {} -- the first-run notice will show again", marker.string(),
                      written.error().message());
    return true;
}

// Default forms: the registry store at its default locations and the current environment; their
// results are discarded.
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
