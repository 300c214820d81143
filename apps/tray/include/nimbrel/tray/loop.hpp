#pragma once
// The tray's event loop: the status is read again about every 2 seconds,
// the menu is rebuilt only when its setup label has to change, and menu
// clicks open the console, the dashboard or end the program.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "nimbrel/base/env.hpp"
#include "nimbrel/platform/shell.hpp"
#include "nimbrel/tray/status.hpp"

namespace nimbrel::tray {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

inline constexpr std::chrono::seconds kRefreshPeriod{2};
inline constexpr std::chrono::milliseconds kWakeUpPeriod{250};

struct TrayLoopState {
    TrayMenu menu;
    std::unique_ptr<platform::TrayIcon> icon;
    SteadyTime last_refresh{};
    bool needs_setup = false;
};

// What the handler needs besides the loop's state.
struct TrayContext {
    platform::UrlOpener& opener;
    platform::MenuIdSource& ids;
    EnvSnapshot env;
    // The data directory as the environment names it now.
    std::function<DataFiles()> files = [] { return DataFiles::current(); };
};

// The handler's hold on the loop: its next wake-up and its end.
struct LoopControl {
    SteadyTime wake_at{};
    std::optional<int> exit_code;
};

void handle_tray_event(TrayLoopState& state, TrayContext& ctx, LoopControl& control, SteadyTime now);

// Runs the loop until the handler ends it; returns the exit code.
int run_tray_loop(TrayLoopState& state, TrayContext& ctx, const SteadyClock& clock);

// The 32 x 32 icon: a navy square with an indigo shield carrying a light
// lavender check mark.
platform::RgbaImage load_tray_icon();

}  // namespace nimbrel::tray
