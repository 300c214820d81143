#pragma once
// HTTP/1.1 messages inside an intercepted tunnel, read and written by our own
// lenient reader and writer: the start line stays opaque text, header lines
// split at their first colon, and every body becomes one buffer that the
// writer frames with a Content-Length of its own.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/connect_proxy/stream.hpp"

namespace nimbrel::connect_proxy {

inline constexpr std::size_t kBodyLimit = 26'214'400;
// The error of a request whose Transfer-Encoding does not end in a single "chunked".
inline constexpr std::string_view kBadTransferEncoding = "request Transfer-Encoding does not end in a single chunked";

struct HttpMessage {
    std::string start_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // An answer that has no body by its status or its request (HEAD, 1xx,
    // 204, 304): written with its own length headers, or none for 1xx and 204.
    bool bodiless = false;
    // The body ran to the end of the stream (no length of its own).
    bool to_eof = false;

    // The value of the first header named `name` (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

bool is_transfer_encoding(std::string_view name);

struct ReadOptions {
    std::size_t limit = kBodyLimit;
    // Responses: without a length the body runs to the end of the stream.
    bool read_to_eof = false;
    // Responses to HEAD carry no body whatever their headers declare.
    bool head_request = false;
    // Requests: where "100 Continue" goes when the client expects it.
    ByteStream* interim_writer = nullptr;
    // Bounds on what a peer can make us hold before the body.
    std::size_t max_line_bytes = 64 * 1024;
    std::size_t max_header_bytes = 256 * 1024;
    std::size_t max_header_lines = 1000;
};

// One message, or nothing when the stream ended before its first byte.
// Bodies past the limit are refused ("... exceeds the N-byte limit"), so a
// request's unread remainder is never taken for the next request and an
// answer is never silently cut short. Responses with a 1xx, 204 or 304
// status (and answers to HEAD) have no body.
asio::awaitable<Result<std::optional<HttpMessage>>> read_message(BufferedReader& reader, ReadOptions options);
inline asio::awaitable<Result<std::optional<HttpMessage>>> read_message(BufferedReader& reader, std::size_t limit,
                                                                        bool read_to_eof) {
    ReadOptions o;
    o.limit = limit;
    o.read_to_eof = read_to_eof;
    return read_message(reader, o);
}

asio::awaitable<Result<std::string>> read_chunked_body(BufferedReader& reader, ReadOptions options);

// The status code of a status line ("HTTP/1.1 200 OK" gives 200).
std::optional<int> status_code(std::string_view start_line);

// Start line, every header but Content-Length and Transfer-Encoding, then
// one Content-Length, the blank line and the body, in one write. Bodiless
// answers keep their own headers. Header text is read with every control
// byte but HTAB turned into a space, so nothing a peer sends can start a
// header line of its own on the far side.
std::string serialize_message(const HttpMessage& message);
asio::awaitable<Status> write_message(ByteStream& writer, const HttpMessage& message);

}  // namespace nimbrel::connect_proxy
