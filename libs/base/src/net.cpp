/*
 * Turns "ip:port" text into a SocketAddress holding a numeric address, a port and an IPv6 flag,
 * and prints it back in the same form. IPv6 must be bracketed. The host then round-trips through
 * inet_pton and inet_ntop, so "[0:0:0:0:0:0:0:1]:1" is stored as "::1". Every failure gives one
 * message.
 */
#include "nimbrel/base/net.hpp"

#include <arpa/inet.h>

namespace nimbrel {

std::string SocketAddress::to_string() const {
    return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

// Only ASCII digits count. The bound is checked after each digit, so a long run fails before
// unsigned can wrap, and leading zeros keep v at 0.
std::optional<std::uint16_t> parse_port(std::string_view text, PortRules rules) {
    if (rules.allow_plus && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    if (v == 0 && !rules.allow_zero) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress a;
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail("invalid socket address syntax");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        a.v6 = true;
    } else {
        // The last colon splits, so "::1:8844" leaves host "::1", which IPv4 parsing refuses.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail("invalid socket address syntax");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto p = parse_port(port);
    if (!p) return fail("invalid socket address syntax");
    a.port = *p;
    std::string h(host);
    unsigned char buf[16];
    if (inet_pton(a.v6 ? AF_INET6 : AF_INET, h.c_str(), buf) != 1) return fail("invalid socket address syntax");
    char canon[INET6_ADDRSTRLEN];
    inet_ntop(a.v6 ? AF_INET6 : AF_INET, buf, canon, sizeof canon);
    a.ip = canon;
    return a;
}

}  // namespace nimbrel
