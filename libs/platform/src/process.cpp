/*
 * Starts a child with posix_spawn and follows it through a pidfd, or by polling where there is
 * none. wait_ready only watches for the exit, try_wait reaps the child and keeps its status in
 * exited_, and wait combines the two. Once exited_ is set, try_wait returns the kept status and
 * terminate does nothing, so no later waitpid or kill reaches an id the system may have reused.
 */
#include "nimbrel/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace nimbrel::platform {

namespace asio = boost::asio;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Returns -1 with ENOSYS where the headers know no pidfd_open, and -1 when the call itself fails;
// spawn then keeps -1, and wait_ready falls back to polling.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// WEXITSTATUS holds only the low 8 bits, so a code from here is 0 to 255; a process ended by a
// signal keeps no code.
ExitStatus from_wait_status(int status) {
    if (WIFEXITED(status)) return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(status)), 0};
    return ExitStatus{std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace

// For example, code 3 gives "exit code: 3", code 0xC0000005 has bit 31 set and gives "exit code:
// 0xc0000005", and a process killed by signal 9 gives "signal: 9".
std::string describe_exit_status(const ExitStatus& s) {
    if (!s.code) return fmt::format("signal: {}", s.signal);
    if (*s.code & 0x8000'0000u) return fmt::format("exit code: {:#x}", *s.code);
    return fmt::format("exit code: {}", *s.code);
}

Result<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error(ec.message()).context("cannot determine the watchdog's own executable path"));
    return p;
}

Result<ChildProcess> ChildProcess::spawn(const std::string& program) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with the default handling of the signals the
    // watchdog takes over, and nothing blocked.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Only the standard handles pass to the child: whatever else this
    // process holds (inherited from its own parent, or opened without
    // close-on-exec by a library) stays here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Closes every descriptor from 3 upward in the child only.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    // An empty program is reported as ENOENT without a spawn. posix_spawn returns its error number
    // instead of setting errno, so that number is turned into text below.
    const int rc = program.empty() ? ENOENT : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(errno_text(rc));
    // Until the child is reaped its id stays its own, so the pidfd opened after the spawn names
    // this child.
    const int fd = open_pidfd(pid);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return ChildProcess(pid, fd);
}

// The source is left with pid and pidfd -1, so its destructor closes nothing and reaps nothing.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)), exited_(o.exited_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        this->~ChildProcess();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        exited_ = o.exited_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
    // Reap a child that has already ended; a running one is left alone.
    if (pid_ > 0 && !exited_) {
        int status = 0;
        ::waitpid(pid_, &status, WNOHANG);
    }
}

// EINTR retries the call. A result of 0 means still running. The status is kept because a second
// waitpid on a reaped child would fail.
Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (exited_) return exited_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(errno_text(errno));
    if (r == 0) return std::optional<ExitStatus>{};
    exited_ = from_wait_status(status);
    return exited_;
}

asio::awaitable<Status> ChildProcess::wait_ready() {
    if (exited_) co_return Status{};
    const auto ex = co_await asio::this_coro::executor;
    if (pidfd_ >= 0) {
        // The duplicate belongs to the stream_descriptor, which closes it when the wait ends or is
        // cancelled, while pidfd_ stays open for later waits. A pidfd becomes readable when its
        // process exits.
        const int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) co_return fail(errno_text(errno));
        asio::posix::stream_descriptor sd(ex, fd);
        co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        co_return Status{};
    }
    // Kernels without pidfds: look every 50 ms.
    asio::steady_timer timer(ex);
    for (;;) {
        // Zeroed so that si_pid stays 0 when WNOHANG finds the child still running. WNOWAIT leaves
        // an exited child reapable for try_wait.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            co_return fail(errno_text(errno));
        }
        if (info.si_pid == pid_) co_return Status{};
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
    // Loops back to waiting should try_wait still find no exit after the wait completed.
    for (;;) {
        if (auto ready = co_await wait_ready(); !ready) co_return std::unexpected(ready.error());
        auto s = try_wait();
        if (!s) co_return std::unexpected(s.error());
        if (*s) co_return **s;
    }
}

// SIGKILL cannot be caught. The child is not reaped here, so its id stays its own until try_wait
// or wait.
Status ChildProcess::terminate() {
    if (exited_) return {};
    if (::kill(pid_, SIGKILL) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace nimbrel::platform
