/*
 * Accepts TCP connections and reads an HTTP CONNECT request head, then answers 200 before any
 * upstream is reached. After that it either hands the raw socket to intercept_tunnel for hosts on
 * the inspector's domain list or dials the target and relays bytes both ways. ConnectProxyServer
 * builds one TunnelEnv at construction, and run, serve and listener all pass it to serve_on.
 * serve_on copies it per acceptor and spawns handle_connect for each accepted socket. A blind
 * tunnel runs two pump coroutines and a watchdog over one Tunnel record, and the first error
 * recorded there closes both sockets and ends all three.
 */
#include "nimbrel/connect_proxy/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "nimbrel/base/paths.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/listener.hpp"

namespace nimbrel::connect_proxy {

using boost::system::error_code;

namespace {

// Awaited operations yield (error_code, ...) tuples instead of throwing, so every await in this
// file checks its error code itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRequestLineMax = 8192;
// Besides the request line, the head may hold up to kHeadLinesMax lines of kHeadLineMax bytes
// each; both bound what a client can send before it is answered.
constexpr std::size_t kHeadLineMax = 16 * 1024;
constexpr std::size_t kHeadLinesMax = 100;
// kSpliceBytes is both the pipe size asked for and the most one splice call moves;
// kSpliceAfterBytes is how much one direction must copy through user space before splice is tried.
constexpr std::size_t kSpliceBytes = 1024 * 1024;
constexpr std::size_t kSpliceAfterBytes = 1024 * 1024;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Splits on Unicode whitespace by decoding whole code points, so runs of separators produce no
// empty words; "CONNECT  a:1 HTTP/1.1" gives three words.
std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::optional<std::size_t> start;
    while (pos < s.size()) {
        // The offset before decoding, because decode_utf8 advances pos past the whole code point;
        // word bounds are byte offsets into s.
        std::size_t at = pos;
        char32_t cp = decode_utf8(s, pos);
        if (is_unicode_whitespace(cp)) {
            if (start) words.push_back(s.substr(*start, at - *start));
            start.reset();
        } else if (!start) {
            start = at;
        }
    }
    // A last word that no whitespace follows.
    if (start) words.push_back(s.substr(*start));
    return words;
}

// Escapes C0 control bytes and DEL as \xNN so client text can go into error and log messages
// without breaking lines; bytes 0x80 and above pass unchanged.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

bool has_control_chars(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Formatting goes through SocketAddress, which is told whether the address is IPv6.
std::string endpoint_text(const tcp::endpoint& ep) {
    SocketAddress a{ep.address().to_string(), ep.port(), ep.address().is_v6()};
    return a.to_string();
}

// ---- blind tunnel ----

struct Tunnel {
    // Shared by both pump directions and the watchdog of one blind tunnel; the sockets are
    // references into blind_tunnel's frame, which outlives all three coroutines.
    Tunnel(tcp::socket& c, tcp::socket& u) : client(c), upstream(u), dog(c.get_executor()) {}
    tcp::socket& client;
    tcp::socket& upstream;
    asio::steady_timer dog;
    // Time of the latest read or write in either direction; the watchdog measures idleness from
    // it.
    TimePoint last = std::chrono::steady_clock::now();
    std::optional<Error> error;
    // Directions still running; each pump decrements it once through direction_done.
    int open = 2;

    // Only the first error is kept. Closing both sockets makes the other direction's pending
    // operation fail, and cancelling dog wakes the watchdog, so one failure ends all three
    // coroutines.
    void end_with(Error e) {
        if (!error) error = std::move(e);
        error_code ignored;
        client.close(ignored);
        upstream.close(ignored);
        dog.cancel();
    }
    void direction_done() {
        // When the second direction finishes, the watchdog's wait is cancelled so the joined await
        // in blind_tunnel can complete.
        if (--open == 0) dog.cancel();
    }
};

#ifdef __linux__
// Moves the bytes of one direction through a pipe with splice(2), so they
// never enter user space: the copy through a buffer of our own held a blind
// tunnel to three quarters of a direct download. False when no pipe could
// be made; the caller copies instead.
asio::awaitable<bool> splice_pump(Tunnel& t, tcp::socket& from, tcp::socket& to) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return false;
    // Closes both pipe ends on every co_return below.
    struct PipeFds {
        int r, w;
        ~PipeFds() {
            ::close(r);
            ::close(w);
        }
    } pipe{fds[0], fds[1]};
    ::fcntl(pipe.w, F_SETPIPE_SZ, static_cast<int>(kSpliceBytes));  // a larger pipe when allowed
    error_code ec;
    // splice works on the raw descriptors with SPLICE_F_NONBLOCK, so the sockets are made
    // non-blocking too; otherwise splice could block the thread instead of returning EAGAIN.
    from.native_non_blocking(true, ec);
    to.native_non_blocking(true, ec);
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    // Bytes spliced into the pipe but not yet out of it; the inner loop drains them all before the
    // next read.
    std::size_t in_pipe = 0;
    bool eof = false;
    while (!eof) {
        // Another coroutine's end_with may close a socket while this one waits; returning true
        // also stops the caller's copy loop.
        if (!from.is_open() || !to.is_open()) co_return true;
        const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.w, nullptr, kSpliceBytes, kFlags);
        if (n > 0) {
            in_pipe += static_cast<std::size_t>(n);
            t.last = std::chrono::steady_clock::now();
        } else if (n == 0) {
            eof = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // With an empty pipe, waits for readability; with bytes still in the pipe, falls
            // through to drain them first.
            if (in_pipe == 0) {
                auto [wec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
                if (wec) {
                    t.end_with(Error(io_error_text(wec)));
                    co_return true;
                }
                continue;
            }
        } else if (errno != EINTR) {
            t.end_with(Error(runtime::os_error_text(errno)));
            co_return true;
        }
        while (in_pipe > 0) {
            if (!to.is_open()) co_return true;
            const ssize_t m = ::splice(pipe.r, nullptr, to.native_handle(), nullptr, in_pipe, kFlags);
            if (m > 0) {
                in_pipe -= static_cast<std::size_t>(m);
                t.last = std::chrono::steady_clock::now();
            } else if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                auto [wec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
                if (wec) {
                    t.end_with(Error(io_error_text(wec)));
                    co_return true;
                }
            } else if (m < 0 && errno == EINTR) {
                continue;
            } else {
                // A return of 0 while bytes remain in the pipe means the destination took nothing,
                // reported as EPIPE.
                t.end_with(Error(runtime::os_error_text(m < 0 ? errno : EPIPE)));
                co_return true;
            }
        }
    }
    error_code ignored;
    // Half-closes only the sending side, so the peer sees end of stream while the opposite
    // direction keeps running.
    to.shutdown(tcp::socket::shutdown_send, ignored);
    co_return true;
}
#endif

// Writes ahead first, which holds bytes already read past the CONNECT head or the upstream's
// pending bytes. Then it copies through its own buffer. Once this direction has copied at least
// kSpliceAfterBytes (1048576 bytes), it hands over to splice_pump once.
asio::awaitable<void> pump(Tunnel& t, tcp::socket& from, tcp::socket& to, std::string ahead) {
    if (!ahead.empty()) {
        auto [ec, n] = co_await asio::async_write(to, asio::buffer(ahead), kTuple);
        if (ec) {
            t.end_with(Error(io_error_text(ec)));
            // direction_done is still called on failure so open can reach zero.
            t.direction_done();
            co_return;
        }
    }
    std::vector<char> buf(kRelayBufferBytes);
    std::size_t copied = 0;
    bool try_splice = true;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
        // End of stream half-closes the destination; the other direction keeps running until its
        // own end.
        if (ec == asio::error::eof) {
            error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            break;
        }
        if (ec) {
            t.end_with(Error(io_error_text(ec)));
            break;
        }
        // last is refreshed after the read and after the write, so a slow write does not count as
        // idle time.
        t.last = std::chrono::steady_clock::now();
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
        if (wec) {
            t.end_with(Error(io_error_text(wec)));
            break;
        }
        t.last = std::chrono::steady_clock::now();
#ifdef __linux__
        // Bulk transfers go through the kernel; the pipe's two descriptors
        // are spent only on the tunnels that carry that much.
        copied += n;
        if (try_splice && copied >= kSpliceAfterBytes) {
            try_splice = false;
            // false means no pipe could be made; copying then continues here, and try_splice stays
            // false so no pipe is tried again.
            if (co_await splice_pump(t, from, to)) break;
        }
#endif
    }
    t.direction_done();
}

