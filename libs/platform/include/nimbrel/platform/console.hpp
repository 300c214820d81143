#pragma once
// The console's Ctrl-C notification: SIGINT here, and SIGTERM, the stop
// request of the service manager and of `kill`.
#include <boost/asio/awaitable.hpp>

#include "nimbrel/base/error.hpp"

namespace nimbrel::platform {

// Completes when Ctrl-C is pressed or SIGTERM arrives; fails at once when
// the notification cannot be installed. While it waits, neither ends the
// process.
boost::asio::awaitable<Status> wait_for_interrupt();

}  // namespace nimbrel::platform
