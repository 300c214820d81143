#pragma once
// Child processes as the watchdog uses them: start a program without
// arguments with the parent's environment, working directory and standard
// handles (and no other descriptor); wait for its exit without blocking a thread (a pidfd in the
// reactor); terminate it. Releasing the handle never terminates the child.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "nimbrel/base/error.hpp"

namespace nimbrel::platform {

struct ExitStatus {
    // A Windows-style 32-bit exit code; a process ended by a signal has none.
    std::optional<std::uint32_t> code;
    int signal = 0;
    bool operator==(const ExitStatus&) const = default;
};

// "exit code: 3"; a code with bit 31 set (a crash code) in hex, "exit code: 0xc0000005";
// "signal: 9" for a process ended by a signal.
std::string describe_exit_status(const ExitStatus& status);

// The running program's own executable.
Result<std::filesystem::path> current_executable_path();

class ChildProcess {
public:
    // The error text is the operating system's ("No such file or directory").
    static Result<ChildProcess> spawn(const std::string& program);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    int pid() const { return pid_; }

    // Completes once the child has exited, without reaping it; cancellable,
    // so it can be raced against other waits.
    boost::asio::awaitable<Status> wait_ready();
    // Non-blocking: the exit status once the child has exited (it is reaped then).
    Result<std::optional<ExitStatus>> try_wait();
    // wait_ready then try_wait.
    boost::asio::awaitable<Result<ExitStatus>> wait();
    // Ends the child at once (the stand-in of TerminateProcess). The process
    // stays reapable, so its id cannot be reused before wait().
    Status terminate();

private:
    ChildProcess(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    int pid_ = -1;
    int pidfd_ = -1;
    std::optional<ExitStatus> exited_;
};

}  // namespace nimbrel::platform
