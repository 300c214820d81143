/*
 * Tests the watchdog's entry points against fakes: command-line dispatch, the install and
 * uninstall verbs, the service control handler, service_main's status reports and logs, and logger
 * options read from the environment. FakeManager and FakeSession record each call and fail on
 * demand through their optional error fields. This lets a test check what was asked of the
 * platform as well as what was printed or logged. Logs are captured through the shared test
 * support and checked by counting exact lines.
 */
#include "nimbrel/watchdog/entry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <sstream>
#include <thread>

#include "support.hpp"

namespace nimbrel::watchdog {
namespace {

namespace asio = boost::asio;
using watchdog_test::count_of;

// Records every install and uninstall; install fails with install_error when it is set, after
// recording the attempt.
class FakeManager : public platform::ServiceManager {
public:
    Result<std::string> install(const platform::ServiceDefinition& s) override {
        installed.push_back(s);
        if (install_error) return fail(*install_error);
        return "Installed service '" + s.name + "'.";
    }
    Result<std::string> uninstall(std::string_view name) override {
        uninstalled.emplace_back(name);
        return "Removed service '" + std::string(name) + "'.";
    }
    // Refuses by default, as for a process not started by the service manager, which makes
    // run_command_line fall back to the console runner.
    Status run_dispatcher(std::string_view, platform::ServiceMain) override {
        ++dispatches;
        if (dispatcher_accepts) return {};
        return fail("not started by the service manager");
    }
    std::vector<platform::ServiceDefinition> installed;
    std::vector<std::string> uninstalled;
    std::optional<std::string> install_error;
    int dispatches = 0;
    bool dispatcher_accepts = false;
};

TEST(CommandLine, VerbsAreExactAndOnlyTheFirstArgumentCounts) {
    struct Case {
        std::vector<std::string> args;
        int installs, uninstalls, consoles;
    };
    // Only an exact lowercase verb as the first argument after the program name selects install or
    // uninstall; anything else, or nothing, goes to the dispatcher and then to the console.
    const Case cases[] = {
        {{"w", "install"}, 1, 0, 0},        {{"w", "install", "--force", "x"}, 1, 0, 0},
        {{"w", "uninstall"}, 0, 1, 0},      {{"w", "INSTALL"}, 0, 0, 1},
        {{"w", "install-now"}, 0, 0, 1},    {{"w"}, 0, 0, 1},
        {{"w", "run", "install"}, 0, 0, 1},
    };
    for (const auto& c : cases) {
        FakeManager m;
        std::ostringstream out;
        int consoles = 0;
        ASSERT_TRUE(run_command_line(c.args, m, out, [&]() -> Status {
            ++consoles;
            return {};
        }));
        // The last argument labels a failing case in the output.
        EXPECT_EQ(static_cast<int>(m.installed.size()), c.installs) << c.args.back();
        EXPECT_EQ(static_cast<int>(m.uninstalled.size()), c.uninstalls) << c.args.back();
        EXPECT_EQ(consoles, c.consoles) << c.args.back();
        EXPECT_EQ(m.dispatches, c.consoles) << c.args.back();
    }
    // When the dispatcher accepts, the process runs as a service and the console runner is never
    // called.
    FakeManager accepting;
    accepting.dispatcher_accepts = true;
    std::ostringstream out;
    bool console = false;
    EXPECT_TRUE(run_command_line({"w"}, accepting, out, [&]() -> Status {
        console = true;
        return {};
    }));
    EXPECT_FALSE(console);
}

TEST(ServiceVerbs, DefinitionAndPrintedLines) {
    FakeManager m;
    std::ostringstream out;
    ASSERT_TRUE(install_service(m, "/opt/nimbrel/nimbrel-watchdog", out));
    ASSERT_EQ(m.installed.size(), 1u);
    EXPECT_EQ(m.installed[0].name, "NimbrelWatchdog");
    EXPECT_EQ(m.installed[0].display_name, "Nimbrel Watchdog");
    EXPECT_EQ(m.installed[0].description,
              "Supervises and auto-restarts the Nimbrel Agent service; applies signed auto-updates to it.");
    EXPECT_EQ(m.installed[0].executable, "/opt/nimbrel/nimbrel-watchdog");
    // The manager's report of what it did, on a line of its own.
    EXPECT_EQ(out.str(), "Installed service 'NimbrelWatchdog'.\n");
    out.str("");
    ASSERT_TRUE(uninstall_service(m, out));
    EXPECT_EQ(m.uninstalled, std::vector<std::string>{"NimbrelWatchdog"});
    EXPECT_EQ(out.str(), "Removed service 'NimbrelWatchdog'.\n");

    // A manager error comes back unchanged and nothing is printed.
    FakeManager exists;
    exists.install_error = "The specified service already exists.";
    out.str("");
    auto r = install_service(exists, "/x", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The specified service already exists.");
    EXPECT_EQ(out.str(), "");
}

TEST(ServiceControl, HandlerTable) {
    auto [s, w] = ShutdownSignal::create();
    // Interrogate is answered without signalling, and pause and unknown codes are refused as not
    // implemented.
    EXPECT_EQ(handle_service_control(platform::kServiceControlInterrogate, s), platform::kNoError);
    EXPECT_FALSE(w.ready());
    EXPECT_EQ(handle_service_control(0x2 /* pause */, s), platform::kErrorCallNotImplemented);
    EXPECT_EQ(handle_service_control(0xdeadbeef, s), platform::kErrorCallNotImplemented);
    EXPECT_FALSE(w.ready());
    EXPECT_EQ(handle_service_control(platform::kServiceControlStop, s), platform::kNoError);
    EXPECT_TRUE(w.ready());
    // A second stop is still acknowledged while the signal stays set.
    EXPECT_EQ(handle_service_control(platform::kServiceControlStop, s), platform::kNoError);
    auto [s2, w2] = ShutdownSignal::create();
    // Shutdown signals a stop just as Stop does.
    EXPECT_EQ(handle_service_control(platform::kServiceControlShutdown, s2), platform::kNoError);
    EXPECT_TRUE(w2.ready());
}

class FakeSession : public platform::ServiceSession {
public:
    Status register_control_handler(platform::ServiceControlHandler h) override {
        if (register_error) return fail(*register_error);
        handler = std::move(h);
        return {};
    }
    Status report_status(const platform::ServiceStatus& s) override {
        reports.push_back(s);
        // Only the Stopped report can be made to fail, which shows how service_main reports that
        // failure.
        if (s.state == platform::ServiceState::Stopped && stopped_error) return fail(*stopped_error);
        return {};
    }
    platform::ServiceControlHandler handler;
    std::vector<platform::ServiceStatus> reports;
    std::optional<std::string> register_error, stopped_error;
};

TEST(ServiceMainTest, RunningThenStoppedAfterAStopControl) {
    auto logs = watchdog_test::capture_logs();
    FakeSession session;
    std::atomic<bool> running{false};
    // Sends Stop through the handler that service_main registered, from another thread, once the
    // supervision runs or after about two seconds.
    std::thread stopper([&] {
        for (int i = 0; i < 2000 && !running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(session.handler(platform::kServiceControlStop, 0), platform::kNoError);
    });
    service_main(session, {"NimbrelWatchdog"}, [&](ShutdownWaiter w) -> asio::awaitable<Status> {
        EXPECT_EQ(session.reports.size(), 1u);  // Running comes before the supervision
        running = true;
        co_await w.wait();
        co_return Status{};
    });
    stopper.join();
    ASSERT_EQ(session.reports.size(), 2u);
    // Exactly two reports are made: Running first, then Stopped.
    EXPECT_EQ(session.reports[0], (platform::ServiceStatus{platform::ServiceState::Running, 0x5, 0}));
    EXPECT_EQ(session.reports[1], (platform::ServiceStatus{platform::ServiceState::Stopped, 0, 0}));
    // A normal stop logs nothing at all.
    EXPECT_TRUE(logs->lines().empty()) << logs->text();
}

TEST(ServiceMainTest, SupervisionErrorIsLoggedTwiceAndStillStopsCleanly) {
    auto logs = watchdog_test::capture_logs();
    FakeSession session;
    service_main(session, {}, [](ShutdownWaiter) -> asio::awaitable<Status> {
        co_return fail(Error("boom").context("cannot determine the watchdog's own executable path"));
    });
    // Even after a supervision error, the Stopped report carries kNoError as its exit code.
    ASSERT_EQ(session.reports.size(), 2u);
    EXPECT_EQ(session.reports[1].exit_code, platform::kNoError);
    const std::string text = logs->text();
    // The error is logged once by the loop line and once by the service_main line, both showing
    // the context text as the message.
    EXPECT_EQ(count_of(text,
                       "ERROR nimbrel_watchdog::windows_svc: watchdog loop exited with an error: cannot determine "
                       "the watchdog's own executable path\n"),
              1u)
        << text;
    EXPECT_EQ(count_of(text,
                       "ERROR nimbrel_watchdog::windows_svc: Nimbrel Watchdog service_main failed: cannot "
                       "determine the watchdog's own executable path\n"),
              1u)
        << text;

    // A failing Stopped report replaces the supervision error in the second line.
    logs->clear();
    FakeSession failing;
    failing.stopped_error = "report refused";
    service_main(failing, {}, [](ShutdownWaiter) -> asio::awaitable<Status> { co_return fail("loop"); });
    EXPECT_EQ(count_of(logs->text(), "service_main failed: report refused"), 1u);
    EXPECT_EQ(count_of(logs->text(), "service_main failed: loop"), 0u);
}

TEST(ServiceMainTest, HandlerRegistrationFailureStartsNothing) {
    auto logs = watchdog_test::capture_logs();
    FakeSession session;
    session.register_error = "access denied";
    bool ran = false;
    // With registration refused, no status is reported, the supervision never runs, and a single
    // error line is logged.
    service_main(session, {}, [&](ShutdownWaiter) -> asio::awaitable<Status> {
        ran = true;
        co_return Status{};
    });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(session.reports.empty());
    EXPECT_EQ(count_of(logs->text(),
                       "ERROR nimbrel_watchdog::windows_svc: Nimbrel Watchdog service_main failed: access denied"),
              1u);
}

TEST(LoggerSetup, FileModeLogsInfoWithoutTheFilterVariable) {
    const auto dir = watchdog_test::scratch_dir("logger");
    const std::string path = (dir / "watchdog.log").string();
    std::ostringstream err;
    // A log file path sets info level regardless of NIMBREL_LOG=error and turns colour off.
    auto o = watchdog_logger_options(EnvSnapshot::from({{"NIMBREL_WATCHDOG_LOG_PATH", path}, {"NIMBREL_LOG", "error"}}),
                                     err);
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(o.color);
    EXPECT_TRUE(o.filter.enabled(logging::Level::Info, "nimbrel_watchdog"));
    EXPECT_FALSE(o.filter.enabled(logging::Level::Debug, "nimbrel_watchdog"));
    logging::set_for_tests(o);
    logging::info("nimbrel_watchdog", "hello {}", 1);
    logging::warn("nimbrel_watchdog", "careful");
    logging::debug("nimbrel_watchdog", "hidden");
    const std::string text = watchdog_test::read_file(path);
    EXPECT_NE(text.find("INFO nimbrel_watchdog: hello 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WARN nimbrel_watchdog: careful\n"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    // Switches logging back to capture, away from the file set above.
    watchdog_test::capture_logs();
}

TEST(LoggerSetup, UnopenableFileFallsBackToStandardOutput) {
    std::ostringstream err;
    const std::string path = (watchdog_test::scratch_dir("logger2") / "missing" / "w.log").string();
    // Opening fails because the directory does not exist, so a message goes to err and no sink is
    // set, meaning standard output.
    auto o = watchdog_logger_options(EnvSnapshot::from({{"NIMBREL_WATCHDOG_LOG_PATH", path}}), err);
    EXPECT_TRUE(
        err.str().starts_with("could not open NIMBREL_WATCHDOG_LOG_PATH (" + path + "): No such file or directory"))
        << err.str();
    EXPECT_TRUE(err.str().ends_with(" — logging to stdout instead\n"));
    // With no usable file and no NIMBREL_LOG, only errors pass.
    EXPECT_FALSE(o.filter.enabled(logging::Level::Warn, "nimbrel_watchdog"));
    EXPECT_TRUE(o.filter.enabled(logging::Level::Error, "nimbrel_watchdog"));
    EXPECT_FALSE(o.sink);

    // An empty NIMBREL_LOG acts as unset; NO_COLOR=1 turns colour off, while an empty NO_COLOR
    // leaves it on.
    auto plain = watchdog_logger_options(EnvSnapshot::from({{"NIMBREL_LOG", ""}, {"NO_COLOR", "1"}}), err);
    EXPECT_FALSE(plain.color);
    EXPECT_FALSE(plain.filter.enabled(logging::Level::Warn, "nimbrel_watchdog"));
    auto verbose = watchdog_logger_options(EnvSnapshot::from({{"NIMBREL_LOG", "info"}, {"NO_COLOR", ""}}), err);
    EXPECT_TRUE(verbose.color);
    EXPECT_TRUE(verbose.filter.enabled(logging::Level::Info, "nimbrel_watchdog"));
}

}  // namespace
}  // namespace nimbrel::watchdog
