#pragma once
// ShutdownSignal: a one-shot stop notification with one setter and one
// waiter. A set that happens while nobody waits is seen by the next wait;
// releasing the setter also ends the wait. Set and wait are thread-safe (the
// service control handler sets it from the dispatcher's thread).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

namespace nimbrel::watchdog {

namespace detail {
struct ShutdownState;
}

class ShutdownSetter {
public:
    explicit ShutdownSetter(std::shared_ptr<detail::ShutdownState> s) : state_(std::move(s)) {}
    ShutdownSetter(ShutdownSetter&&) noexcept = default;
    ShutdownSetter& operator=(ShutdownSetter&&) noexcept;
    ~ShutdownSetter();

    void set();
    // Gives up the setter side; the waiter's wait completes.
    void release();

private:
    std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownWaiter {
public:
    explicit ShutdownWaiter(std::shared_ptr<detail::ShutdownState> s);
    ShutdownWaiter(ShutdownWaiter&&) noexcept = default;
    ShutdownWaiter& operator=(ShutdownWaiter&&) noexcept = default;
    ~ShutdownWaiter();

    // A set not yet seen, or the setter released.
    bool ready() const;
    // Marks the current state as seen.
    void consume();
    // Completes once ready(); cancellable, consumes nothing.
    boost::asio::awaitable<void> wait_ready();
    // wait_ready() then consume().
    boost::asio::awaitable<void> wait();
    bool value() const;

private:
    std::shared_ptr<detail::ShutdownState> state_;
    std::uint64_t seen_ = 0;
};

struct ShutdownSignal {
    static std::pair<ShutdownSetter, ShutdownWaiter> create();
};

}  // namespace nimbrel::watchdog
