// The built program, run as a console process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "support.hpp"

extern char** environ;

namespace nimbrel::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the built watchdog with this process's environment minus ProgramData and the NIMBREL_
// variables (NIMBREL_TEST_SCRATCH is kept), plus extra_env, and sends stdout and stderr to output.
pid_t spawn_watchdog(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                     const fs::path& output) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string_view kv(*e);
        // Inherited settings could change which service runs or where data goes, so only the
        // scratch location passes through.
        if ((kv.starts_with("NIMBREL_") && !kv.starts_with("NIMBREL_TEST_SCRATCH=")) || kv.starts_with("ProgramData="))
            continue;
        env_strings.emplace_back(kv);
    }
    for (const auto& e : extra_env) env_strings.push_back(e);
    std::vector<char*> envp, argv;
    // envp and argv point into env_strings and all, which stay alive until posix_spawn has
    // returned.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = NIMBREL_WATCHDOG_EXE;
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr becomes a copy of the new stdout, so both streams go to the same file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

bool catches(pid_t pid, int sig) {
    // SigCgt in /proc is a hex mask of the signals that have handlers, where bit sig-1 stands for
    // signal sig; SIGINT is 2, so its bit is 0x2.
    const std::string status = watchdog_test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto pos = status.find("SigCgt:");
    if (pos == std::string::npos) return false;
    // The offset 7 skips the "SigCgt:" label before the hex digits.
    return (std::stoull(status.substr(pos + 7), nullptr, 16) & (1ull << (sig - 1))) != 0;
}
bool catches_sigint(pid_t pid) { return catches(pid, SIGINT); }