// An idle duration of zero or less disables the watchdog. Each round arms the timer for last +
// idle and ends the tunnel only if no traffic moved last meanwhile. With idle 30 s and traffic at
// 0 s and 20 s, the wake at 30 s finds last + idle = 50 s and re-arms for 50 s.
asio::awaitable<void> watchdog(Tunnel& t, Duration idle) {
    if (idle.count() <= 0) co_return;
    while (t.open > 0 && !t.error) {
        t.dog.expires_at(t.last + idle);
        co_await t.dog.async_wait(kTuple);
        // Woken early by end_with or direction_done cancelling dog.
        if (t.open == 0 || t.error) co_return;
        if (std::chrono::steady_clock::now() >= t.last + idle) {
            t.end_with(Error(
                fmt::format("tunnel idle for {} s", std::chrono::duration_cast<std::chrono::seconds>(idle).count())));
            co_return;
        }
    }
}

// upward carries client_ahead, the bytes the client sent after its head. downward carries
// up.pending ahead of what the upstream sends next. The && join waits for both pumps and the
// watchdog.
asio::awaitable<Status> blind_tunnel(tcp::socket client, std::string client_ahead, UpstreamConnection up,
                                     Duration idle) {
    using namespace asio::experimental::awaitable_operators;
    Tunnel t(client, up.socket);
    auto upward = pump(t, client, up.socket, std::move(client_ahead));
    auto downward = pump(t, up.socket, client, std::move(up.pending));
    auto dog = watchdog(t, idle);
    co_await (std::move(upward) && std::move(downward) && std::move(dog));
    // Reports the first error from any of the three; end of stream in both directions without an
    // error is success.
    if (t.error) co_return std::unexpected(std::move(*t.error));
    co_return Status{};
}

}  // namespace

