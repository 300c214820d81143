#include "nimbrel/service/assembly.hpp"

#include "nimbrel/runtime/listener.hpp"

namespace nimbrel::service {

boost::asio::awaitable<Status> assemble_and_run(EnvSnapshot) {
    std::vector<runtime::ListenerOp> listeners;
    co_return co_await runtime::serve_listeners(std::move(listeners));
}

}  // namespace nimbrel::service
