#pragma once
// The CONNECT proxy listener that browsers reach through the system proxy
// setting. Every well-formed CONNECT is answered "200 Connection
// Established"; then the host decides: the domains of enabled applications
// marked for interception are intercepted (intercept.hpp), everything else is
// tunnelled byte for byte, directly or through the upstream proxy.
//
//   ConnectProxyServer::run → accept → handle_connect → intercept_tunnel
//                                                     ↘ dial_upstream + blind tunnel
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/net.hpp"
#include "nimbrel/connect_proxy/intercept.hpp"
#include "nimbrel/connect_proxy/root_ca.hpp"
#include "nimbrel/connect_proxy/upstream.hpp"
#include "nimbrel/runtime/listener.hpp"

namespace nimbrel::inspector {
class Inspector;
}

namespace nimbrel::connect_proxy {

inline constexpr std::string_view kUpstreamProxyFileName = "upstream-proxy.txt";

// Construction options; the defaults are what the service runs with.
struct ConnectProxyOptions {
    // Exact CONNECT host → address dialled instead (no resolving, no upstream proxy).
    std::optional<HostOverrides> host_overrides;
    // DER roots that replace the built-in trust anchors when verifying real servers.
    std::optional<std::vector<crypto::Bytes>> upstream_roots;
    // That client configuration made ahead (upstream_tls_context over
    // upstream_roots) by a caller with threads to spare; built here when empty.
    std::shared_ptr<asio::ssl::context> upstream_tls;
    Resolver resolver;  // empty: the system resolver
    ConnectProxyTimeouts timeouts;
    std::size_t body_limit = kBodyLimit;
    std::string upstream_proxy_file;  // empty: upstream-proxy.txt in the data directory
};

struct ConnectTarget {
    std::string host;  // as received; IPv6 brackets kept
    std::uint16_t port = 0;
    bool operator==(const ConnectTarget&) const = default;
};

// The CONNECT request line: method (ASCII case-insensitive), target
// "host:port" split at the last ':', further words ignored.
Result<ConnectTarget> parse_connect_line(std::string_view line);

// Unicode white space trimmed and Unicode lower-cased on both sides; equal,
// or the host ends with "." followed by the entry.
bool host_matches(std::string_view host, const std::vector<std::string>& entries);
// The built-in interception list is empty.
bool is_builtin_intercept_host(std::string_view host);

class ConnectProxyServer {
public:
    // Never fails; a TLS client configuration that cannot be built is logged
    // and every intercepted request then fails.
    ConnectProxyServer(SocketAddress bind_addr, RootCa ca, std::shared_ptr<const inspector::Inspector> inspector,
                       ConnectProxyOptions options = {});

    // Binds, logs "Nimbrel CONNECT proxy listening on {addr}" and accepts;
    // returns only with an error.
    asio::awaitable<Status> run() const;
    // Accepts on an already bound acceptor (tests bind port 0 themselves).
    asio::awaitable<Status> serve(tcp::acceptor& acceptor) const;
    // run() as one of the service's listeners.
    runtime::ListenerOp listener() const;

    const SocketAddress& bind_addr() const;
    const std::string& upstream_proxy_file() const;

    struct Shared;

private:
    std::shared_ptr<const Shared> shared_;
};

}  // namespace nimbrel::connect_proxy
