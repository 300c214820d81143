#pragma once
// The console's Ctrl-C notification (SIGINT here).
#include <boost/asio/awaitable.hpp>

#include "nimbrel/base/error.hpp"

namespace nimbrel::platform {

// Completes when Ctrl-C is pressed; fails at once when the notification
// cannot be installed. While it waits, Ctrl-C no longer ends the process.
boost::asio::awaitable<Status> wait_for_interrupt();

}  // namespace nimbrel::platform
