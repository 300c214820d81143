#include "nimbrel/updater/notify.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace nimbrel::updater {

namespace asio = boost::asio;

// A doorbell only: a ring may be lost (the channel holds one), which is
// harmless because the waiter checks the permit again after every ring.
struct Notify::Doorbell {
    explicit Doorbell(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::channel<void(boost::system::error_code)> channel;
};

Notify::Notify() = default;
Notify::~Notify() = default;

void Notify::notify() {
    std::lock_guard lock(mutex_);
    permit_ = true;
    if (doorbell_) doorbell_->channel.try_send(boost::system::error_code{});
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
    Doorbell* bell = nullptr;
    {
        const auto ex = co_await asio::this_coro::executor;
        std::lock_guard lock(mutex_);
        if (!doorbell_) doorbell_ = std::make_unique<Doorbell>(ex);
        bell = doorbell_.get();
    }
    for (;;) {
        if (ready()) co_return;
        co_await bell->channel.async_receive(asio::use_awaitable);
    }
}

}  // namespace nimbrel::updater
