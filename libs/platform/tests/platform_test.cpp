#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nimbrel/platform/console.hpp"
#include "nimbrel/platform/process.hpp"
#include "nimbrel/platform/service.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path script(const std::string& name, const std::string& body) {
    const char* base = std::getenv("NIMBREL_TEST_SCRATCH");
    const fs::path dir = fs::path(base ? base : "/tmp/nimbrel-platform-tests") / "scripts";
    fs::create_directories(dir);
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

class ProcessTest : public ::testing::Test {
protected:
    std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::create(2, 1);
};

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

TEST_F(ProcessTest, StartFailuresCarryTheSystemText) {
    auto missing = ChildProcess::spawn("/nonexistent/nimbrel-service.exe");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    EXPECT_EQ(ChildProcess::spawn("").error().message(), "No such file or directory");
    const fs::path not_exec = script("plain", "exit 0");
    fs::permissions(not_exec, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ChildProcess::spawn(not_exec.string()).error().message(), "Permission denied");
}

TEST_F(ProcessTest, TerminateEndsARunningChild) {
    auto child = ChildProcess::spawn(script("sleeper", "exec sleep 30").string());
    ASSERT_TRUE(child);
    EXPECT_FALSE(*child->try_wait());
    ASSERT_TRUE(child->terminate());
    auto status = rt->block_on(child->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{std::nullopt, SIGKILL}));
}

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
    child->terminate();
    EXPECT_TRUE(rt->block_on(child->wait()));
}

TEST_F(ProcessTest, ChildInheritsTheEnvironment) {
    const fs::path out = fs::path(std::getenv("NIMBREL_TEST_SCRATCH") ? std::getenv("NIMBREL_TEST_SCRATCH") : "/tmp") / "env-out";
    ::setenv("NIMBREL_PLATFORM_TEST_VAR", "inherited", 1);
    auto child = ChildProcess::spawn(script("env", "printf %s \"$NIMBREL_PLATFORM_TEST_VAR\" > '" + out.string() + "'").string());
    ASSERT_TRUE(child);
    ASSERT_TRUE(rt->block_on(child->wait()));
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "inherited");
}

TEST(OwnExecutable, ResolvesToThisTestBinary) {
    auto p = current_executable_path();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->filename(), "nimbrel_platform_tests");
}

TEST(ServiceManagerHere, ExplainsWhatIsUnavailable) {
    auto m = system_service_manager();
    auto i = m->install({"NimbrelWatchdog", "Nimbrel Watchdog", "d", "/x"});
    ASSERT_FALSE(i);
    EXPECT_NE(i.error().message().find("'NimbrelWatchdog' is not available on this platform"), std::string::npos);
    EXPECT_FALSE(m->uninstall("NimbrelWatchdog"));
    bool ran = false;
    EXPECT_FALSE(m->run_dispatcher("NimbrelWatchdog", [&](ServiceSession&, std::vector<std::string>) { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(CtrlC, InterruptCompletesTheWait) {
    auto rt = *runtime::Runtime::create(1, 1);
    auto fut = asio::co_spawn(rt->executor(), wait_for_interrupt(), asio::use_future);
    // Raise only once the handler is in place, else the signal ends the test.
    bool installed = false;
    for (int i = 0; i < 2000 && !installed; ++i) {
        struct sigaction sa {};
        ::sigaction(SIGINT, nullptr, &sa);
        installed = sa.sa_handler != SIG_DFL;
        if (!installed) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(installed);
    ::kill(::getpid(), SIGINT);
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fut.get());
}

}  // namespace
}  // namespace nimbrel::platform
