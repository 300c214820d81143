#pragma once
// Every connection the CONNECT proxy opens towards a target: directly, or
// through the user's previous proxy named in upstream-proxy.txt (which the
// tray writes), with a CONNECT request of our own.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/net.hpp"
#include "nimbrel/connect_proxy/stream.hpp"

namespace nimbrel::connect_proxy {

// Host names to addresses; called only for names, never for IP literals.
// The default runs the system resolver on the blocking pool; tests hand in
// one that refuses everything outside loopback.
using Resolver =
    std::function<asio::awaitable<Result<std::vector<tcp::endpoint>>>(std::string host, std::uint16_t port)>;
Resolver system_resolver();

// Exact host text (case-sensitive) to the address to connect to instead.
using HostOverrides = std::map<std::string, SocketAddress, std::less<>>;

struct DialOptions {
    Resolver resolver;               // empty: system_resolver()
    Duration connect_timeout{};      // each connect attempt; zero: the system's
    Duration proxy_reply_timeout{};  // the upstream proxy's whole CONNECT reply
    // This proxy's own listener: an upstream proxy setting that leads back to
    // it is ignored, since every tunnel would open another one to itself.
    std::optional<tcp::endpoint> own_listener;
};

// A connected socket; `pending` holds bytes of the target that arrived
// together with the upstream proxy's reply and belong in front of the stream.
struct UpstreamConnection {
    tcp::socket socket;
    std::string pending;
};

// "host:port" of the upstream proxy: a DNS name or IPv4 address, or an IPv6
// address in brackets, then a decimal port from 1 to 65535.
struct ProxyAddress {
    std::string host;  // without brackets
    std::uint16_t port = 0;
};
Result<ProxyAddress> parse_proxy_address(std::string_view text);

// The trimmed content of upstream-proxy.txt, or nothing when the file is
// missing, unreadable, not a regular file, larger than 4 KiB, not UTF-8, or
// only white space. Blocking: callers use the blocking pool.
std::optional<std::string> read_upstream_proxy(const std::string& path);

// "failed to reach the upstream proxy {proxy}: {cause}"
Error upstream_proxy_error(std::string_view proxy, std::string_view cause);

// Letters, digits, '-' and '_' in dot-separated labels of 1 to 63, at most
// 253 in all, one trailing dot allowed.
bool is_dns_name(std::string_view host);

// `host` without one trailing dot ("chat.example." names "chat.example").
std::string_view without_trailing_dot(std::string_view host);

// The target host with IPv6 brackets removed when it is an IP literal.
std::optional<asio::ip::address> ip_literal(std::string_view host);

asio::awaitable<Result<UpstreamConnection>> dial_upstream(std::string host, std::uint16_t port,
                                                          const std::optional<HostOverrides>& host_overrides,
                                                          std::string upstream_proxy_file, const DialOptions& options);

}  // namespace nimbrel::connect_proxy
