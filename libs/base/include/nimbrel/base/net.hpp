#pragma once
// Numeric socket addresses: "a.b.c.d:port" or "[v6]:port", never host names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"

namespace nimbrel {

struct SocketAddress {
    std::string ip;  // textual address without brackets
    std::uint16_t port = 0;
    bool v6 = false;

    // "127.0.0.1:8844" or "[::1]:8844".
    std::string to_string() const;
    bool operator==(const SocketAddress&) const = default;
};

struct PortRules {
    // Port 0 means "any port" to a listener; it is no address to connect to.
    bool allow_zero = true;
    // A CONNECT request line's target may write its port with a leading '+'.
    bool allow_plus = false;
};

// The one reading of a port number everywhere a port is written as text: one
// or more ASCII decimal digits (leading zeros of any length allowed) worth at
// most 65535. No sign (unless `allow_plus`), no spaces, no other digits.
std::optional<std::uint16_t> parse_port(std::string_view text, PortRules rules = {});

// Fails with "invalid socket address syntax" on anything else.
Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace nimbrel
