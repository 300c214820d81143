#pragma once
// HTTP messages as the servers and the client hand them around: headers in
// arrival order with repeats kept, whole bodies as bytes, streamed bodies as
// a pull-based byte stream. No Beast or libcurl type appears here.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::http {

namespace asio = boost::asio;

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// First value of `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// Every value of `name`, in order.
std::vector<std::string_view> header_values(const Headers& headers, std::string_view name);
// True when every byte is a horizontal tab or in 0x20..0x7E (a "visible ASCII" value).
bool is_visible_ascii(std::string_view value);

// A body that arrives piece by piece. `next` yields the next non-empty
// chunk, nothing at the clean end, or an error when the stream broke.
// Destroying the stream abandons whatever produces it (an upstream transfer
// is cancelled). Used by one task, one call at a time.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual asio::awaitable<Result<std::optional<std::string>>> next() = 0;
};

struct Request {
    std::string method;
    std::string target;     // the request-target exactly as received
    unsigned version = 11;  // 10 or 11
    Headers headers;
    std::string body;
    // Set when the body could not be read whole (over the limit, malformed
    // framing, connection lost); `body` is then incomplete and the
    // connection is closed after the reply.
    std::optional<std::string> body_error;
    // The client's IP address as text (no brackets; an IPv4-mapped IPv6
    // address stays in its IPv6 form); empty when it could not be read.
    std::string peer_ip;

    // The target's path without the query ("/" when empty).
    std::string path() const;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, the body is streamed from here instead of `body` (chunked on
    // HTTP/1.1). A stream error closes the connection without the final
    // chunk, so the client can tell the answer is incomplete.
    std::unique_ptr<ByteStream> stream;
    // Close the connection after this response.
    bool close = false;

    static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
    static Response json(unsigned status, std::string body);  // application/json
};

// A URL fit for a log line: user information and query values masked.
std::string loggable_url(std::string_view url);

}  // namespace nimbrel::http