// Held through a shared_ptr so coroutines from run and the factory from listener keep it alive
// independently of the server object.
struct ConnectProxyServer::Shared {
    SocketAddress bind_addr;
    std::shared_ptr<const TunnelEnv> env;
};

// Only the first two words are used; the version word and anything after it are ignored.
Result<ConnectTarget> parse_connect_line(std::string_view line) {
    auto words = split_whitespace(line);
    if (words.empty()) return fail("empty CONNECT request line");
    if (!iequals_ascii(words[0], "CONNECT")) return fail(fmt::format("expected CONNECT, got {}", printable(words[0])));
    if (words.size() < 2) return fail("CONNECT request line missing target");
    std::string_view target = words[1];
    // Hosts go into upstream CONNECT lines and log lines.
    if (has_control_chars(target)) return fail(fmt::format("invalid host in CONNECT target: {}", printable(target)));
    // Splits at the last colon so "[::1]:443" gives host "[::1]" and port 443; the brackets stay
    // in the host and match_form strips them.
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("CONNECT target {} is not host:port", target));
    auto port = parse_port(target.substr(colon + 1), {.allow_plus = true});
    if (!port) return fail(fmt::format("invalid port in CONNECT target: {}", target));
    return ConnectTarget{std::string(target.substr(0, colon)), *port};
}

namespace {
// "chat.example." is the same name as "chat.example", "[::1]" the address "::1".
std::string match_form(std::string_view host) {
    // Trims, strips one enclosing bracket pair, drops a trailing dot and lowercases; "[]" alone is
    // too short to be stripped.
    host = trim_unicode(host);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return unicode_lower(without_trailing_dot(host));
}
}  // namespace

