/*
 * A one-shot stop signal shared by one setter and one waiter, both made by create over the same
 * state. set raises a version number and rings the bell while holding the mutex. The waiter counts
 * as ready when the version differs from the one it last consumed, or when the setter is gone.
 * wait_ready only waits, so a caller may abandon it without losing a set; consume records the
 * version, and wait does both. Each side marks itself gone when it ends, and a set made after the
 * waiter is gone changes nothing.
 */
#include "nimbrel/watchdog/shutdown.hpp"

#include <atomic>
#include <mutex>

#include "nimbrel/updater/notify.hpp"

namespace nimbrel::watchdog {

namespace detail {
struct ShutdownState {
    std::mutex mutex;
    bool value = false;
    bool setter_alive = true;
    bool waiter_alive = true;
    // Counts sets; the waiter compares it with its last consumed version, so a set landing between
    // two checks is still seen.
    std::atomic<std::uint64_t> version{0};
    // Wakes the waiter; the state above is what it checks.
    updater::Notify bell;
};
}  // namespace detail

ShutdownSetter& ShutdownSetter::operator=(ShutdownSetter&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
    }
    return *this;
}

ShutdownSetter::~ShutdownSetter() { release(); }

void ShutdownSetter::set() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        // No waiter is left, so nothing is recorded and value stays as it was.
        if (!state_->waiter_alive) return;
        state_->value = true;
        state_->version.fetch_add(1);
    }
    // The bell is rung after unlocking; the waiter rechecks the state under the mutex, so a ring
    // only prompts a check.
    state_->bell.notify();
}

void ShutdownSetter::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        // A gone setter also makes the waiter ready, so a waiter whose setter is destroyed without
        // set does not wait forever.
        state_->setter_alive = false;
    }
    state_->bell.notify();
    state_.reset();
}

ShutdownWaiter::ShutdownWaiter(std::shared_ptr<detail::ShutdownState> s) : state_(std::move(s)) {}

ShutdownWaiter::~ShutdownWaiter() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiter_alive = false;
}

bool ShutdownWaiter::ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->version.load() != seen_ || !state_->setter_alive;
}

bool ShutdownWaiter::value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

void ShutdownWaiter::consume() { seen_ = state_->version.load(); }

boost::asio::awaitable<void> ShutdownWaiter::wait_ready() {
    // The state stays alive for as long as this wait, even when the runtime
    // destroys it after the waiter itself.
    const std::shared_ptr<detail::ShutdownState> state = state_;
    const auto is_ready = [&] {
        std::lock_guard lock(state->mutex);
        return state->version.load() != seen_ || !state->setter_alive;
    };
    while (!is_ready()) {
        co_await state->bell.wait_ready();
        // Clears the ring just received so the next pass waits anew; readiness comes from the
        // state, not from the bell.
        state->bell.try_take();
    }
}

boost::asio::awaitable<void> ShutdownWaiter::wait() {
    co_await wait_ready();
    consume();
}

std::pair<ShutdownSetter, ShutdownWaiter> ShutdownSignal::create() {
    auto s = std::make_shared<detail::ShutdownState>();
    return {ShutdownSetter(s), ShutdownWaiter(s)};
}

}  // namespace nimbrel::watchdog
