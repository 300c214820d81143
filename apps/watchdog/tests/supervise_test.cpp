/*
 * Tests supervision of the agent service: the restart backoff window, the text for delays, how the
 * service binary path is chosen, the supervise coroutine run against a shell-script service, and
 * the shutdown signal pair. The SuperviseTest fixture swaps in a clock that advances one second on
 * each read and a sleep that only records its duration. That sleep can also act on the nth pause,
 * for example to request shutdown, so backoff sequences are checked without real waiting. Each
 * fixture test moves the waiter into supervise through start and then waits on the returned
 * future. wait_protected polls the shared protected flag, which the supervisor holds true while
 * the service runs.
 */
#include "nimbrel/watchdog/supervise.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "nimbrel/runtime/runtime.hpp"
#include "support.hpp"

namespace nimbrel::watchdog {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using watchdog_test::count_of;

// Seven restarts one second apart: the first five get the normal 1 s, and from the sixth inside
// the window the delay becomes 30 s.
TEST(RestartBackoffTest, PenaltyOnceRestartsPileUpInsideTheWindow) {
    RestartBackoff b;
    // t0 is one hour after the steady clock's epoch, so a 60 s window reaching back from it never
    // goes below zero (see the next test for what happens when it would).
    const SteadyClock::time_point t0{std::chrono::hours(1)};
    std::vector<SteadyClock::duration> delays;
    delays.reserve(7);
    for (int i = 0; i < 7; ++i) delays.push_back(b.next_delay(t0 + std::chrono::seconds(i)));
    EXPECT_EQ(delays, (std::vector<SteadyClock::duration>{1s, 1s, 1s, 1s, 1s, 30s, 30s}));
    // Entries exactly at the cutoff still count: t0 is 60 s before this one.
    EXPECT_EQ(b.next_delay(t0 + 60s), 30s);
    // Once the old entries have left the window the delay is back to normal.
    EXPECT_EQ(b.next_delay(t0 + 200s), 1s);
    // Only the t0+200s entry remains; all the older entries were dropped as they left the window.
    EXPECT_EQ(b.history.size(), 1u);
}

// With times 0 to 9 s the clock is younger than the window, so only the current entry is kept and
// ten quick restarts never reach the 30 s penalty.
TEST(RestartBackoffTest, ClockYoungerThanTheWindowKeepsOnlyTheCurrentEntry) {
    RestartBackoff b;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(b.next_delay(SteadyClock::time_point{std::chrono::seconds(i)}), 1s);
}

// Whole seconds print as "Ns", a fraction above one second prints as a decimal, and anything under
// one second prints in milliseconds.
TEST(DelayText, WholeSecondsAndFractions) {
    EXPECT_EQ(format_delay(1s), "1s");
    EXPECT_EQ(format_delay(30s), "30s");
    EXPECT_EQ(format_delay(1500ms), "1.5s");
    EXPECT_EQ(format_delay(250ms), "250ms");
}

TEST(ServicePath, ExplicitOrBesideTheWatchdog) {
    const auto own = []() -> Result<fs::path> { return fs::path("/opt/nimbrel/nimbrel-watchdog"); };
    // An explicit NIMBREL_SERVICE_PATH wins; below, even an empty value is returned as an empty
    // path instead of falling back.
    EXPECT_EQ(*service_binary_path(EnvSnapshot::from({{"NIMBREL_SERVICE_PATH", "/x/svc"}}), own), "/x/svc");
    EXPECT_EQ(*service_binary_path(EnvSnapshot::from({{"NIMBREL_SERVICE_PATH", ""}}), own), "");
    // Without the variable, the service name is placed in the directory of the watchdog's own
    // executable.
    EXPECT_EQ(*service_binary_path(EnvSnapshot::from({}), own), fs::path("/opt/nimbrel") / service_executable_name());
    const auto broken = []() -> Result<fs::path> { return fail("no /proc"); };
    // A failure to find the watchdog's own path is passed on with its message unchanged.
    EXPECT_EQ(service_binary_path(EnvSnapshot::from({}), broken).error().message(), "no /proc");
}

// Supervision with a fake service, a stepping clock and sleeps that only
// record their duration (and can act, e.g. request the shutdown).
class SuperviseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scratch directory is named after the running test, so tests never share files.
        dir = watchdog_test::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        logs = watchdog_test::capture_logs();
        rt = *runtime::Runtime::create(2, 1);
        // The setter and waiter are held in unique_ptrs so that start can move the waiter into
        // supervise while the test keeps the setter.
        auto [s, w] = ShutdownSignal::create();
        setter = std::make_unique<ShutdownSetter>(std::move(s));
        waiter = std::make_unique<ShutdownWaiter>(std::move(w));
        options.env = EnvSnapshot::from({});
        // The status writer is off so that supervision alone is exercised and no status file is
        // written.
        options.start_status_writer = false;
        options.protected_flag = flag;
        options.update_applied = applied;
        // Each read of the clock advances it by one second, so consecutive restarts land one
        // second apart, as in the backoff test above.
        options.now = [this] { return now += 1s; };
        // The sleep runs on the runtime's threads, so the recording is done under the mutex. It
        // passes the new count to on_sleep so a test can act on the nth pause, and it returns at
        // once without waiting.
        options.sleep = [this](SteadyClock::duration d) -> asio::awaitable<void> {
            std::lock_guard lock(mutex);
            sleeps.push_back(d);
            if (on_sleep) on_sleep(sleeps.size());
            co_return;
        };
    }

    // The waiter is moved out, so start can be called only once per fixture.
    std::future<void> start(const fs::path& service) {
        return asio::co_spawn(rt->executor(), supervise(service, std::move(*waiter), options), asio::use_future);
    }

    // Polls the flag for up to about 5 s (1000 checks 5 ms apart) and reports whether the wanted
    // value was seen.
    bool wait_protected(bool value) {
        for (int i = 0; i < 1000; ++i) {
            if (flag->load() == value) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    fs::path dir;
    std::shared_ptr<logging::CaptureSink> logs;
    std::unique_ptr<runtime::Runtime> rt;
    std::unique_ptr<ShutdownSetter> setter;
    std::unique_ptr<ShutdownWaiter> waiter;
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<updater::UpdateApplied> applied = std::make_shared<updater::UpdateApplied>();
    SupervisorOptions options;
    SteadyClock::time_point now{std::chrono::hours(1)};
    std::mutex mutex;
    std::vector<SteadyClock::duration> sleeps;
    std::function<void(std::size_t)> on_sleep;
};

TEST_F(SuperviseTest, ExitsAreRestartedWithBackoffUntilShutdown) {
    // Shutdown is requested at the seventh pause, after the backoff has already moved from 1 s to
    // 30 s.
    on_sleep = [this](std::size_t n) {
        if (n == 7) setter->set();
    };
    auto done = start(watchdog_test::fake_service(dir, "exit 0"));
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
    ASSERT_GE(sleeps.size(), 7u);
    EXPECT_EQ(std::vector<SteadyClock::duration>(sleeps.begin(), sleeps.begin() + 7),
              (std::vector<SteadyClock::duration>{1s, 1s, 1s, 1s, 1s, 30s, 30s}));
    const std::string text = logs->text();
    EXPECT_EQ(count_of(text, "INFO nimbrel_watchdog: Nimbrel watchdog supervising " + (dir / "fake-service").string()),
              1u);
    EXPECT_EQ(count_of(text, "auto-update not configured (NIMBREL_UPDATE_PUBLIC_KEY missing"), 1u);
    EXPECT_GE(count_of(text, ") exited with exit code: 0"), 7u);
    // Exactly five normal-delay restarts happen before the penalty starts; the 30 s count is only
    // a lower bound because exits can continue until the stop request is seen.
    EXPECT_EQ(count_of(text, "WARN nimbrel_watchdog: restarting supervised service in 1s"), 5u);
    EXPECT_GE(count_of(text, "WARN nimbrel_watchdog: restarting supervised service in 30s"), 2u);
    EXPECT_EQ(count_of(text, "watchdog received shutdown signal — stopping supervised service and exiting"), 1u);
    // The protected flag is back to false once supervision has ended.
    EXPECT_FALSE(flag->load());
}

TEST_F(SuperviseTest, ShutdownTerminatesTheRunningServiceAndTellsTheServiceManager) {
    // The service manager's notification socket (abstract: scratch paths are too long for a socket name).
    const std::string name = "nimbrel-watchdog-test-" + std::to_string(::getpid());
    // Binds an abstract datagram socket to act as the service manager. sun_path[0] stays zero from
    // the value-initialisation, and the address length is the offset plus one plus the name, with
    // no trailing NUL.
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    // A leading "@" in NOTIFY_SOCKET names an abstract socket, matching the binding above.
    options.env = EnvSnapshot::from({{"NOTIFY_SOCKET", "@" + name}});
    const auto next_message = [&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return std::string("(nothing)");
        char buf[64];
        const ssize_t n = ::recv(listener, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(error)");
    };

    const fs::path pid_file = dir / "pid";
    // The script writes its own pid and then execs sleep, so the recorded pid is the process the
    // supervisor must terminate.
    auto done = start(watchdog_test::fake_service(dir, "echo $$ > '" + pid_file.string() + "'; exec sleep 30"));
    ASSERT_TRUE(wait_protected(true));
    // READY=1 is sent once the service is running and the flag is set.
    EXPECT_EQ(next_message(), "READY=1");
    for (int i = 0; i < 1000 && watchdog_test::read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(5ms);
    const int pid = std::stoi(watchdog_test::read_file(pid_file));
    // The request comes from a separate thread to check that a set made outside the runtime wakes
    // supervise.
    std::thread([this] { setter->set(); }).join();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    EXPECT_EQ(next_message(), "STOPPING=1");
    ::close(listener);
    EXPECT_FALSE(flag->load());
    // No pause is recorded: a shutdown ends supervision without going through a restart delay.
    EXPECT_TRUE(sleeps.empty());
    // kill with signal 0 fails only once the process has been reaped; a zombie that was not waited
    // for would still succeed.
    EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

TEST_F(SuperviseTest, AppliedUpdateRestartsTheServiceAndCountsTowardsTheBackoff) {
    auto done = start(watchdog_test::fake_service(dir, "exec sleep 30"));
    ASSERT_TRUE(wait_protected(true));
    // Notifying the shared update object makes the supervisor stop the running service and start
    // it again.
    applied->notify();
    for (int i = 0; i < 2000 && count_of(logs->text(), "Starting supervised service process...") < 2; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(wait_protected(true));
    setter->set();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    // The one recorded pause is the 1 s backoff delay, so the restart after an update goes through
    // the backoff like any other exit.
    EXPECT_EQ(sleeps, (std::vector<SteadyClock::duration>{1s}));
    const std::string text = logs->text();
    EXPECT_EQ(count_of(text,
                       "INFO nimbrel_watchdog: update was applied to disk — stopping current service to restart on "
                       "the new version"),
              1u);
    EXPECT_EQ(count_of(text, "Starting supervised service process..."), 2u);
    // The notification has been consumed, so the update object is no longer ready.
    EXPECT_FALSE(applied->ready());
}

TEST_F(SuperviseTest, MissingExecutableRetriesEveryFiveSecondsWithoutBackoff) {
    // Shutdown is requested at the third pause, after three failed start attempts.
    on_sleep = [this](std::size_t n) {
        if (n == 3) setter->set();
    };
    const fs::path missing = dir / "nimbrel-service";
    auto done = start(missing);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    // A failed spawn waits a fixed 5 s each time and does not go through the backoff, so no
    // "restarting" line is logged either.
    EXPECT_EQ(sleeps, (std::vector<SteadyClock::duration>{5s, 5s, 5s}));
    const std::string text = logs->text();
    EXPECT_EQ(count_of(text, "ERROR nimbrel_watchdog: failed to spawn service process at " + missing.string() +
                                 ": No such file or directory"),
              3u);
    EXPECT_EQ(count_of(text, "restarting supervised service"), 0u);
    EXPECT_FALSE(flag->load());
}

// With the real timers: a stop request cuts the 5 s pause after a failed
// start and the restart delay (30 s once restarts pile up) short, and no
// service is started for it.
TEST_F(SuperviseTest, StopDuringAPauseIsNotDelayed) {
    // Clearing the sleep makes supervise use real timers, and a 30 s normal delay makes the
    // restart pause long from the first exit.
    options.sleep = nullptr;
    options.backoff.normal_delay = 30s;
    const struct {
        fs::path service;
        std::string pausing;
    } cases[] = {
        {fs::path(), "failed to spawn service process at : "},
        {watchdog_test::fake_service(dir, "exit 0"), "restarting supervised service in 30s"},
    };
    for (const auto& c : cases) {
        logs->clear();
        auto [s, w] = ShutdownSignal::create();
        auto done = asio::co_spawn(rt->executor(), supervise(c.service, std::move(w), options), asio::use_future);
        // Waits until the message that comes just before the pause has been logged once.
        for (int i = 0; i < 1000 && count_of(logs->text(), c.pausing) == 0; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(count_of(logs->text(), c.pausing), 1u) << logs->text();
        s.set();
        // The 3 s limit is shorter than either pause (5 s or 30 s), so readiness shows that the
        // stop request ended the pause early.
        ASSERT_EQ(done.wait_for(3s), std::future_status::ready) << c.pausing;
        done.get();
        // Exactly one start attempt shows that no service was started after the pause was cut
        // short.
        EXPECT_EQ(count_of(logs->text(), "Starting supervised service process..."), 1u) << logs->text();
        EXPECT_EQ(count_of(logs->text(), "watchdog received shutdown signal"), 1u) << logs->text();
    }
}

TEST(ShutdownSignalTest, SetBeforeWaitIsSeenAndReleaseEndsTheWait) {
    auto rt = *runtime::Runtime::create(1, 1);
    {
        auto [s, w] = ShutdownSignal::create();
        // Nothing is ready before any request has been made.
        EXPECT_FALSE(w.ready());
        s.set();
        // A set made before the wait started is still seen, and wait returns at once.
        rt->block_on(w.wait());
        EXPECT_TRUE(w.value());
        // The wait consumes the request, so the waiter is not ready again until a new set.
        EXPECT_FALSE(w.ready());
        s.set();  // a second request is seen again and changes nothing else
        EXPECT_TRUE(w.ready());
    }
    {
        auto [s, w] = ShutdownSignal::create();
        // Releasing the setter from another thread ends the wait with a false value, which tells
        // it apart from a real stop request.
        std::thread t([s = std::move(s)]() mutable { s.release(); });
        rt->block_on(w.wait());
        t.join();
        EXPECT_FALSE(w.value());
    }
    {
        auto [s, w] = ShutdownSignal::create();
        { auto gone = std::move(w); }
        s.set();  // nobody waits: nothing happens
    }
}

}  // namespace
}  // namespace nimbrel::watchdog
