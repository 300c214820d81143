/*
 * Turns the watchdog's JSON status file into an AgentState. From that state and the presence of
 * data files, it derives the tray's status text, its menu and its console label. It also resolves
 * the console and dashboard URLs from environment settings. read_agent_status does a bounded,
 * no-follow read and hands the text to parse_agent_status. build_menu calls both status_text and
 * needs_extension_setup on one state, so the status line and the console label never disagree.
 */
#include "nimbrel/tray/status.hpp"

#include <fstream>
#include <system_error>

#include "nimbrel/base/regular_file.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/json/record.hpp"
#include "nimbrel/logging/logging.hpp"

#ifndef NIMBREL_TRAY_DASHBOARD_URL
#define NIMBREL_TRAY_DASHBOARD_URL "https://control.nimbrel.example/dashboard"
#endif

namespace nimbrel::tray {

// The watchdog's status record, as far as the tray reads it.
struct AgentStatusRecord {
    bool is_protected = false;
    std::string updated_at;
    bool extension_detected = false;
};

}  // namespace nimbrel::tray

namespace nimbrel::json {
// "protected" and "updated_at" are declared required, but "extension_detected" is not. A record
// without "extension_detected" keeps the default false, and the loop test shows it as "not
// detected".
template <>
struct RecordTraits<nimbrel::tray::AgentStatusRecord> {
    using T = nimbrel::tray::AgentStatusRecord;
    static constexpr std::string_view name = "AgentStatus";
    static constexpr auto fields =
        std::make_tuple(required("protected", &T::is_protected), required("updated_at", &T::updated_at),
                        field("extension_detected", &T::extension_detected));
};
}  // namespace nimbrel::json

namespace nimbrel::tray {

namespace fs = std::filesystem;

namespace {

// The watchdog writes well under 200 bytes.
constexpr std::uintmax_t kStatusFileCap = 64 * 1024;

bool has_http_scheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

}  // namespace

// There are three outcomes. An unreadable record gives unknown, "protected": false gives not
// running, and anything else gives protected with the extension flag carried along. updated_at is
// parsed but not consulted here.
AgentState parse_agent_status(std::string_view text) {
    auto status = json::read_document<AgentStatusRecord>(text);
    if (!status) return AgentState::unknown();
    if (!status->is_protected) return AgentState::not_running();
    return AgentState::protected_(status->extension_detected);
}

// The read is capped at 64 KiB. Whenever it yields no text, for example when the file is missing
// or is not a regular file, the state is unknown rather than an error.
AgentState read_agent_status(const DataFiles& files) {
    // A FIFO or device in the file's place must not hold up the tray, and a
    // link is not followed: the check and the read are one open.
    auto text = read_regular_file_nofollow(files.status(), kStatusFileCap);
    if (!text) return AgentState::unknown();
    return parse_agent_status(*text);
}

AgentState read_agent_status() { return read_agent_status(DataFiles::current()); }

// Only the protected state gets an extension suffix, and only when the root CA file exists. For
// example, protected with the extension detected and a root CA gives "Nimbrel Agent - Protected ·
// Extension: detected". With no root CA, the text stops after "Protected".
std::string status_text(const AgentState& state, const DataFiles& files) {
    switch (state.kind) {
        case AgentState::Kind::Unknown:
            return "Nimbrel Agent - Status unknown";
        case AgentState::Kind::NotRunning:
            return "Nimbrel Agent - Not running";
        case AgentState::Kind::Protected:
            break;
    }
    std::string text = "Nimbrel Agent - Protected";
    if (files.root_ca_exists())
        text += state.extension_detected ? " \u00B7 Extension: detected" : " \u00B7 Extension: not detected";
    return text;
}

// Both the root CA and the manual-install marker must exist. Then any state other than
// protected-with-extension, including unknown, asks for setup.
bool needs_extension_setup(const AgentState& state, const DataFiles& files) {
    const bool extension_ok = state.kind == AgentState::Kind::Protected && state.extension_detected;
    return files.root_ca_exists() && files.manual_install_needed_exists() && !extension_ok;
}

// The item order is status (disabled), separator, console or setup, dashboard, separator, exit.
// Each build takes ids from ids, and the loop test expects a rebuilt menu's console id to differ
// from the old one.
TrayMenu build_menu(const AgentState& state, const DataFiles& files, platform::MenuIdSource& ids) {
    TrayMenu m{platform::Menu(ids)};
    m.status_item = m.menu.append(status_text(state, files), false);
    m.menu.append_separator();
    m.console_item =
        m.menu.append(std::string(needs_extension_setup(state, files) ? kSetupLabel : kConsoleLabel), true);
    m.dashboard_item = m.menu.append(std::string(kDashboardLabel), true);
    m.menu.append_separator();
    m.exit_item = m.menu.append(std::string(kExitLabel), true);
    return m;
}

std::string local_console_url(const EnvSnapshot& env) {
    const std::string raw = env.get("NIMBREL_LOCAL_API_BIND_ADDR").value_or("127.0.0.1:8847");
    std::string address(trim_unicode(raw));
    // A listener on all interfaces is reached on loopback.
    if (address.starts_with("0.0.0.0")) address.replace(0, 7, "127.0.0.1");
    return "http://" + address + "/";
}

std::string_view builtin_dashboard_url() { return NIMBREL_TRAY_DASHBOARD_URL; }

// Precedence runs from an explicit dashboard URL, to the control-plane base, to the built-in URL.
// Values without an http(s) scheme are skipped. Every trailing slash is stripped from the base, so
// a base ending in "//" still gets a single "/dashboard".
std::string dashboard_url(const EnvSnapshot& env) {
    if (auto url = env.get("NIMBREL_DASHBOARD_URL"); url && has_http_scheme(*url)) return *url;
    if (auto base = env.get("NIMBREL_CONTROL_PLANE_URL"); base && has_http_scheme(*base)) {
        std::string url = *base;
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url + "/dashboard";
    }
    return std::string(builtin_dashboard_url());
}

// A failed open is only logged at debug level, and the caller sees no difference.
void open_url(platform::UrlOpener& opener, std::string_view url) {
    if (auto st = opener.open(url); !st) logging::debug(kTarget, "could not open {}: {}", url, st.error().message());
}

}  // namespace nimbrel::tray
