#include "nimbrel/updater/notify.hpp"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::updater {

namespace asio = boost::asio;

// A wake-up only: one ring is buffered, further rings are dropped, and the
// waiter checks the permit again after every ring.
struct Notify::Doorbell {
    explicit Doorbell(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Notify::Notify() = default;
Notify::~Notify() = default;

void Notify::notify() {
    std::lock_guard lock(mutex_);
    permit_ = true;
    for (Doorbell* bell : waiting_) bell->channel.try_send(boost::system::error_code{});
}

bool Notify::ready() const {
    std::lock_guard lock(mutex_);
    return permit_;
}

bool Notify::try_take() {
    std::lock_guard lock(mutex_);
    const bool had = permit_;
    permit_ = false;
    return had;
}

asio::awaitable<void> Notify::wait_ready() {
    // Keeps a shared-owned Notify alive while this wait exists, whatever
    // order the runtime tears its tasks down in.
    const std::shared_ptr<Notify> keep = weak_from_this().lock();
    Doorbell bell(co_await asio::this_coro::executor);
    struct Registration {
        Notify& n;
        Doorbell* bell;
        Registration(Notify& n_, Doorbell* b) : n(n_), bell(b) {
            std::lock_guard lock(n.mutex_);
            n.waiting_.push_back(bell);
        }
        ~Registration() {
            std::lock_guard lock(n.mutex_);
            n.waiting_.erase(std::find(n.waiting_.begin(), n.waiting_.end(), bell));
        }
    } registration(*this, &bell);
    while (!ready()) co_await bell.channel.async_receive(asio::use_awaitable);
}

}  // namespace nimbrel::updater
