/*
 * Runs GoogleTest checks of the platform layer: exit-status text, spawning, waiting for and ending
 * child processes, the systemd unit text and manager, notification datagrams and the interrupt
 * wait. Child programs are small /bin/sh scripts that script() writes into a scratch directory
 * taken from NIMBREL_TEST_SCRATCH, with a /tmp fallback. Process tests drive asynchronous waits
 * through a runtime's block_on. The systemd manager tests replace systemctl with a script that
 * records each call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nimbrel/platform/console.hpp"
#include "nimbrel/platform/process.hpp"
#include "nimbrel/platform/service.hpp"
#include "nimbrel/platform/service_notify.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes a shell script that its owner may read, write and execute; a second call with the same
// name overwrites the first.
fs::path script(const std::string& name, const std::string& body) {
    const char* base = std::getenv("NIMBREL_TEST_SCRATCH");
    const fs::path dir = fs::path(base ? base : "/tmp/nimbrel-platform-tests") / "scripts";
    fs::create_directories(dir);
    fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

class ProcessTest : public ::testing::Test {
protected:
    // Each test gets a fresh runtime whose block_on runs the asynchronous waits.
    std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::create(2, 1);
};

// Codes up to 0x7fffffff print in decimal and larger ones in hex; with no code, the signal number
// is shown.
TEST(ExitStatusText, DecimalOrCrashHex) {
    EXPECT_EQ(describe_exit_status({0u, 0}), "exit code: 0");
    EXPECT_EQ(describe_exit_status({3u, 0}), "exit code: 3");
    EXPECT_EQ(describe_exit_status({0x7fffffffu, 0}), "exit code: 2147483647");
    EXPECT_EQ(describe_exit_status({0xc0000005u, 0}), "exit code: 0xc0000005");
    EXPECT_EQ(describe_exit_status({std::nullopt, 9}), "signal: 9");
}

TEST_F(ProcessTest, ExitCodeIsReported) {
    auto child = ChildProcess::spawn(script("exit7", "exit 7").string());
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_GT(child->pid(), 0);
    auto status = rt->block_on(child->wait());
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, (ExitStatus{7u, 0}));
    // Known once, asked again.
    EXPECT_EQ(*rt->block_on(child->wait()), (ExitStatus{7u, 0}));
}

// The error message is the system's own text. A missing file and an empty path both give ENOENT,
// and a file without execute permission gives EACCES.
TEST_F(ProcessTest, StartFailuresCarryTheSystemText) {
    auto missing = ChildProcess::spawn("/nonexistent/nimbrel-service.exe");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    EXPECT_EQ(ChildProcess::spawn("").error().message(), "No such file or directory");
    const fs::path not_exec = script("plain", "exit 0");
    fs::permissions(not_exec, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ChildProcess::spawn(not_exec.string()).error().message(), "Permission denied");
}

// The script execs sleep, so the child is sleep itself. After terminate, the status carries
// SIGKILL and no exit code.
TEST_F(ProcessTest, TerminateEndsARunningChild) {
    auto child = ChildProcess::spawn(script("sleeper", "exec sleep 30").string());
    ASSERT_TRUE(child);
    EXPECT_FALSE(*child->try_wait());
    ASSERT_TRUE(child->terminate());
    auto status = rt->block_on(child->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{std::nullopt, SIGKILL}));
}

// The 20 ms timer wins the race (index 1). Dropping the ready wait must leave the child running
// and still reapable.
TEST_F(ProcessTest, WaitReadyCanBeAbandonedInARace) {
    using namespace asio::experimental::awaitable_operators;
    auto child = ChildProcess::spawn(script("sleeper2", "exec sleep 30").string());
    ASSERT_TRUE(child);
    auto which = rt->block_on([&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        auto r = co_await (child->wait_ready() || t.async_wait(asio::use_awaitable));
        co_return r.index();
    }());
    EXPECT_EQ(which, 1u);
    EXPECT_FALSE(*child->try_wait());
    EXPECT_TRUE(child->terminate());
    EXPECT_TRUE(rt->block_on(child->wait()));
}

// The variable is set in this process before the spawn, and the script writes what it sees to a
// file.
TEST_F(ProcessTest, ChildInheritsTheEnvironment) {
    const fs::path out =
        fs::path(std::getenv("NIMBREL_TEST_SCRATCH") ? std::getenv("NIMBREL_TEST_SCRATCH") : "/tmp") / "env-out";
    ::setenv("NIMBREL_PLATFORM_TEST_VAR", "inherited", 1);
    auto child = ChildProcess::spawn(
        script("env", "printf %s \"$NIMBREL_PLATFORM_TEST_VAR\" > '" + out.string() + "'").string());
    ASSERT_TRUE(child);
    ASSERT_TRUE(rt->block_on(child->wait()));
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "inherited");
}

// Only the file name is checked, so the test binary's directory does not matter.
TEST(OwnExecutable, ResolvesToThisTestBinary) {
    auto p = current_executable_path();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->filename(), "nimbrel_platform_tests");
}

// Two descriptors without close-on-exec are placed at 60 and 70. The child shell lists its own
// descriptors above 2 from /proc, and neither number may appear.
TEST_F(ProcessTest, ChildGetsOnlyTheStandardHandles) {
    // A descriptor without close-on-exec, as one inherited from our own parent would be.
    // Numbers the shell does not use itself (it opens a few low ones, and 10 and up for its script).
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // F_DUPFD returns the lowest free descriptor at or above the given number, and the copy does
    // not carry close-on-exec.
    const int read_end = ::fcntl(fds[0], F_DUPFD, 60);
    const int write_end = ::fcntl(fds[1], F_DUPFD, 70);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_GE(read_end, 60);
    ASSERT_GE(write_end, 70);
    const fs::path out =
        fs::path(std::getenv("NIMBREL_TEST_SCRATCH") ? std::getenv("NIMBREL_TEST_SCRATCH") : "/tmp") / "fds-out";
    // The shell's own descriptors, read before it opens anything else.
    auto child = ChildProcess::spawn(
        script("fds", "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && echo \"$n\"; done > '" +
                          out.string() + "'; exit 0")
            .string());
    ASSERT_TRUE(child);
    ASSERT_TRUE(rt->block_on(child->wait()));
    std::ifstream in(out);
    std::vector<int> listed;
    // Reads numbers until end-of-file or the first non-number.
    for (int fd = 0; in >> fd;) listed.push_back(fd);
    for (int fd : {read_end, write_end}) EXPECT_EQ(std::count(listed.begin(), listed.end(), fd), 0) << fd << " leaked";
    ::close(read_end);
    ::close(write_end);
}

// The path with a space stays one word inside quotes. In the second unit, %n becomes %%n, $HOME
// becomes $$HOME, the quote gets a backslash and the backslash is doubled.
TEST(Systemd, UnitCarriesTheSettingsAndEscapesTheCommand) {
    auto unit = systemd_unit_text(
        {"NimbrelWatchdog", "Nimbrel Watchdog", "Supervises.", "/opt/nimbrel 1/bin/nimbrel-watchdog"});
    ASSERT_TRUE(unit) << unit.error().message();
    for (const char* line :
         {"\nType=notify\n", "\nExecStart=\"/opt/nimbrel 1/bin/nimbrel-watchdog\"\n", "\nRestart=no\n",
          "\nKillMode=mixed\n", "\nDescription=Nimbrel Watchdog\n", "\nWantedBy=multi-user.target\n"})
        EXPECT_NE(unit->find(line), std::string::npos) << line << "\n" << *unit;
    // Specifiers, variables, quotes and backslashes stay literal.
    auto odd = systemd_unit_text({"S", "S", "d", "/opt/a%n$HOME\"\\b"});
    ASSERT_TRUE(odd);
    EXPECT_NE(odd->find("ExecStart=\"/opt/a%%n$$HOME\\\"\\\\b\"\n"), std::string::npos) << *odd;

    // Each of these must be refused: a relative executable, a newline in the executable, and a
    // newline in the display name.
    const ServiceDefinition refused[] = {
        {"S", "S", "d", "relative/nimbrel-watchdog"},
        {"S", "S", "d", "/opt/x\nExecStartPre=/bin/evil"},
        {"S", "S\n[Service]", "d", "/opt/x"},
    };
    for (const auto& def : refused) EXPECT_FALSE(systemd_unit_text(def)) << def.executable;
}

class SystemdManagerTest : public ::testing::Test {
protected:
    // Each test gets its own unit directory named after it. The directory is emptied first so
    // units left by an earlier run do not trip the exclusive create.
    void SetUp() override {
        const char* base = std::getenv("NIMBREL_TEST_SCRATCH");
        dir = fs::path(base ? base : "/tmp/nimbrel-platform-tests") / "units" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

TEST_F(SystemdManagerTest, WithoutSystemdTheUnitIsWrittenAndMustBeEnabledByHand) {
    // manage is false, so install must succeed without ever running the nonexistent systemctl
    // path.
    auto m = systemd_service_manager({dir, false, "/nonexistent/systemctl"});
    // A real executable, so that systemd-analyze can check the command.
    const std::string exe = current_executable_path()->string();
    auto done = m->install({"NimbrelWatchdog", "Nimbrel Watchdog", "Supervises.", exe});
    ASSERT_TRUE(done) << done.error().report();
    const fs::path unit = dir / "NimbrelWatchdog.service";
    EXPECT_NE(done->find(unit.string()), std::string::npos) << *done;
    EXPECT_NE(done->find("enable the unit by hand: systemctl enable NimbrelWatchdog.service"), std::string::npos)
        << *done;
    // The written file is exactly the generated text, with mode 0644.
    EXPECT_EQ(read(unit), *systemd_unit_text({"NimbrelWatchdog", "Nimbrel Watchdog", "Supervises.", exe}));
    EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // The unit is verified only where systemd-analyze is installed.
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
        const std::string cmd =
            "systemd-analyze verify '" + unit.string() + "' > '" + (dir / "verify.txt").string() + "' 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << read(dir / "verify.txt");
    }

    // A second install leaves the first unit alone.
    auto again = m->install({"NimbrelWatchdog", "Other", "d", "/bin/true"});
    // The exclusive create fails with EEXIST, and the first unit's description is still in the
    // file.
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().report().find("File exists"), std::string::npos) << again.error().report();
    EXPECT_NE(read(unit).find("Description=Nimbrel Watchdog\n"), std::string::npos);

    auto removed = m->uninstall("NimbrelWatchdog");
    ASSERT_TRUE(removed) << removed.error().report();
    EXPECT_EQ(*removed, "Removed systemd unit '" + unit.string() + "'.");
    EXPECT_FALSE(fs::exists(unit));
    // Removing again fails because unlink finds no file.
    auto missing = m->uninstall("NimbrelWatchdog");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().report().find("No such file or directory"), std::string::npos);
    // run_dispatcher always fails on this manager.
    EXPECT_FALSE(m->run_dispatcher("NimbrelWatchdog", [](ServiceSession&, const std::vector<std::string>&) {}));
}

TEST_F(SystemdManagerTest, UnderSystemdTheUnitIsEnabledAndDisabled) {
    const fs::path calls = dir / "calls.txt";
    // The fake systemctl appends its arguments, one call per line. Its name includes the test
    // directory, so different tests do not share it.
    const fs::path fake = script("systemctl-" + dir.filename().string(), "echo \"$*\" >> '" + calls.string() + "'");
    auto m = systemd_service_manager({dir, true, fake.string()});
    auto done = m->install({"NimbrelWatchdog", "Nimbrel Watchdog", "d", "/opt/nimbrel/nimbrel-watchdog"});
    ASSERT_TRUE(done) << done.error().report();
    EXPECT_NE(done->find("(enabled at boot). Start it with: systemctl start NimbrelWatchdog.service"),
              std::string::npos)
        << *done;
    ASSERT_TRUE(m->uninstall("NimbrelWatchdog"));
    // Install runs daemon-reload then enable; uninstall runs a non-blocking stop, disable and a
    // final daemon-reload.
    EXPECT_EQ(read(calls),
              "daemon-reload\nenable NimbrelWatchdog.service\nstop --no-block NimbrelWatchdog.service\n"
              "disable NimbrelWatchdog.service\ndaemon-reload\n");

    // A failing enable is reported (the unit file stays, as nothing is rolled back).
    auto failing = systemd_service_manager({dir, true, script("systemctl-false", "exit 3").string()});
    // The first systemctl call, daemon-reload, already exits with 3, so install fails after the
    // unit file has been written.
    auto r = failing->install({"Other", "Other", "d", "/opt/x"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().report().find("failed with exit code 3"), std::string::npos) << r.error().report();
    EXPECT_TRUE(fs::exists(dir / "Other.service"));
}

// No socket name means success without sending; a relative name is refused.
TEST(ServiceNotify, DatagramsReachTheNamedSocket) {
    EXPECT_TRUE(notify_service_manager(std::nullopt, "READY=1"));
    EXPECT_TRUE(notify_service_manager(std::string(), "READY=1"));
    EXPECT_FALSE(notify_service_manager(std::string("relative/socket"), "READY=1"));

    const char* base = std::getenv("NIMBREL_TEST_SCRATCH");
    const fs::path path = fs::path(base ? base : "/tmp/nimbrel-platform-tests") / "notify.sock";
    fs::create_directories(path.parent_path());
    // The process id keeps the abstract names of concurrent test runs apart.
    const std::string abstract_name = "@nimbrel-test-" + std::to_string(::getpid());
    // The same check runs for a path socket and an abstract one. The path is unlinked first
    // because bind fails on an existing file.
    for (const std::string& name : {path.string(), abstract_name}) {
        ::unlink(path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        // Binds with the same address layout that notify_service_manager builds, a leading NUL for
        // an abstract name.
        if (name.front() == '@') addr.sun_path[0] = '\0';
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
                  0);
        ASSERT_TRUE(notify_service_manager(name, "READY=1"));
        ASSERT_TRUE(notify_service_manager(name, "STOPPING=1"));
        char buf[64];
        for (const char* expected : {"READY=1", "STOPPING=1"}) {
            // With MSG_DONTWAIT, both datagrams must already be queued, in order, when the notify
            // calls return.
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            ASSERT_GT(n, 0) << name;
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), expected) << name;
        }
        ::close(fd);
    }
    ::unlink(path.c_str());
    // Nobody listening: reported, not thrown.
    EXPECT_FALSE(notify_service_manager(path.string(), "READY=1"));
}

// Ctrl-C and the service manager's SIGTERM both end the wait, and neither
// ends the process while it waits.
TEST(CtrlC, InterruptAndTerminateCompleteTheWait) {
    // Each signal gets a fresh runtime and its own wait.
    for (const int sig : {SIGINT, SIGTERM}) {
        auto rt = *runtime::Runtime::create(1, 1);
        auto fut = asio::co_spawn(rt->executor(), wait_for_interrupt(), asio::use_future);
        // Raise only once the handler is in place, else the signal ends the test.
        bool installed = false;
        // Checks every 1 ms, up to 2000 times, whether the signal's handler is no longer the
        // default.
        for (int i = 0; i < 2000 && !installed; ++i) {
            struct sigaction sa {};
            ::sigaction(sig, nullptr, &sa);
            installed = sa.sa_handler != SIG_DFL;
            if (!installed) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(installed) << sig;
        ::kill(::getpid(), sig);
        // The wait must end within 10 s and report success.
        ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << sig;
        EXPECT_TRUE(fut.get()) << sig;
    }
}

}  // namespace
}  // namespace nimbrel::platform
