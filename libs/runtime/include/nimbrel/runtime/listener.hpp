#pragma once
// Listeners and their joint run.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/net.hpp"

namespace nimbrel::runtime {

namespace asio = boost::asio;

// One listener's whole life: open (load TLS if any, bind, log the listening
// line, in the order its owner specifies), then accept until an error.
// Success means it ended on its own (or was cancelled).
using ListenerOp = std::function<asio::awaitable<Status>()>;

// Runs every listener at once. Ends with the first error, after cancelling
// the others and waiting for them to close their sockets; ends with success
// when all end with success (a listener that succeeds simply drops out).
asio::awaitable<Status> serve_listeners(std::vector<ListenerOp> listeners);

// "failed to load TLS cert/key from {cert}/{key}: {error}", no causes.
Error tls_load_error(const std::string& cert_path, const std::string& key_path, const std::string& error_text);

// The text of a system error as the programs show it: "<strerror> (os error N)".
std::string os_error_text(int errno_value);

// Opens, binds and listens on `addr` (SO_REUSEADDR, as servers usually do).
// The error is the system error's text.
Result<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const SocketAddress& addr);

// Accepts until the acceptor fails. Each accepted socket goes to `on_accept`,
// which should spawn its own task. Transient failures (out of descriptors,
// aborted handshakes) are logged under `target` and retried after a short
// pause; cancellation ends the loop with success; any other error is returned.
asio::awaitable<Status> accept_loop(asio::ip::tcp::acceptor& acceptor, std::string target,
                                    std::function<void(asio::ip::tcp::socket)> on_accept);

}  // namespace nimbrel::runtime
