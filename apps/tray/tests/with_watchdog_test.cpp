// The built tray beside a running watchdog: the tray shows what the
// watchdog's status writer publishes, as it changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

extern char** environ;

namespace nimbrel::tray {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Starts `exe` with the test's environment minus the product's variables,
// plus `extra`; standard output and error go to `output`; with `stdin_fd`,
// standard input comes from it.
pid_t start(const std::string& exe, const std::vector<std::string>& extra, const fs::path& output, int stdin_fd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view kv(*e);
        if (kv.starts_with("NIMBREL_") || kv.starts_with("ProgramData=") || kv.starts_with("XDG_") ||
            kv.starts_with("HOME=") || kv.starts_with("NOTIFY_SOCKET="))
            continue;
        env.emplace_back(kv);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp, argv{const_cast<char*>(exe.c_str()), nullptr};
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The exit code; -1 (after killing it) when it has not ended within 10 s.
int wait_exit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// Whether the process has taken the signal over (else it would just die of it).
bool catches(pid_t pid, int sig) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    const auto pos = status.find("SigCgt:");
    return pos != std::string::npos && (std::stoull(status.substr(pos + 7), nullptr, 16) & (1ull << (sig - 1))) != 0;
}

bool wait_for_text(const fs::path& file, const std::string& text) {
    // The tray reads the status every 2 s; 15 s is a generous bound.
    for (int i = 0; i < 3000; ++i) {
        if (slurp(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(TrayWithWatchdog, ShowsTheLiveStatusTheWatchdogWrites) {
    const fs::path dir = scratch_dir("with-watchdog");
    fs::create_directories(dir / "Nimbrel");
    const fs::path service = dir / "fake-service";
    put(service, "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(service, fs::perms::owner_all);
    const std::vector<std::string> common{"ProgramData=" + dir.string(), "HOME=" + dir.string(),
                                          "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                          "XDG_STATE_HOME=" + (dir / "state").string(), "NO_COLOR=1"};

    // First the tray alone: nothing has written a status yet.
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::vector<std::string> tray_env = common;
    tray_env.push_back("NIMBREL_LOG=info");
    const pid_t tray = start(NIMBREL_TRAY_EXE, tray_env, dir / "tray.txt", in[0]);
    ::close(in[0]);
    EXPECT_TRUE(wait_for_text(dir / "tray.txt", "tray: Nimbrel Agent - Status unknown")) << slurp(dir / "tray.txt");

    std::vector<std::string> watchdog_env = common;
    watchdog_env.push_back("NIMBREL_SERVICE_PATH=" + service.string());
    const pid_t watchdog = start(NIMBREL_WATCHDOG_EXE, watchdog_env, dir / "watchdog.txt");
    EXPECT_TRUE(wait_for_text(dir / "tray.txt", "tray: Nimbrel Agent - Protected")) << slurp(dir / "tray.txt");

    ASSERT_EQ(::write(in[1], "Exit\n", 5), 5);
    ::close(in[1]);
    EXPECT_EQ(wait_exit(tray), 0) << slurp(dir / "tray.txt");
    EXPECT_NE(slurp(dir / "tray.txt").find("tray icon removed"), std::string::npos);
    for (int i = 0; i < 2000 && !catches(watchdog, SIGTERM); ++i) std::this_thread::sleep_for(5ms);
    ::kill(watchdog, SIGTERM);
    EXPECT_EQ(wait_exit(watchdog), 0) << slurp(dir / "watchdog.txt");
}

}  // namespace
}  // namespace nimbrel::tray
