#pragma once
// Supervision of the agent service: start it as a child process, wait for
// its exit, the shutdown signal or an applied update, and start it again
// after a back-off delay. Also starts the status writer and, when updates
// are configured, the update checker.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/error.hpp"
#include "nimbrel/updater/config.hpp"
#include "nimbrel/updater/notify.hpp"
#include "nimbrel/watchdog/shutdown.hpp"
#include "nimbrel/watchdog/status.hpp"

namespace nimbrel::watchdog {

using SteadyClock = std::chrono::steady_clock;

struct RestartBackoff {
    std::deque<SteadyClock::time_point> history;
    SteadyClock::duration window = std::chrono::seconds(60);
    SteadyClock::duration normal_delay = std::chrono::seconds(1);
    SteadyClock::duration penalty_delay = std::chrono::seconds(30);
    std::size_t threshold = 5;

    // Records `now` and returns the delay before the next start: the
    // penalty once more than `threshold` restarts fall inside the window.
    SteadyClock::duration next_delay(SteadyClock::time_point now);
};

// "1s", "30s", "1.5s", "250ms".
std::string format_delay(SteadyClock::duration d);

// The agent service's executable name on this platform.
std::string service_executable_name();

// NIMBREL_SERVICE_PATH as given (also empty), else the service executable
// beside the watchdog's own.
Result<std::filesystem::path> service_binary_path(const EnvSnapshot& env,
                                                  const std::function<Result<std::filesystem::path>()>& own_exe);
Result<std::filesystem::path> service_binary_path(const EnvSnapshot& env);

// Seams of the supervision; the defaults are the real clock, timers and environment.
struct SupervisorOptions {
    EnvSnapshot env = EnvSnapshot::capture();
    std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
    // Waits for the duration (restart delays and the pause after a failed
    // start); a stop request cuts either short.
    std::function<boost::asio::awaitable<void>(SteadyClock::duration)> sleep;
    // Tests: changes the update configuration read from the environment
    // (a test CA, shorter windows).
    std::function<void(updater::UpdateConfig&)> adjust_update_config;
    SteadyClock::duration spawn_retry_pause = std::chrono::seconds(5);
    RestartBackoff backoff;
    bool start_status_writer = true;
    StatusWriterOptions status;
    // Shared with the caller when given (tests look at them).
    std::shared_ptr<std::atomic<bool>> protected_flag;
    std::shared_ptr<updater::UpdateApplied> update_applied;
};

// Returns only after a shutdown request.
boost::asio::awaitable<void> supervise(std::filesystem::path service_path, ShutdownWaiter shutdown,
                                       SupervisorOptions options = {});

// Service form: the waiting side comes from service_main.
boost::asio::awaitable<Status> run_watchdog(ShutdownWaiter shutdown, SupervisorOptions options = {});
// Console form: Ctrl-C stops the supervision.
boost::asio::awaitable<Status> run_watchdog(SupervisorOptions options = {});

// Waits for Ctrl-C (or a failure to watch for it), then sets and releases the signal.
boost::asio::awaitable<void> wait_for_ctrl_c(ShutdownSetter setter);

}  // namespace nimbrel::watchdog
