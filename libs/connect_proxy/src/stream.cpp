/*
 * Wraps plain TCP and TLS sockets as streams in which every read, write, connect or handshake arms
 * a timer. The timer closes the socket when the per-operation limit or the absolute deadline
 * passes, and the operation then reports a timeout. Each stream's state lives in a shared_ptr, so
 * timer and watch callbacks hold only weak references and do nothing once the state is gone.
 * BufferedReader sits over a ByteStream and serves lines, exact lengths and reads to end of stream
 * from one fixed buffer while counting total bytes. take_buffered hands over leftover bytes when
 * another layer takes the raw socket.
 */
#include "nimbrel/connect_proxy/stream.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "nimbrel/base/text.hpp"
#include "nimbrel/runtime/listener.hpp"

namespace nimbrel::connect_proxy {

using boost::system::error_code;
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// fired is checked before the error code, so an operation the timer aborted reports this text
// instead of the closed socket's error.
const char* const kTimedOut = "connection timed out";
// Growth of a body being read: from one TLS record's worth up to 1 MiB a read.
constexpr std::size_t kMinReadStep = 16 * 1024;
constexpr std::size_t kMaxReadStep = 1024 * 1024;

// The timer closes the socket when the operation outlives its limit. The
// sequence number keeps a timer that expired just as its operation ended
// from closing the socket under the next one.
template <class S>
void arm(const std::shared_ptr<S>& s) {
    // The effective deadline is the earlier of the absolute deadline and now plus per_operation:
    // with the deadline 5 s away and per_operation 10 s, the timer fires in 5 s. With neither set,
    // no timer is armed.
    std::optional<TimePoint> at = s->limit.deadline;
    if (s->limit.per_operation.count() > 0) {
        auto t = std::chrono::steady_clock::now() + s->limit.per_operation;
        if (!at || t < *at) at = t;
    }
    if (!at) return;
    const std::uint64_t seq = ++s->seq;
    s->armed = true;
    s->timer.expires_at(*at);
    s->timer.async_wait([w = std::weak_ptr<S>(s), seq](const error_code& ec) {
        // An error code means disarm or a later expires_at cancelled this wait.
        if (ec) return;
        auto st = w.lock();
        // A handler already queued when disarm ran sees armed false or a newer seq and leaves the
        // socket alone.
        if (!st || !st->armed || st->seq != seq) return;
        st->fired = true;
        error_code ignored;
        // Closing the lowest layer makes the pending operation complete with an error, and the
        // caller then sees fired.
        st->lowest().close(ignored);
    });
}

template <class S>
void disarm(S& s) {
    if (!s.armed) return;
    s.armed = false;
    s.timer.cancel();
}
}  // namespace

// Operating-system error codes go through os_error_text so their text matches errno-based
// messages; other categories, such as SSL errors, use their own message.
std::string io_error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category())
        return runtime::os_error_text(ec.value());
    return ec.message();
}

// ---- TCP ----

struct TcpStream::State {
    State(tcp::socket s, TimeLimit l) : socket(std::move(s)), timer(socket.get_executor()), limit(l) {}
    tcp::socket::lowest_layer_type& lowest() { return socket; }
    tcp::socket socket;
    asio::steady_timer timer;
    TimeLimit limit;
    std::uint64_t seq = 0;
    bool armed = false;
    bool fired = false;
};

TcpStream::TcpStream(tcp::socket socket, TimeLimit limit) : s_(std::make_shared<State>(std::move(socket), limit)) {}
// A moved-from stream has a null s_, hence the check.
TcpStream::~TcpStream() {
    if (s_) disarm(*s_);
}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
// Disarms the old state's timer before dropping it, so that timer cannot close the old socket
// later.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        if (s_) disarm(*s_);
        s_ = std::move(other.s_);
    }
    return *this;
}

// Takes effect at the next arm; an operation already running keeps its timer.
void TcpStream::set_limit(TimeLimit limit) { s_->limit = limit; }

asio::awaitable<Status> TcpStream::connect(const tcp::endpoint& endpoint) {
    auto s = s_;
    error_code ec;
    // Closes an open socket first so the stream can be reconnected; async_connect opens it again.
    if (s->socket.is_open()) s->socket.close(ec);
    arm(s);
    auto [cec] = co_await s->socket.async_connect(endpoint, kTuple);
    disarm(*s);
    if (s->fired) co_return fail(kTimedOut);
    if (cec) co_return fail(io_error_text(cec));
    co_return Status{};
}

