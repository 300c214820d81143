#pragma once
// The tray program's entry.
#include <functional>
#include <memory>

#include "nimbrel/base/env.hpp"
#include "nimbrel/platform/inet_options.hpp"
#include "nimbrel/platform/registry.hpp"
#include "nimbrel/platform/shell.hpp"
#include "nimbrel/tray/loop.hpp"

namespace nimbrel::tray {

using TrayIconFactory = std::function<Result<std::unique_ptr<platform::TrayIcon>>(
    const platform::Menu&, std::string_view tooltip, const platform::RgbaImage&)>;

// The facilities the program runs on; tests hand in fakes.
struct TrayDeps {
    platform::Registry& registry;
    platform::InternetOptions& inet;
    platform::MessageBox& message_box;
    platform::UrlOpener& opener;
    TrayIconFactory make_icon;
    EnvSnapshot env;
    SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
    std::function<DataFiles()> files = [] { return DataFiles::current(); };
};

// Start steps, then the event loop; the exit code (1 when the icon cannot be made).
int run_tray(TrayDeps& deps);

// Installs the logger and runs with this platform's facilities.
int tray_main();

}  // namespace nimbrel::tray
