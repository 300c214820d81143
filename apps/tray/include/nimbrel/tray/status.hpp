#pragma once
// The protection status as the tray shows it, taken only from status.json,
// the tray's menu, and the addresses its items open.
#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrel/base/env.hpp"
#include "nimbrel/platform/shell.hpp"
#include "nimbrel/tray/startup.hpp"

namespace nimbrel::tray {

struct AgentState {
    enum class Kind { Unknown, NotRunning, Protected };
    Kind kind = Kind::Unknown;
    bool extension_detected = false;  // meaningful for Protected only

    static AgentState unknown() { return {}; }
    static AgentState not_running() { return {Kind::NotRunning, false}; }
    static AgentState protected_(bool extension) { return {Kind::Protected, extension}; }
    bool operator==(const AgentState&) const = default;
};

// status.json is written by the watchdog: one object with `protected`
// (boolean) and `updated_at` (text) required, `extension_detected` (boolean)
// optional, other members ignored, nothing but white space after it. The age
// of `updated_at` is not judged. Anything else, an unreadable file or one
// larger than 64 KiB, is Unknown.
AgentState parse_agent_status(std::string_view text);
AgentState read_agent_status(const DataFiles& files);
AgentState read_agent_status();

// "Nimbrel Agent - Status unknown" / "- Not running" / "- Protected", the
// last followed by " · Extension: detected" (or "not detected") when the root
// certificate file exists.
std::string status_text(const AgentState& state, const DataFiles& files);

bool needs_extension_setup(const AgentState& state, const DataFiles& files);

inline constexpr std::string_view kConsoleLabel = "Open Local Console";
inline constexpr std::string_view kSetupLabel = "\u26A0 Finish setup: install browser extension";
inline constexpr std::string_view kDashboardLabel = "Open Dashboard";
inline constexpr std::string_view kExitLabel = "Exit";

struct TrayMenu {
    platform::Menu menu;
    platform::MenuItemId status_item = 0;
    platform::MenuItemId console_item = 0;
    platform::MenuItemId dashboard_item = 0;
    platform::MenuItemId exit_item = 0;
};

TrayMenu build_menu(const AgentState& state, const DataFiles& files, platform::MenuIdSource& ids);

// http://{address}/ from NIMBREL_LOCAL_API_BIND_ADDR (default
// "127.0.0.1:8847"), trimmed, with a leading "0.0.0.0" read as 127.0.0.1.
std::string local_console_url(const EnvSnapshot& env);
// NIMBREL_DASHBOARD_URL when it is an http(s) URL, else
// NIMBREL_CONTROL_PLANE_URL without trailing "/" plus "/dashboard", else the
// built-in address.
std::string dashboard_url(const EnvSnapshot& env);
std::string_view builtin_dashboard_url();

// Opens the URL in the browser; a failure is logged at debug level and passed over.
void open_url(platform::UrlOpener& opener, std::string_view url);

}  // namespace nimbrel::tray
