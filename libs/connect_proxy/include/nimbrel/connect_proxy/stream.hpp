#pragma once
// Byte streams of the CONNECT proxy: plain TCP and TLS connections with a
// time limit on every operation, and the buffered reader that the CONNECT
// head and the relayed HTTP/1.1 messages are read through.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::connect_proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kReadBufferBytes = 8192;

// The system's text for an I/O error ("Connection refused (os error 111)").
std::string io_error_text(const boost::system::error_code& ec);

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Bytes read into `buf`; 0 means the stream has ended.
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) = 0;
    // Writes every byte or fails.
    virtual asio::awaitable<Status> write_all(std::string_view bytes) = 0;
};

// A socket that hands out `prefix` before reading from the network: bytes a
// peer sent ahead (behind the CONNECT head, or behind an upstream proxy's
// reply) are not lost when a TLS layer takes over the connection.
class PrefixedSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    PrefixedSocket(tcp::socket socket, std::string prefix) : socket_(std::move(socket)), prefix_(std::move(prefix)) {}

    executor_type get_executor() { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
    tcp::socket& socket() { return socket_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                if (prefix_.empty()) {
                    socket_.async_read_some(b, std::move(handler));
                    return;
                }
                std::size_t n = asio::buffer_copy(b, asio::buffer(prefix_));
                prefix_.erase(0, n);
                auto ex = asio::get_associated_executor(handler, socket_.get_executor());
                asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    tcp::socket socket_;
    std::string prefix_;
};

// Every read, write and handshake is bounded by the per-operation time-out
// and, when set, by an absolute deadline. When either passes, the socket is
// closed and the operation fails with "... timed out". One operation at a
// time per stream.
struct TimeLimit {
    Duration per_operation{};           // zero: no limit
    std::optional<TimePoint> deadline;  // for the whole of a phase
};

class TcpStream final : public ByteStream {
public:
    explicit TcpStream(tcp::socket socket, TimeLimit limit = {});
    ~TcpStream() override;
    TcpStream(TcpStream&&) noexcept;
    TcpStream& operator=(TcpStream&&) noexcept;

    void set_limit(TimeLimit limit);
    // Opens the socket for the endpoint's protocol and connects it.
    asio::awaitable<Status> connect(const tcp::endpoint& endpoint);
    asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override;
    asio::awaitable<Status> write_all(std::string_view bytes) override;
    // Hands the socket on (for the blind tunnel); the stream is empty afterwards.
    tcp::socket release();
    void close();

    struct State;

private:
    std::shared_ptr<State> s_;
};

class TlsStream final : public ByteStream {
public:
    // `ctx` must outlive the stream.
    TlsStream(PrefixedSocket socket, asio::ssl::context& ctx, TimeLimit limit = {});
    ~TlsStream() override;
    TlsStream(TlsStream&&) noexcept;

    void set_limit(TimeLimit limit);
    SSL* native_handle();
    asio::awaitable<Status> handshake(asio::ssl::stream_base::handshake_type type);
    // A peer that closes without close_notify ends the stream like a clean close:
    // servers that end close-delimited answers that way are common.
    asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override;
    asio::awaitable<Status> write_all(std::string_view bytes) override;
    void close();
    // While the connection is idle: anything the peer sends (its close, most
    // of all) closes it at once, so a kept connection the server ended does
    // not linger half-closed. `unwatch` ends the watch before the next use;
    // `peer_gone` tells whether it fired.
    void watch_idle();
    void unwatch();
    bool peer_gone() const;
    // The TCP half-close alone, without TLS close_notify (as servers that
    // simply stop do).
    void shutdown_send();

    struct State;

private:
    std::shared_ptr<State> s_;
};

// Reads through a fixed buffer. Lines must be valid UTF-8 and are bounded.
class BufferedReader {
public:
    explicit BufferedReader(ByteStream& stream, std::size_t capacity = kReadBufferBytes);

    // The bytes up to and including the next line feed (or up to the end of
    // the stream); the empty text when the stream ended before any byte.
    // Fails with "line exceeds the N-byte limit" past `max_bytes`, and with
    // "stream did not contain valid UTF-8" on invalid bytes.
    asio::awaitable<Result<std::string>> read_line(std::size_t max_bytes);
    // Appends exactly `n` bytes; the end of the stream first is "early eof".
    asio::awaitable<Status> read_exact(std::size_t n, std::string& out);
    // Appends until the end of the stream; fails with `over_limit` when more
    // than `max` bytes come.
    asio::awaitable<Status> read_to_end(std::size_t max, std::string& out, const std::string& over_limit);
    // The bytes read ahead and not yet consumed; they are removed.
    std::string take_buffered();
    std::size_t buffered() const { return end_ - begin_; }
    // Bytes taken from the stream so far.
    std::uint64_t total_read() const { return total_; }

private:
    asio::awaitable<Result<std::size_t>> fill();
    ByteStream& stream_;
    std::vector<char> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace nimbrel::connect_proxy