asio::awaitable<Result<std::size_t>> TcpStream::read_some(std::span<char> buf) {
    auto s = s_;
    arm(s);
    auto [ec, n] = co_await s->socket.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    disarm(*s);
    if (s->fired) co_return fail(kTimedOut);
    // End of stream becomes a read of 0 bytes, which BufferedReader treats as the end.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(io_error_text(ec));
    co_return n;
}

asio::awaitable<Status> TcpStream::write_all(std::string_view bytes) {
    auto s = s_;
    arm(s);
    auto [ec, n] = co_await asio::async_write(s->socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    disarm(*s);
    if (s->fired) co_return fail(kTimedOut);
    if (ec) co_return fail(io_error_text(ec));
    if (n != bytes.size()) co_return fail("failed to write whole buffer");
    co_return Status{};
}

// The timer is disarmed first so it cannot close the socket after it has been handed over.
tcp::socket TcpStream::release() {
    disarm(*s_);
    return std::move(s_->socket);
}

void TcpStream::close() {
    disarm(*s_);
    error_code ignored;
    s_->socket.close(ignored);
}

// ---- TLS ----

struct TlsStream::State {
    State(PrefixedSocket s, asio::ssl::context& ctx, TimeLimit l)
        : stream(std::move(s), ctx), timer(stream.get_executor()), limit(l) {}
    tcp::socket::lowest_layer_type& lowest() { return stream.lowest_layer(); }
    asio::ssl::stream<PrefixedSocket> stream;
    asio::steady_timer timer;
    TimeLimit limit;
    std::uint64_t seq = 0;
    bool armed = false;
    bool fired = false;
    // watching is true while watch_idle's wait is pending; gone records that the peer was seen to
    // act on an idle connection and the socket was closed.
    bool watching = false;
    bool gone = false;
};

TlsStream::TlsStream(PrefixedSocket socket, asio::ssl::context& ctx, TimeLimit limit)
    : s_(std::make_shared<State>(std::move(socket), ctx, limit)) {}
TlsStream::~TlsStream() {
    if (s_) disarm(*s_);
}
TlsStream::TlsStream(TlsStream&&) noexcept = default;

void TlsStream::set_limit(TimeLimit limit) { s_->limit = limit; }
SSL* TlsStream::native_handle() { return s_->stream.native_handle(); }

asio::awaitable<Status> TlsStream::handshake(asio::ssl::stream_base::handshake_type type) {
    auto s = s_;
    arm(s);
    auto [ec] = co_await s->stream.async_handshake(type, kTuple);
    disarm(*s);
    if (s->fired) co_return fail(std::string("TLS handshake: ") + kTimedOut);
    if (ec) co_return fail(io_error_text(ec));
    co_return Status{};
}

asio::awaitable<Result<std::size_t>> TlsStream::read_some(std::span<char> buf) {
    auto s = s_;
    arm(s);
    auto [ec, n] = co_await s->stream.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    disarm(*s);
    if (s->fired) co_return fail(kTimedOut);
    // stream_truncated, a TCP close without TLS close_notify, also counts as end of stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
    if (ec) co_return fail(io_error_text(ec));
    co_return n;
}

asio::awaitable<Status> TlsStream::write_all(std::string_view bytes) {
    auto s = s_;
    arm(s);
    auto [ec, n] = co_await asio::async_write(s->stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
    disarm(*s);
    if (s->fired) co_return fail(kTimedOut);
    if (ec) co_return fail(io_error_text(ec));
    if (n != bytes.size()) co_return fail("failed to write whole buffer");
    co_return Status{};
}

void TlsStream::close() {
    disarm(*s_);
    error_code ignored;
    s_->stream.lowest_layer().close(ignored);
}

// While no read is issued, waits for readability; any readable event, whether data, end of stream
// or reset, marks the peer gone and closes the socket. A cancelled wait only clears watching.
void TlsStream::watch_idle() {
    if (s_->watching || s_->gone || !s_->stream.lowest_layer().is_open()) return;
    s_->watching = true;
    s_->stream.lowest_layer().async_wait(tcp::socket::wait_read, [w = std::weak_ptr<State>(s_)](const error_code& ec) {
        auto st = w.lock();
        if (!st) return;
        st->watching = false;
        if (ec) return;
        st->gone = true;
        error_code ignored;
        st->stream.lowest_layer().close(ignored);
    });
}

void TlsStream::unwatch() {
    if (!s_->watching) return;
    // Only the watch is pending on an idle connection.
    error_code ignored;
    s_->stream.lowest_layer().cancel(ignored);
}

bool TlsStream::peer_gone() const { return s_->gone; }

// Half-closes TCP beneath TLS without sending close_notify.
void TlsStream::shutdown_send() {
    error_code ignored;
    s_->stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

// ---- buffered reads ----

BufferedReader::BufferedReader(ByteStream& stream, std::size_t capacity) : stream_(stream), buf_(capacity) {}

// Called only when the buffer is empty; it resets both offsets, and on error they stay at zero.
asio::awaitable<Result<std::size_t>> BufferedReader::fill() {
    begin_ = end_ = 0;
    auto n = co_await stream_.read_some(std::span<char>(buf_.data(), buf_.size()));
    if (n) {
        end_ = *n;
        total_ += *n;
    }
    co_return n;
}

// Returns the line with its '\n'. At end of stream it returns a partial line without one, possibly
// empty. The limit counts the newline: with 8192, 8191 bytes plus '\n' pass and 8192 plus '\n'
// fail.
asio::awaitable<Result<std::string>> BufferedReader::read_line(std::size_t max_bytes) {
    std::string line;
    for (;;) {
        if (begin_ == end_) {
            auto n = co_await fill();
            if (!n) co_return std::unexpected(std::move(n.error()));
            if (*n == 0) break;
        }
        const char* start = buf_.data() + begin_;
        const std::size_t avail = end_ - begin_;
        const void* nl = std::memchr(start, '\n', avail);
        // Takes up to and including the newline, or all buffered bytes when there is none.
        const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
        if (line.size() + take > max_bytes) co_return fail(fmt::format("line exceeds the {}-byte limit", max_bytes));
        line.append(start, take);
        begin_ += take;
        if (nl) break;
    }
    // Checked only on the whole line, so a UTF-8 sequence split across two fills is not rejected.
    if (!is_valid_utf8(line)) co_return fail("stream did not contain valid UTF-8");
    co_return line;
}

asio::awaitable<Status> BufferedReader::read_exact(std::size_t n, std::string& out) {
    // Buffered bytes are used first.
    const std::size_t from_buf = std::min(n, end_ - begin_);
    out.append(buf_.data() + begin_, from_buf);
    begin_ += from_buf;
    std::size_t left = n - from_buf;
    if (left == 0) co_return Status{};
    // Large bodies go straight into the output instead of through the buffer,
    // but the output grows only as bytes arrive: a declared length the peer
    // never sends must not cost its size in memory.
    const std::size_t start = out.size();
    while (left > 0) {
        const std::size_t got = out.size() - start;
        // The step grows with the bytes received: for n 100000 with 100 buffered and full reads,
        // steps are 16384, 16384, 32768, then the 34364 left.
        const std::size_t step = std::min(left, std::clamp(got, kMinReadStep, kMaxReadStep));
        const std::size_t at = out.size();
        out.resize(at + step);
        auto r = co_await stream_.read_some(std::span<char>(out.data() + at, step));
        if (!r) {
            // Drops the bytes read directly, but keeps those already taken from the buffer.
            out.resize(start);
            co_return std::unexpected(std::move(r.error()));
        }
        if (*r == 0) {
            out.resize(start);
            co_return fail("early eof");
        }
        out.resize(at + *r);
        total_ += *r;
        left -= *r;
    }
    co_return Status{};
}

// Appends until end of stream, at most max bytes in all; beyond that it fails with over_limit and
// out keeps what was appended. With max 10, 6 buffered bytes and a read of 5, it fails since 11
// exceeds 10.
asio::awaitable<Status> BufferedReader::read_to_end(std::size_t max, std::string& out, const std::string& over_limit) {
    const std::size_t start = out.size();
    auto take = [&](const char* p, std::size_t n) -> bool {
        if (out.size() - start + n > max) return false;
        out.append(p, n);
        return true;
    };
    if (!take(buf_.data() + begin_, end_ - begin_)) co_return fail(over_limit);
    begin_ = end_ = 0;
    for (;;) {
        auto r = co_await stream_.read_some(std::span<char>(buf_.data(), buf_.size()));
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (*r == 0) co_return Status{};
        total_ += *r;
        if (!take(buf_.data(), *r)) co_return fail(over_limit);
    }
}

// Returns the unread bytes and empties the buffer, so they can be forwarded before anything read
// later from the raw socket.
std::string BufferedReader::take_buffered() {
    std::string out(buf_.data() + begin_, end_ - begin_);
    begin_ = end_ = 0;
    return out;
}

}  // namespace nimbrel::connect_proxy
