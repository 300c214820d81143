#pragma once
// The start-up assembly: every shared object and listener, then their joint run.
#include <boost/asio/awaitable.hpp>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/error.hpp"

namespace nimbrel::service {

boost::asio::awaitable<Status> assemble_and_run(EnvSnapshot env);

}  // namespace nimbrel::service
