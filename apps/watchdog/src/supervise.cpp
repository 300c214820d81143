/*
 * Runs the service executable as a child process and restarts it when it exits, when waiting on it
 * fails, or when an applied update calls for a restart, until a stop arrives. supervise spawns the
 * child, marks it protected, and races the child's exit, the shutdown waiter and the update flag
 * in wait_for_event. After each end it asks RestartBackoff for a delay and pauses, and a stop cuts
 * the pause short. It can also start an update checker and the status writer, which share the
 * protected flag, the UpdateApplied flag and an UpdateStop request.
 */
#include "nimbrel/watchdog/supervise.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "nimbrel/logging/logging.hpp"
#include "nimbrel/platform/console.hpp"
#include "nimbrel/platform/process.hpp"
#include "nimbrel/platform/service_notify.hpp"
#include "nimbrel/updater/checker.hpp"
#include "nimbrel/updater/config.hpp"

namespace nimbrel::watchdog {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "nimbrel_watchdog";

asio::awaitable<void> timer_sleep(SteadyClock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

struct WaitOutcome {
    // Exited fills status and WaitFailed fills error; the other kinds leave both empty.
    enum class Kind { Exited, WaitFailed, Shutdown, Update } kind;
    platform::ExitStatus status;
    std::string error;
};

std::size_t random_start() {
    thread_local std::mt19937 gen{std::random_device{}()};
    // Picks 0, 1 or 2 as the branch where the poll in wait_for_event begins.
    return std::uniform_int_distribution<std::size_t>(0, 2)(gen);
}

// The three-way race. Readiness is polled starting at a random branch, so
// events that are ready together win with equal chance; while none is
// ready, the three waits run together and the first to complete triggers
// another poll. No wait consumes anything, so abandoning one loses nothing.
asio::awaitable<WaitOutcome> wait_for_event(platform::ChildProcess& child, ShutdownWaiter& shutdown,
                                            updater::UpdateApplied& applied) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        const std::size_t start = random_start();
        for (std::size_t i = 0; i < 3; ++i) {
            switch ((start + i) % 3) {
                case 0: {
                    auto s = child.try_wait();
                    // A failed poll ends this child's wait as WaitFailed; an empty result means
                    // the child is still running.
                    if (!s) co_return WaitOutcome{WaitOutcome::Kind::WaitFailed, {}, s.error().message()};
                    if (*s) co_return WaitOutcome{WaitOutcome::Kind::Exited, **s, {}};
                    break;
                }
                case 1:
                    if (shutdown.ready()) {
                        // Consumed before returning, so the same set is not reported again.
                        shutdown.consume();
                        co_return WaitOutcome{WaitOutcome::Kind::Shutdown, {}, {}};
                    }
                    break;
                default:
                    if (applied.try_take()) co_return WaitOutcome{WaitOutcome::Kind::Update, {}, {}};
                    break;
            }
        }
        // A completion here only means something may be ready; the loop polls again, and the
        // result is used only to report a failed child wait.
        auto r = co_await (child.wait_ready() || shutdown.wait_ready() || applied.wait_ready());
        if (r.index() == 0) {
            const Status& s = std::get<0>(r);
            if (!s) co_return WaitOutcome{WaitOutcome::Kind::WaitFailed, {}, s.error().message()};
        }
    }
}

// Termination errors are of no use to anyone: the child is gone or going.
asio::awaitable<void> terminate_and_reap(platform::ChildProcess& child) {
    // A failed terminate skips the first wait, but the child is still waited for, so one that is
    // already ending is reaped either way.
    if (child.terminate()) (void)co_await child.wait();
    (void)co_await child.wait();
}

}  // namespace

SteadyClock::duration RestartBackoff::next_delay(SteadyClock::time_point now) {
    history.push_back(now);
    // A monotonic clock younger than the window cannot go back that far.
    const SteadyClock::time_point cutoff = now.time_since_epoch() < window ? now : now - window;
    while (!history.empty() && history.front() < cutoff) history.pop_front();
    // The new restart counts itself: with threshold 3, the fourth restart inside the window gets
    // penalty_delay.
    return history.size() > threshold ? penalty_delay : normal_delay;
}

