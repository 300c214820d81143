/*
 * Starts the tray program: tray_main captures the environment, installs the logger, builds this
 * platform's facilities and calls run_tray. run_tray does the start steps in order, then hands the
 * menu, the icon and a shared identifier source to the event loop. Data-file paths are fetched
 * again at each step, so each step reads the environment as it is at that moment.
 */
#include "nimbrel/tray/entry.hpp"

#include <iostream>

#include "nimbrel/logging/logging.hpp"

namespace nimbrel::tray {

int run_tray(TrayDeps& deps) {
    // The system proxy is changed only once the root CA file exists; the onboarding notice is
    // shown either way.
    if (const DataFiles files = deps.files(); files.root_ca_exists())
        (void)configure_system_proxy(deps.registry, deps.inet, files);
    (void)show_onboarding_once(deps.message_box, deps.files());

    // The loop receives this same source, so menus it rebuilds take identifiers from where the
    // first menu left off.
    platform::MenuIdSource ids;
    const DataFiles files = deps.files();
    const AgentState agent = read_agent_status(files);
    TrayLoopState state{build_menu(agent, files, ids), nullptr, {}, needs_extension_setup(agent, files)};
    auto icon = deps.make_icon(state.menu.menu, status_text(agent, files), load_tray_icon());
    // When the icon cannot be made, the error is logged and its report printed to standard error,
    // and the run ends with exit code 1 without entering the loop.
    if (!icon) {
        const Error err = icon.error().context("failed to create tray icon");
        logging::error(kTarget, "{}", err.message());
        std::cerr << err.report() << "\n";
        return 1;
    }
    state.icon = std::move(*icon);
    // The first event refreshes at once.
    state.last_refresh = deps.clock() - kRefreshPeriod;
    TrayContext ctx{deps.opener, ids, deps.env, deps.files};
    return run_tray_loop(state, ctx, deps.clock);
}

int tray_main() {
    const EnvSnapshot env = EnvSnapshot::capture();
    (void)logging::install(logging::options_from_env(env.get("NIMBREL_LOG"), env.get("NO_COLOR")));
    platform::FileRegistry registry = platform::FileRegistry::at_default_locations();
    platform::LogInternetOptions inet;
    platform::LogMessageBox message_box;
    platform::XdgUrlOpener opener;
    // The clock and files members keep their defaults: the steady clock and DataFiles::current.
    TrayDeps deps{registry, inet, message_box, opener, platform::create_console_tray_icon, env};
    return run_tray(deps);
}

}  // namespace nimbrel::tray