// The exit code; -1 (after killing it) when it has not ended within `bound`.
int wait_exit(pid_t pid, std::chrono::milliseconds bound = 10s) {
    int status = 0;
    // Polls every 5ms, so the default 10s bound allows 2000 tries; a death by signal maps to 128
    // plus the signal number.
    for (int i = 0; i < bound / 5ms; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

TEST(Program, ConsoleModeSupervisesLogsToTheFileAndStopsOnCtrlC) {
    const fs::path dir = watchdog_test::scratch_dir("program");
    const fs::path data = dir / "Nimbrel";
    fs::create_directories(data);
    const fs::path log = dir / "watchdog.log";
    const fs::path marker = dir / "started";
    // The fake service leaves a marker once started, then exec makes sleep replace the shell.
    const fs::path service = watchdog_test::fake_service(dir, "touch '" + marker.string() + "'; exec sleep 30");
    const pid_t pid = spawn_watchdog({},
                                     {"ProgramData=" + dir.string(), "NIMBREL_SERVICE_PATH=" + service.string(),
                                      "NIMBREL_WATCHDOG_LOG_PATH=" + log.string()},
                                     dir / "out.txt");
    // Ctrl-C only once the service runs and the watchdog has taken SIGINT over.
    for (int i = 0; i < 2000 && !(fs::exists(marker) && catches_sigint(pid)); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(catches_sigint(pid));
    ::kill(pid, SIGINT);
    // Ctrl-C is a normal stop, with exit code 0.
    EXPECT_EQ(wait_exit(pid), 0);
    const std::string text = watchdog_test::read_file(log);
    EXPECT_NE(text.find("INFO nimbrel_watchdog: Nimbrel watchdog supervising " + service.string()), std::string::npos)
        << text;
    EXPECT_NE(text.find("watchdog received shutdown signal"), std::string::npos) << text;
    // Everything went to the log file, so nothing reached stdout or stderr.
    EXPECT_EQ(watchdog_test::read_file(dir / "out.txt"), "");
    const std::string status = watchdog_test::read_file(data / "status.json");
    // Only the shape is checked: the protected value depends on timing, the time ends with the UTC
    // offset, and with no extension file detection is false.
    EXPECT_TRUE(status.starts_with("{\"protected\":")) << status;
    EXPECT_TRUE(status.ends_with("+00:00\",\"extension_detected\":false}")) << status;
}

// SIGTERM (the service manager's stop) stops the watchdog as Ctrl-C does:
// the service goes first. A FIFO where the extension's status file belongs
// holds up neither the status writer nor the stop.
TEST(Program, SigtermStopsTheServiceFirstEvenWithAFifoInTheDataDirectory) {
    const fs::path dir = watchdog_test::scratch_dir("program-sigterm");
    const fs::path data = dir / "Nimbrel";
    fs::create_directories(data);
    // A FIFO where the extension file belongs: a plain open for reading would block until some
    // writer opened it.
    ASSERT_EQ(::mkfifo((data / "extension-status.json").c_str(), 0600), 0);
    const fs::path pid_file = dir / "service.pid";
    // echo $$ writes the shell's pid, which exec passes on to sleep, so the file names the running
    // service.
    const fs::path service = watchdog_test::fake_service(dir, "echo $$ > '" + pid_file.string() + "'; exec sleep 30");
    const pid_t pid = spawn_watchdog({}, {"ProgramData=" + dir.string(), "NIMBREL_SERVICE_PATH=" + service.string()},
                                     dir / "out.txt");
    // Waits up to about ten seconds for the pid line, the SIGTERM handler and a first status file.
    for (int i = 0; i < 2000 && !(watchdog_test::read_file(pid_file).ends_with("\n") && catches(pid, SIGTERM) &&
                                  fs::exists(data / "status.json"));
         ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(catches(pid, SIGTERM));
    ASSERT_TRUE(fs::exists(data / "status.json")) << "the status writer is stuck";
    const pid_t service_pid = std::stoi(watchdog_test::read_file(pid_file));
    // Signal 0 only checks that the service process exists.
    ASSERT_EQ(::kill(service_pid, 0), 0);

    ::kill(pid, SIGTERM);
    // The 2s bound means the stop must not get stuck on the FIFO.
    EXPECT_EQ(wait_exit(pid, 2s), 0) << watchdog_test::read_file(dir / "out.txt");
    // Terminated and reaped by the watchdog, not left behind with its ports.
    EXPECT_NE(::kill(service_pid, 0), 0);
    // The FIFO is left in place, not replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(data / "extension-status.json"));
}

TEST(Program, InstallWritesTheSystemdUnitAndUninstallRemovesIt) {
    const fs::path dir = watchdog_test::scratch_dir("program-install");
    const fs::path units = dir / "units";
    fs::create_directories(units);
    // Units go to the scratch directory named by NIMBREL_SYSTEMD_UNIT_DIR.
    const std::vector<std::string> env{"ProgramData=" + dir.string(), "NIMBREL_SYSTEMD_UNIT_DIR=" + units.string()};
    const fs::path unit = units / "NimbrelWatchdog.service";

    EXPECT_EQ(wait_exit(spawn_watchdog({"install"}, env, dir / "out.txt")), 0)
        << watchdog_test::read_file(dir / "out.txt");
    const std::string said = watchdog_test::read_file(dir / "out.txt");
    EXPECT_NE(said.find("Installed systemd unit '" + unit.string() + "'"), std::string::npos) << said;
    EXPECT_NE(said.find("enable the unit by hand"), std::string::npos) << said;
    const std::string text = watchdog_test::read_file(unit);
    // ExecStart holds the program's canonical path in quotes, on a line of its own.
    EXPECT_NE(text.find("\nExecStart=\"" + fs::canonical(NIMBREL_WATCHDOG_EXE).string() + "\"\n"), std::string::npos)
        << text;

    // Installed already: the error, exit code 1, the unit untouched.
    EXPECT_EQ(wait_exit(spawn_watchdog({"install"}, env, dir / "again.txt")), 1);
    EXPECT_TRUE(watchdog_test::read_file(dir / "again.txt").starts_with("Error: cannot write the systemd unit"))
        << watchdog_test::read_file(dir / "again.txt");
    // The failed second install leaves the unit exactly as it was.
    EXPECT_EQ(watchdog_test::read_file(unit), text);

    EXPECT_EQ(wait_exit(spawn_watchdog({"uninstall"}, env, dir / "removed.txt")), 0);
    // Uninstall prints one line naming the removed unit and deletes the file.
    EXPECT_EQ(watchdog_test::read_file(dir / "removed.txt"), "Removed systemd unit '" + unit.string() + "'.\n");
    EXPECT_FALSE(fs::exists(unit));
}

}  // namespace
}  // namespace nimbrel::watchdog
