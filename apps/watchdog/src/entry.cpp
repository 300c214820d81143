/*
 * Starts the watchdog executable: the logger is chosen from the environment, then the command line
 * selects install, uninstall, a run under the service manager, or a console run. On the service
 * path, service_main creates a shutdown signal whose setter is held by the control handler and
 * whose waiter goes to the supervision run; it then reports Running, blocks on that run in a new
 * runtime, and reports Stopped. The console path blocks on run_watchdog without a waiter, so that
 * form's own stop handling applies. Failures travel back as Status values, and watchdog_main turns
 * them into exit code 1.
 */
#include "nimbrel/watchdog/entry.hpp"

#include <iostream>
#include <memory>

#include "nimbrel/platform/process.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/watchdog/supervise.hpp"

namespace nimbrel::watchdog {

// A log file that opens wins and fixes the filter at Info; a path that fails to open is reported
// once on err and then falls through to the same settings as when the variable is unset.
logging::LoggerOptions watchdog_logger_options(const EnvSnapshot& env, std::ostream& err) {
    if (const auto path = env.get("NIMBREL_WATCHDOG_LOG_PATH")) {
        auto sink = logging::file_sink(*path);
        if (sink) {
            logging::LoggerOptions o;
            o.filter = logging::Filter::at(logging::Level::Info);
            o.color = false;
            o.sink = std::move(*sink);
            return o;
        }
        err << "could not open NIMBREL_WATCHDOG_LOG_PATH (" << *path << "): " << sink.error().message()
            << " — logging to stdout instead" << std::endl;
    }
    return logging::options_from_env(env.get("NIMBREL_LOG"), env.get("NO_COLOR"));
}

Status install_service(platform::ServiceManager& manager, const std::string& own_executable, std::ostream& out) {
    platform::ServiceDefinition def{std::string(kServiceName), std::string(kServiceDisplayName),
                                    std::string(kServiceDescription), own_executable};
    // The definition registers the given executable under the fixed service name; on success the
    // manager's text is printed on out.
    auto done = manager.install(def);
    if (!done) return std::unexpected(done.error());
    out << *done << std::endl;
    return {};
}

Status uninstall_service(platform::ServiceManager& manager, std::ostream& out) {
    auto done = manager.uninstall(kServiceName);
    if (!done) return std::unexpected(done.error());
    out << *done << std::endl;
    return {};
}

// The return value goes back to the service manager; stop and shutdown only set the signal here,
// and the supervision notices it through the waiter.
std::uint32_t handle_service_control(std::uint32_t control, ShutdownSetter& setter) {
    switch (control) {
        case platform::kServiceControlStop:
        case platform::kServiceControlShutdown:
            setter.set();
            return platform::kNoError;
        case platform::kServiceControlInterrogate:
            return platform::kNoError;
        default:
            return platform::kErrorCallNotImplemented;
    }
}

void service_main(platform::ServiceSession& session, const std::vector<std::string>& /*args*/, const WatchdogRun& run) {
    const auto failed = [](const Error& e) {
        logging::error(kServiceLogTarget, "Nimbrel Watchdog service_main failed: {}", e.message());
    };
    auto [setter, waiter] = ShutdownSignal::create();
    // The setter moves into a shared_ptr that the control handler captures, so it stays alive
    // beyond this scope for as long as the session keeps the handler.
    auto shared_setter = std::make_shared<ShutdownSetter>(std::move(setter));
    // Each failure before the run is logged through failed and returns without reporting any
    // service state.
    if (auto s = session.register_control_handler([shared_setter](std::uint32_t control, std::uint32_t) {
            return handle_service_control(control, *shared_setter);
        });
        !s)
        return failed(s.error());
    // Running is reported before the runtime exists and accepts only stop and shutdown, the two
    // controls handle_service_control turns into a set.
    if (auto s = session.report_status({platform::ServiceState::Running,
                                        platform::kServiceAcceptStop | platform::kServiceAcceptShutdown,
                                        platform::kNoError});
        !s)
        return failed(s.error());
    auto rt = runtime::Runtime::create();
    if (!rt) return failed(rt.error());
    // Blocks this thread until the run returns, which happens once the waiter sees a stop.
    const Status result = (*rt)->block_on(run(std::move(waiter)));
    if (!result) logging::error(kServiceLogTarget, "watchdog loop exited with an error: {}", result.error().message());
    // Stopped is reported whether or not the run failed; if that report fails its error is logged,
    // otherwise a failed run is logged a second time through failed.
    if (auto s = session.report_status({platform::ServiceState::Stopped, 0, platform::kNoError}); !s)
        failed(s.error());
    else if (!result)
        failed(result.error());
    (*rt)->shutdown();
}

Status run_command_line(const std::vector<std::string>& args, platform::ServiceManager& manager, std::ostream& out,
                        const std::function<Status()>& console) {
    // args[0] is the program path, so the verb is the first argument and must match exactly;
    // anything else goes to the dispatcher.
    if (args.size() >= 2 && args[1] == "install") {
        // install registers the path of the running executable as the service binary.
        auto self = platform::current_executable_path();
        if (!self) return std::unexpected(self.error());
        return install_service(manager, self->string(), out);
    }
    if (args.size() >= 2 && args[1] == "uninstall") return uninstall_service(manager, out);
    // The callback runs only when the service manager starts the process, and it uses the service
    // form of run_watchdog with default options.
    const auto dispatched = manager.run_dispatcher(
        kServiceName, [](platform::ServiceSession& session, const std::vector<std::string>& service_args) {
            service_main(session, service_args, [](ShutdownWaiter w) { return run_watchdog(std::move(w)); });
        });
    // Declined: started from a console, not by the service manager.
    if (dispatched) return {};
    return console();
}

int watchdog_main(int argc, char** argv) {
    const EnvSnapshot env = EnvSnapshot::capture();
    (void)logging::install(watchdog_logger_options(env, std::cerr));
    const std::vector<std::string> args(argv, argv + argc);
    auto manager = platform::system_service_manager();
    // The console run gets its own runtime, which is shut down after the run returns, whether or
    // not it succeeded.
    const Status result = run_command_line(args, *manager, std::cout, [&]() -> Status {
        auto rt = runtime::Runtime::create();
        if (!rt) return std::unexpected(rt.error());
        Status s = (*rt)->block_on(run_watchdog());
        (*rt)->shutdown();
        return s;
    });
    // Any failure from install, uninstall or the console run ends the process with exit code 1 and
    // its report on standard error.
    if (!result) {
        std::cerr << result.error().report() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace nimbrel::watchdog
