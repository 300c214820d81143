#pragma once
// The tray's start: pointing the user's system proxy at the agent's CONNECT
// proxy (chaining an existing manual proxy through upstream-proxy.txt) and
// the one-time first-run notice.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/platform/inet_options.hpp"
#include "nimbrel/platform/registry.hpp"
#include "nimbrel/platform/shell.hpp"

namespace nimbrel::tray {

inline constexpr std::string_view kTarget = "nimbrel_tray";
// The CONNECT proxy's default address; the tray does not read the agent's setting.
inline constexpr std::string_view kConnectProxyAddress = "127.0.0.1:8845";
inline constexpr unsigned kConnectProxyPort = 8845;
inline constexpr std::string_view kMachinePolicyKey =
    "SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr std::string_view kUserInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The files of the data directory the tray reads and writes, and the
// user's own state directory. `current()` takes both from the environment
// as it is now.
struct DataFiles {
    std::filesystem::path dir;
    // $XDG_STATE_HOME/nimbrel (else ~/.local/state/nimbrel): the tray runs
    // as the signed-in user, who may not write to the data directory. Empty:
    // the data directory.
    std::filesystem::path state_dir{};

    static DataFiles current();
    std::filesystem::path root_ca() const { return dir / "nimbrel-root-ca.pem"; }
    std::filesystem::path upstream_proxy() const { return dir / "upstream-proxy.txt"; }
    std::filesystem::path onboarding_marker() const {
        return (state_dir.empty() ? dir : state_dir) / "tray-onboarded.marker";
    }
    // Where earlier versions kept the marker; it still suppresses the notice.
    std::filesystem::path data_dir_onboarding_marker() const { return dir / "tray-onboarded.marker"; }
    std::filesystem::path status() const { return dir / "status.json"; }
    std::filesystem::path manual_install_needed() const { return dir / "extension-manual-install-needed.txt"; }
    bool root_ca_exists() const;
    bool manual_install_needed_exists() const;
};

bool root_ca_exists();
std::string upstream_proxy_file_path();

// The proxy to chain, chosen from the user's trimmed ProxyServer value: the
// whole value when it holds no "=", else the text after "https=" of the first
// ";"-separated piece (trimmed) that begins with exactly "https=". Nothing
// when there is no such piece.
std::optional<std::string> chosen_proxy_text(std::string_view proxy_server);

// Whether a proxy text names the CONNECT proxy itself: its port (leading
// zeros allowed) on any loopback form of the host ("localhost", any
// 127.x address in any form the resolver takes, [::1], ::ffff:127.x, the
// unspecified address), in any case, with or without a scheme prefix or
// user information. Chaining to it would send the proxy's traffic to
// itself.
bool names_connect_proxy(std::string_view proxy_text);

enum class ProxySetup {
    Managed,        // a machine policy governs the proxy: nothing touched
    PacScript,      // the user has a PAC script: nothing touched
    Chained,        // an existing manual proxy was written to upstream-proxy.txt
    AlreadyOurs,    // ProxyServer already names the CONNECT proxy
    NoManualProxy,  // upstream-proxy.txt removed
    ChainFailed,    // the chain file could not be written: the user's setting is left as it is
};

struct ProxySetupResult {
    ProxySetup outcome = ProxySetup::NoManualProxy;
    std::string chained;        // with Chained
    bool user_key_set = false;  // the user's proxy now points at the CONNECT proxy
};

// Every failure inside is passed over; the result says what was done.
ProxySetupResult configure_system_proxy(platform::Registry& registry, platform::InternetOptions& inet,
                                        const DataFiles& files);
// On this platform's registry store and the current data directory.
void configure_system_proxy();

// The first-run notice's caption and text.
inline constexpr std::string_view kOnboardingCaption = "Nimbrel";
extern const std::string_view kOnboardingText;

// Shows the notice unless the marker exists, then writes the marker. True when shown.
bool show_onboarding_once(platform::MessageBox& box, const DataFiles& files);
void show_onboarding_once();

// Writes `bytes` to `path` through a temporary file and a rename, creating
// missing parent directories. Exposed for tests.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nimbrel::tray