std::string format_delay(SteadyClock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Worked cases: 2s prints "2s", 1.5s prints "1.5s" through the double branch, 250ms prints
    // "250ms", 1500µs prints "1500000ns", and zero prints "0s".
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    return fmt::format("{}ns", ns);
}

std::string service_executable_name() {
#ifdef _WIN32
    return "nimbrel-service.exe";
#else
    return "nimbrel-service";
#endif
}

Result<std::filesystem::path> service_binary_path(const EnvSnapshot& env,
                                                  const std::function<Result<std::filesystem::path>()>& own_exe) {
    // The environment override wins as given; otherwise the service sits beside the watchdog's own
    // executable, so /opt/x/watchdog gives /opt/x/nimbrel-service on non-Windows builds.
    if (auto explicit_path = env.get("NIMBREL_SERVICE_PATH")) return std::filesystem::path(*explicit_path);
    auto own = own_exe();
    if (!own) return std::unexpected(own.error());
    return own->parent_path() / service_executable_name();
}

Result<std::filesystem::path> service_binary_path(const EnvSnapshot& env) {
    // own_exe can be passed in so the path logic can run without the real executable path.
    return service_binary_path(env, [] { return platform::current_executable_path(); });
}

asio::awaitable<void> supervise(std::filesystem::path service_path, ShutdownWaiter shutdown, SupervisorOptions o) {
    const auto ex = co_await asio::this_coro::executor;
    // A caller can supply sleep; the default waits on a steady timer.
    if (!o.sleep) o.sleep = timer_sleep;
    const std::string path_text = service_path.string();
    logging::info(kTarget, "Nimbrel watchdog supervising {}", path_text);

    RestartBackoff backoff = std::move(o.backoff);
    // The caller may share an UpdateApplied flag; otherwise this run makes its own.
    auto applied = o.update_applied ? o.update_applied : std::make_shared<updater::UpdateApplied>();
    auto update_stop = std::make_shared<updater::UpdateStop>();
    // Read once and reused for both the READY=1 and the STOPPING=1 message.
    const std::optional<std::string> notify_socket = o.env.get("NOTIFY_SOCKET");
    const auto tell_service_manager = [&](std::string_view state) {
        if (auto sent = platform::notify_service_manager(notify_socket, state); !sent)
            logging::warn(kTarget, "could not send {} to the service manager: {}", state, sent.error().message());
    };
    // from_env gives nothing when the update settings are incomplete; then the watchdog only
    // supervises.
    if (auto config = updater::UpdateConfig::from_env(o.env)) {
        if (o.adjust_update_config) o.adjust_update_config(*config);
        // Runs detached; begin_stop asks it to end through update_stop instead of waiting for it.
        asio::co_spawn(ex, updater::run_update_checker(std::move(*config), service_path, applied, update_stop),
                       asio::detached);
    } else {
        logging::info(kTarget,
                      "auto-update not configured (NIMBREL_UPDATE_PUBLIC_KEY missing, or neither "
                      "NIMBREL_UPDATE_MANIFEST_URL/_BINARY_URL nor NIMBREL_CONTROL_PLANE_URL is set) — "
                      "supervising only");
    }
    auto is_protected = o.protected_flag ? o.protected_flag : std::make_shared<std::atomic<bool>>(false);
    // Reset even when a shared flag arrives set, so the status never shows protection before a
    // child runs.
    is_protected->store(false);
    // The status writer gets this same flag, so it reflects every store below.
    if (o.start_status_writer) asio::co_spawn(ex, run_status_writer(is_protected, o.status), asio::detached);

    // Everything a stop does before the supervision returns: an update
    // check or download in progress is abandoned rather than waited for.
    const auto begin_stop = [&] {
        logging::info(kTarget, "watchdog received shutdown signal — stopping supervised service and exiting");
        is_protected->store(false);
        update_stop->request();
        tell_service_manager("STOPPING=1");
    };
    // Pauses end early on a stop request; true when one came.
    const auto pause = [&](SteadyClock::duration d) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        // A stop already pending skips the sleep; shutdown.wait_ready consumes nothing, so when
        // the sleep wins the race no stop is lost.
        if (!shutdown.ready()) co_await (o.sleep(d) || shutdown.wait_ready());
        // Checked again because the sleep may have finished first.
        if (!shutdown.ready()) co_return false;
        shutdown.consume();
        co_return true;
    };
    // READY=1 is sent once, on the first successful spawn, not on each restart.
    bool ready_sent = false;

    for (;;) {
        logging::info(kTarget, "Starting supervised service process...");
        auto child = platform::ChildProcess::spawn(path_text);
        if (!child) {
            logging::error(kTarget, "failed to spawn service process at {}: {}", path_text, child.error().message());
            is_protected->store(false);
            // This pause can repeat forever (a missing executable), so a
            // stop request must cut it short or the watchdog could never be stopped.
            if (co_await pause(o.spawn_retry_pause)) {
                begin_stop();
                co_return;
            }
            continue;
        }
        const int pid = child->pid();
        // Protected is true only while a spawned child is being waited on.
        is_protected->store(true);
        if (!ready_sent) {
            ready_sent = true;
            tell_service_manager("READY=1");
        }

        const WaitOutcome event = co_await wait_for_event(*child, shutdown, *applied);
        switch (event.kind) {
            case WaitOutcome::Kind::Exited:
                logging::warn(kTarget, "supervised service (pid {}) exited with {}", pid,
                              platform::describe_exit_status(event.status));
                break;
            case WaitOutcome::Kind::WaitFailed:
                logging::error(kTarget, "error waiting on supervised service: {}", event.error);
                break;
            case WaitOutcome::Kind::Shutdown:
                begin_stop();
                // STOPPING=1 is sent before the child is terminated and reaped.
                co_await terminate_and_reap(*child);
                co_return;
            case WaitOutcome::Kind::Update:
                logging::info(kTarget,
                              "update was applied to disk — stopping current service to restart on the new version");
                // The old child is ended so that the next spawn starts the new binary; the restart
                // still goes through the backoff delay.
                co_await terminate_and_reap(*child);
                break;
        }
        // Cleared before the delay, so the status shows unprotected while no child runs.
        is_protected->store(false);
        const auto delay = backoff.next_delay(o.now());
        logging::warn(kTarget, "restarting supervised service in {}", format_delay(delay));
        // The child has ended: a stop during the delay has nothing to terminate.
        if (co_await pause(delay)) {
            begin_stop();
            co_return;
        }
    }
}

asio::awaitable<Status> run_watchdog(ShutdownWaiter shutdown, SupervisorOptions options) {
    auto path = service_binary_path(options.env);
    if (!path) co_return std::unexpected(path.error());
    // supervise returns only after a stop, so reaching Status{} means a normal stop.
    co_await supervise(std::move(*path), std::move(shutdown), std::move(options));
    co_return Status{};
}

asio::awaitable<Status> run_watchdog(SupervisorOptions options) {
    auto path = service_binary_path(options.env);
    if (!path) co_return std::unexpected(path.error());
    // Without a waiter from the caller, Ctrl-C is the stop: the setter goes to a detached task.
    auto [setter, waiter] = ShutdownSignal::create();
    asio::co_spawn(co_await asio::this_coro::executor, wait_for_ctrl_c(std::move(setter)), asio::detached);
    co_await supervise(std::move(*path), std::move(waiter), std::move(options));
    co_return Status{};
}

asio::awaitable<void> wait_for_ctrl_c(ShutdownSetter setter) {
    (void)co_await platform::wait_for_interrupt();
    // Released as soon as it is set, rather than when the coroutine frame is destroyed.
    setter.set();
    setter.release();
}

}  // namespace nimbrel::watchdog
