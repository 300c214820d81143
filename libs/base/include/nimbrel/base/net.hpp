#pragma once
// Numeric socket addresses: "a.b.c.d:port" or "[v6]:port", never host names.
#include <cstdint>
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

// Fails with "invalid socket address syntax" on anything else.
Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace nimbrel