// True for an exact match or a subdomain at a label boundary: entry "example.com" matches
// "a.example.com" but not "badexample.com", because the byte before the suffix must be '.'.
bool host_matches(std::string_view host, const std::vector<std::string>& entries) {
    const std::string h = match_form(host);
    for (const auto& e : entries) {
        const std::string d = match_form(e);
        // Entries empty after normalising are skipped.
        if (d.empty()) continue;
        if (h == d) return true;
        if (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.') return true;
    }
    return false;
}

bool is_builtin_intercept_host(std::string_view host) { return host_matches(host, {}); }

namespace {

// Removes any mix of trailing CR and LF, so "\r\n" and a bare "\n" both mark the blank line that
// ends the head.
std::string_view strip_crlf(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

asio::awaitable<Status> handle_connect(tcp::socket socket, std::shared_ptr<const TunnelEnv> env) {
    const auto& timeouts = env->timeouts;
    std::optional<TimePoint> head_deadline;
    // An absolute deadline for reading the whole head, not reset by each read; zero or less leaves
    // the head untimed.
    if (timeouts.head.count() > 0) head_deadline = std::chrono::steady_clock::now() + timeouts.head;
    {
        // The relay re-cuts the peer's writes; Nagle would hold back each tail.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }
    // In the head phase there is no per-operation limit, only the total deadline.
    TcpStream client(std::move(socket), TimeLimit{{}, head_deadline});
    BufferedReader reader(client);

    // At end of stream read_line returns what it got, possibly empty; parse_connect_line then
    // rejects an empty line.
    auto line = co_await reader.read_line(kRequestLineMax);
    if (!line) co_return std::unexpected(std::move(line.error()));
    auto target = parse_connect_line(*line);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // Header lines are only counted and discarded; n counts lines already read, so at most
    // kHeadLinesMax lines follow the request line, the blank one included.
    for (std::size_t n = 0;; ++n) {
        if (n >= kHeadLinesMax) co_return fail(fmt::format("CONNECT head has more than {} lines", kHeadLinesMax));
        auto l = co_await reader.read_line(kHeadLineMax);
        if (!l) co_return std::unexpected(std::move(l.error()));
        // A line without its end: the client closed before its head was whole.
        if (l->empty() || l->back() != '\n') co_return fail("client closed the connection within the CONNECT head");
        if (strip_crlf(*l).empty()) break;
    }
    // After the head, the total deadline is dropped and each operation gets timeouts.handshake
    // instead.
    client.set_limit(TimeLimit{timeouts.handshake, std::nullopt});
    if (auto w = co_await client.write_all(kEstablished); !w) co_return w;

    // Taken anew for every CONNECT so a policy change applies to the next tunnel.
    const auto domains = env->inspector ? env->inspector->connect_proxy_domains() : std::vector<std::string>{};
    // Bytes the client sent right after the blank line, such as a pipelined TLS ClientHello, must
    // reach the tunnel before anything read from the raw socket.
    std::string ahead = reader.take_buffered();
    // release disarms the stream's timer, so the tunnels run without its time limits.
    tcp::socket raw = client.release();
    if (is_builtin_intercept_host(target->host) || host_matches(target->host, domains))
        co_return co_await intercept_tunnel(std::move(raw), std::move(ahead), target->host, target->port, env);

    // The dial happens after the 200 was sent; on failure the client's socket is closed as this
    // frame ends.
    auto up =
        co_await dial_upstream(target->host, target->port, env->host_overrides, env->upstream_proxy_file, env->dial);
    if (!up) co_return std::unexpected(std::move(up.error()));
    co_return co_await blind_tunnel(std::move(raw), std::move(ahead), std::move(*up), timeouts.tunnel_idle);
}

}  // namespace

// Builds the TunnelEnv shared by every listener. dial is filled after construction from the same
// options, and the upstream TLS context is either the caller's or one built from upstream_roots.
ConnectProxyServer::ConnectProxyServer(SocketAddress bind_addr, RootCa ca,
                                       std::shared_ptr<const inspector::Inspector> inspector,
                                       ConnectProxyOptions options) {
    auto env = std::make_shared<TunnelEnv>(
        TunnelEnv{std::move(ca), std::move(inspector), std::move(options.host_overrides), nullptr,
                  std::move(options.upstream_proxy_file), DialOptions{}, options.timeouts, options.body_limit});
    // An empty path means the default file under the data directory.
    if (env->upstream_proxy_file.empty()) env->upstream_proxy_file = data_path(kUpstreamProxyFileName);
    env->dial = DialOptions{options.resolver, options.timeouts.connect, options.timeouts.proxy_reply, std::nullopt};
    auto tls = options.upstream_tls ? Result<std::shared_ptr<asio::ssl::context>>(std::move(options.upstream_tls))
                                    : upstream_tls_context(options.upstream_roots);
    if (tls) {
        env->upstream_tls = std::move(*tls);
    } else {
        // Without a usable client configuration nothing verifies: keep one
        // that trusts no root, so every intercepted request fails closed.
        logging::error(kLogTarget, "TLS client configuration for real servers failed: {}", tls.error().full_text());
        auto none = upstream_tls_context(std::vector<crypto::Bytes>{});
        // If even this fails, upstream_tls keeps its initial null value.
        if (none) env->upstream_tls = std::move(*none);
    }
    auto shared = std::make_shared<Shared>();
    shared->bind_addr = std::move(bind_addr);
    shared->env = std::move(env);
    shared_ = std::move(shared);
}

const SocketAddress& ConnectProxyServer::bind_addr() const { return shared_->bind_addr; }
const std::string& ConnectProxyServer::upstream_proxy_file() const { return shared_->env->upstream_proxy_file; }

namespace {

// Copies the environment per acceptor so tunnels from it carry this listener's own local endpoint
// in their dial options, while the shared environment stays unchanged for other acceptors.
asio::awaitable<Status> serve_on(tcp::acceptor& acceptor, std::shared_ptr<const TunnelEnv> shared_env) {
    auto own = std::make_shared<TunnelEnv>(*shared_env);
    error_code lec;
    if (auto local = acceptor.local_endpoint(lec); !lec) own->dial.own_listener = local;
    std::shared_ptr<const TunnelEnv> env = std::move(own);
    auto on_accept = [env](tcp::socket socket) {
        error_code ec;
        auto peer = socket.remote_endpoint(ec);
        // Taken before the socket is moved into handle_connect.
        std::string peer_text = ec ? std::string("unknown peer") : endpoint_text(peer);
        auto ex = socket.get_executor();
        // Both exceptions and error results are only logged as warnings, so one failed connection
        // never stops the accept loop.
        asio::co_spawn(ex, handle_connect(std::move(socket), env),
                       [peer_text = std::move(peer_text)](const std::exception_ptr& e, Status status) {
                           if (e) {
                               std::string what = "internal error";
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& x) {
                                   what = x.what();
                               } catch (...) {}
                               logging::warn(kLogTarget, "connection from {} ended with an error: {}", peer_text, what);
                               return;
                           }
                           if (!status)
                               logging::warn(kLogTarget, "connection from {} ended with an error: {}", peer_text,
                                             status.error().full_text());
                       });
    };
    std::string target(kLogTarget);
    co_return co_await runtime::accept_loop(acceptor, std::move(target), std::move(on_accept));
}

// Binds a new acceptor on each call and logs the endpoint actually bound, so a port of 0 shows the
// port chosen.
asio::awaitable<Status> run_server(std::shared_ptr<const ConnectProxyServer::Shared> shared) {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = runtime::bind_listener(ex, shared->bind_addr);
    if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
    error_code ec;
    auto local = acceptor->local_endpoint(ec);
    if (ec) co_return fail(io_error_text(ec));
    logging::info(kLogTarget, "Nimbrel CONNECT proxy listening on {}", endpoint_text(local));
    co_return co_await serve_on(*acceptor, shared->env);
}

}  // namespace

// The coroutine holds shared_, not this, so it may outlive the server object.
asio::awaitable<Status> ConnectProxyServer::run() const { return run_server(shared_); }

// Serves on an acceptor the caller owns; nothing is bound and no listening line is logged.
asio::awaitable<Status> ConnectProxyServer::serve(tcp::acceptor& acceptor) const {
    return serve_on(acceptor, shared_->env);
}

// Each call of the returned function starts run_server again and binds anew.
runtime::ListenerOp ConnectProxyServer::listener() const {
    return [shared = shared_]() { return run_server(shared); };
}

}  // namespace nimbrel::connect_proxy
