#include "nimbrel/platform/console.hpp"

#include <signal.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::platform {

namespace asio = boost::asio;

asio::awaitable<Status> wait_for_interrupt() {
    asio::signal_set signals(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) co_return fail(ec.message());
    // The service manager and `kill` ask with SIGTERM; left to its default,
    // it would end the watchdog and leave the supervised service running.
    signals.add(SIGTERM, ec);
    if (ec) co_return fail(ec.message());
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    co_return Status{};
}

}  // namespace nimbrel::platform
