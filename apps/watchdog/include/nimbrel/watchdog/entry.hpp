#pragma once
// The watchdog program's entry: logger set-up, the "install"/"uninstall"
// verbs, the hand-over to the service manager with the console fallback,
// and the service main function with its control handler.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/error.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/platform/service.hpp"
#include "nimbrel/watchdog/shutdown.hpp"

namespace nimbrel::watchdog {

inline constexpr std::string_view kServiceName = "NimbrelWatchdog";
inline constexpr std::string_view kServiceDisplayName = "Nimbrel Watchdog";
inline constexpr std::string_view kServiceDescription =
    "Supervises and auto-restarts the Nimbrel Agent service; applies signed auto-updates to it.";
inline constexpr std::string_view kLogTarget = "nimbrel_watchdog";
inline constexpr std::string_view kServiceLogTarget = "nimbrel_watchdog::windows_svc";

// With NIMBREL_WATCHDOG_LOG_PATH: INFO and above appended to that file
// without colour (the filter variable is not read); when it cannot be
// opened, one line on `err` and the standard logger. The standard logger:
// standard output, filter from NIMBREL_LOG (ERROR only when unset or empty),
// colour unless NO_COLOR is non-empty.
logging::LoggerOptions watchdog_logger_options(const EnvSnapshot& env, std::ostream& err);

Status install_service(platform::ServiceManager& manager, const std::string& own_executable, std::ostream& out);
Status uninstall_service(platform::ServiceManager& manager, std::ostream& out);

// Stop and shutdown set the signal; interrogate does nothing; anything else
// is not implemented.
std::uint32_t handle_service_control(std::uint32_t control, ShutdownSetter& setter);

// Runs the supervision until the waiter sees a shutdown (the service form of run_watchdog).
using WatchdogRun = std::function<boost::asio::awaitable<Status>(ShutdownWaiter)>;

void service_main(platform::ServiceSession& session, const std::vector<std::string>& args, const WatchdogRun& run);

// What the program does with its command line once the logger is in place:
// "install", "uninstall", else the dispatcher and, when it declines, the
// console mode (`console` runs it).
Status run_command_line(const std::vector<std::string>& args, platform::ServiceManager& manager, std::ostream& out,
                        const std::function<Status()>& console);

// The whole program; the process exit code.
int watchdog_main(int argc, char** argv);

}  // namespace nimbrel::watchdog
