#include "nimbrel/http/server.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <variant>
#include <vector>

#include "nimbrel/base/text.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/listener.hpp"

// g++ 12 pairs the coroutine frames that Asio allocates from its recycling
// cache with a plain free() once they are inlined here: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nimbrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

class TlsContext {
public:
    asio::ssl::context ctx{asio::ssl::context::tls_server};
};

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The steps in which a body of unknown length takes its share of the budget.
constexpr std::size_t kBudgetStep = 1024 * 1024;

std::string ssl_error_text(const error_code& ec) {
    std::string m = ec.message();
    return m.empty() ? std::string("unknown TLS error") : m;
}

}  // namespace

Result<std::shared_ptr<TlsContext>> load_tls_pem(const std::string& cert_path, const std::string& key_path) {
    auto t = std::make_shared<TlsContext>();
    error_code ec;
    t->ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(t->ctx.native_handle(), TLS1_2_VERSION);
    t->ctx.use_certificate_chain_file(cert_path, ec);
    if (ec) return fail(ssl_error_text(ec));
    t->ctx.use_private_key_file(key_path, asio::ssl::context::pem, ec);
    if (ec) return fail(ssl_error_text(ec));
    if (SSL_CTX_check_private_key(t->ctx.native_handle()) != 1)
        return fail("private key does not match the certificate");
    return t;
}

namespace {

void fill_fields(beast::http::fields& f, const Headers& headers) {
    for (const auto& h : headers) f.insert(h.name, h.value);
}

// A Transfer-Encoding the body's end can be found from: its codings, over
// all its fields, end in `chunked` and name it once. Anything else would
// leave the framing to guesswork (and a second request smuggled in the body).
bool transfer_encoding_framable(const bhttp::fields& f) {
    std::size_t chunked = 0;
    bool any = false, last_chunked = false;
    for (auto [it, end] = f.equal_range(bhttp::field::transfer_encoding); it != end; ++it) {
        const auto& field = *it;
        any = true;
        std::string_view list(field.value().data(), field.value().size());
        while (true) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            item = item.substr(0, item.find(';'));
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) {
                last_chunked = iequals_ascii(item, "chunked");
                if (last_chunked) ++chunked;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return !any || (last_chunked && chunked == 1);
}

// The time-out of one connection: a single timer re-armed lazily. Moving
// the deadline later, which nearly every read and write does, costs no timer
// operation; the timer re-arms itself when it fires before the deadline, and
// closes the socket once the deadline has passed.
class Deadline {
public:
    explicit Deadline(tcp::socket& sock) : state_(std::make_shared<State>(sock)) {}
    ~Deadline() {
        state_->sock = nullptr;
        state_->timer.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void after(std::chrono::milliseconds d) {
        State& st = *state_;
        st.paused = false;
        st.deadline = std::chrono::steady_clock::now() + d;
        if (st.armed && st.armed_at <= st.deadline) return;
        arm(state_);
    }

    // No time-out while the answer is being prepared or the upstream is
    // silent; the next after() sets one again.
    void pause() { state_->paused = true; }

private:
    struct State {
        explicit State(tcp::socket& s) : sock(&s), timer(s.get_executor()) {}
        tcp::socket* sock;
        asio::steady_timer timer;
        std::chrono::steady_clock::time_point deadline{}, armed_at{};
        bool armed = false;
        bool paused = false;
    };

    static void arm(const std::shared_ptr<State>& st) {
        st->armed = true;
        st->armed_at = st->deadline;
        st->timer.expires_at(st->deadline);
        st->timer.async_wait([st](error_code ec) {
            if (ec == asio::error::operation_aborted) return;  // re-armed earlier, or the connection ended
            st->armed = false;
            if (!st->sock || st->paused) return;
            if (std::chrono::steady_clock::now() >= st->deadline) {
                error_code ignored;
                st->sock->close(ignored);
                return;
            }
            arm(st);
        });
    }

    std::shared_ptr<State> state_;
};

template <class Stream>
class Session {
public:
    Session(Stream& stream, const Handler& handler, const ServerOptions& opt,
            std::shared_ptr<asio::cancellation_signal> cancel)
        : stream_(stream), handler_(handler), opt_(opt), cancel_(std::move(cancel)), deadline_(lowest().socket()) {
        // Room for a typical request head and body in one read.
        buffer_.reserve(16 * 1024);
        error_code ec;
        auto peer = lowest().socket().remote_endpoint(ec);
        if (!ec) peer_ip_ = peer.address().to_string();
    }

    asio::awaitable<void> run() {
        for (;;) {
            bool more = co_await one_exchange();
            if (!more) co_return;
        }
    }

    // The connection ends with bytes of the last request not read.
    bool left_request_unread() const { return unread_; }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    template <class Message>
    asio::awaitable<bool> write(Message& m) {
        deadline_.after(opt_.io_timeout);
        auto t_ec = co_await bhttp::async_write(stream_, m, kAwait);
        auto ec = std::get<0>(t_ec);
        co_return !ec;
    }

    asio::awaitable<bool> reply_error(unsigned status, unsigned version) {
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status), version};
        out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        out.body() = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
        out.keep_alive(false);
        out.prepare_payload();
        co_await write(out);
        co_return false;
    }

    // Watches the client while a handler prepares its answer: when the peer
    // closes its side (or the socket fails), the connection's cancellation
    // signal is emitted, which cancels whatever the handler awaits (and with
    // it any upstream transfer). Bytes of a pipelined next request mean the
    // client is still there. A plain callback, not a second coroutine: this
    // runs once per request.
    struct PeerWatch {
        bool active = true;
        bool gone = false;
    };

    std::shared_ptr<PeerWatch> watch_peer_close() {
        auto watch = std::make_shared<PeerWatch>();
        auto& sock = lowest().socket();
        auto signal = cancel_;
        sock.async_wait(tcp::socket::wait_read, [watch, signal, fd = sock.native_handle()](error_code ec) {
            if (!watch->active || ec == asio::error::operation_aborted) return;
            if (!ec) {
                char probe;
                const auto n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
            }
            watch->gone = true;
            if (signal) signal->emit(asio::cancellation_type::terminal);
        });
        return watch;
    }

    void end_watch(PeerWatch& watch) {
        watch.active = false;
        error_code ignored;
        lowest().socket().cancel(ignored);
    }

    // Reads one request, answers it; false when the connection is to close.
    asio::awaitable<bool> one_exchange() {
        bhttp::request_parser<bhttp::empty_body> hp;
        hp.header_limit(static_cast<std::uint32_t>(opt_.header_limit));
        // The declared length is judged below, so the reply can say why.
        hp.body_limit(boost::none);
        deadline_.after(opt_.header_timeout);
        auto t_ec = co_await bhttp::async_read_header(stream_, buffer_, hp, kAwait);
        auto ec = std::get<0>(t_ec);
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                unread_ = true;
                co_await reply_error(431, 11);
                co_return false;
            }
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                unread_ = true;
                co_await reply_error(400, 11);
                co_return false;
            }
            co_return false;
        }
        if (!transfer_encoding_framable(hp.get())) {
            unread_ = true;
            co_await reply_error(400, hp.get().version());
            co_return false;
        }

        bhttp::request_parser<bhttp::string_body> bp(std::move(hp));
        bp.body_limit(static_cast<std::uint64_t>(opt_.body_limit));
        auto& h = bp.get();
        Request req;
        req.method = std::string(h.method_string());
        req.target = std::string(h.target());
        req.version = h.version();
        for (const auto& f : h) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        bool keep = bp.keep_alive();
        req.peer_ip = peer_ip_;

        std::optional<Response> early;
        if (opt_.header_check) early = opt_.header_check(req);

        auto declared = bp.content_length();
        // What this request holds of the shared budget, given back when the
        // exchange ends however it ends.
        struct Held {
            BodyBudget* budget = nullptr;
            std::size_t bytes = 0;
            ~Held() {
                if (budget && bytes) budget->give_back(bytes);
            }
        } held{opt_.body_budget.get()};
        if (early) {
            // The body stays unread, so the connection cannot carry another request.
            keep = false;
            unread_ = !bp.is_done();
        } else if (declared && *declared > opt_.body_limit) {
            // Refused before a byte of the body is read; the unread body
            // makes the connection unusable for another request.
            req.body_error = "length limit exceeded";
            keep = false;
            unread_ = true;
        } else if (!bp.is_done()) {
            // A declared length is held at once (the body's buffer is reserved
            // to it); a chunked body is held in steps as it grows.
            if (held.budget) {
                const std::size_t first = declared ? static_cast<std::size_t>(*declared) : kBudgetStep;
                if (!co_await held.budget->take(first, opt_.body_budget_wait)) {
                    unread_ = true;
                    logging::warn(opt_.log_target, "request body refused: buffered request bodies at their limit");
                    co_await reply_error(503, req.version);
                    co_return false;
                }
                held.bytes = first;
            }
            auto expect = h[bhttp::field::expect];
            if (req.version >= 11 && iequals_ascii(expect, "100-continue")) {
                bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
                bool ok = co_await write(cont);
                if (!ok) co_return false;
            }
            while (!bp.is_done()) {
                if (held.budget && !declared && bp.get().body().size() + kBudgetStep / 2 > held.bytes) {
                    if (!co_await held.budget->take(kBudgetStep, opt_.body_budget_wait)) {
                        unread_ = true;
                        logging::warn(opt_.log_target, "request body refused: buffered request bodies at their limit");
                        co_await reply_error(503, req.version);
                        co_return false;
                    }
                    held.bytes += kBudgetStep;
                }
                deadline_.after(opt_.io_timeout);
                auto t_rec = co_await bhttp::async_read_some(stream_, buffer_, bp, kAwait);
                auto rec = std::get<0>(t_rec);
                if (rec) {
                    req.body_error =
                        rec == bhttp::error::body_limit ? std::string("length limit exceeded") : rec.message();
                    keep = false;
                    unread_ = true;
                    break;
                }
            }
        }
        Response res;
        if (early) {
            res = std::move(*early);
        } else {
            req.body = std::move(bp.get().body());
            bool failed = false;
            auto watch = watch_peer_close();
            deadline_.pause();
            try {
                res = co_await handler_(req);
            } catch (const std::exception& e) {
                if (!watch->gone) logging::error(opt_.log_target, "request handler failed: {}", e.what());
                failed = true;
            }
            end_watch(*watch);
            // The client hung up while its answer was being prepared.
            if (watch->gone) co_return false;
            if (failed) {
                co_await reply_error(500, req.version);
                co_return false;
            }
        }
        if (res.close) keep = false;
        const bool head_only = req.method == "HEAD";

        if (!res.stream) {
            bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), req.version};
            fill_fields(out, res.headers);
            out.keep_alive(keep);
            out.body() = std::move(res.body);
            out.prepare_payload();
            if (head_only) out.body().clear();
            bool ok = co_await write(out);
            if (!ok) co_return false;
            co_return keep;
        }

        bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), req.version};
        fill_fields(head, res.headers);
        const bool chunked = req.version >= 11;
        if (!chunked) keep = false;
        head.keep_alive(keep);
        if (chunked && !head_only) head.chunked(true);
        bhttp::response_serializer<bhttp::empty_body> sr{head};
        deadline_.after(opt_.io_timeout);
        auto t_hec = co_await bhttp::async_write_header(stream_, sr, kAwait);
        auto hec = std::get<0>(t_hec);
        if (hec) co_return false;
        if (head_only) co_return keep;

        for (;;) {
            Result<std::optional<std::string>> item = std::nullopt;
            deadline_.pause();
            if (buffer_.size() == 0) {
                auto watch = watch_peer_close();
                try {
                    item = co_await res.stream->next();
                } catch (const std::exception&) {
                    if (!watch->gone) throw;
                }
                end_watch(*watch);
                if (watch->gone) co_return false;  // client gone: dropping the stream cancels its source
            } else {
                item = co_await res.stream->next();
            }
            if (!item) co_return false;  // broken stream: close without the last chunk
            if (!*item) break;
            deadline_.after(opt_.io_timeout);
            if (chunked) {
                auto t_wec = co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(**item)), kAwait);
                auto wec = std::get<0>(t_wec);
                if (wec) co_return false;
            } else {
                auto t_wec = co_await asio::async_write(stream_, asio::buffer(**item), kAwait);
                auto wec = std::get<0>(t_wec);
                if (wec) co_return false;
            }
        }
        if (chunked) {
            deadline_.after(opt_.io_timeout);
            auto t_lec = co_await asio::async_write(stream_, bhttp::make_chunk_last(), kAwait);
            auto lec = std::get<0>(t_lec);
            if (lec) co_return false;
        }
        co_return keep;
    }

    Stream& stream_;
    const Handler& handler_;
    const ServerOptions& opt_;
    // Bound to this connection's task: emitting it cancels what it awaits.
    std::shared_ptr<asio::cancellation_signal> cancel_;
    Deadline deadline_;
    beast::flat_buffer buffer_;
    std::string peer_ip_;
    bool unread_ = false;
};

// Reads and drops what the client still sends once the last answer is out,
// until it closes or the time or byte budget runs out. Closing a socket with
// unread bytes makes the kernel reset the connection, and a client still
// uploading would then see a broken pipe in place of the answer (RFC 9112
// section 9.6). `stream` is the plain or TLS stream over `lowest`.
template <class Stream>
asio::awaitable<void> drain_unread(Stream& stream, beast::tcp_stream& lowest, const ServerOptions& opt) {
    const auto until = std::chrono::steady_clock::now() + opt.linger_timeout;
    std::vector<char> sink(16 * 1024);
    std::size_t dropped = 0;
    while (dropped < opt.linger_bytes) {
        lowest.expires_at(until);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
        if (ec) break;
        dropped += n;
    }
    lowest.expires_never();
}

asio::awaitable<void> serve_plain(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                  std::shared_ptr<const ServerOptions> opt,
                                  std::shared_ptr<asio::cancellation_signal> cancel) {
    beast::tcp_stream stream(std::move(socket));
    bool unread = false;
    {
        Session<beast::tcp_stream> s(stream, *handler, *opt, std::move(cancel));
        co_await s.run();
        unread = s.left_request_unread();
    }
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (unread && !ec) {
        // A hung-up client may have cancelled this task; the rest is still read.
        co_await asio::this_coro::reset_cancellation_state();
        co_await drain_unread(stream, stream, *opt);
    }
    stream.socket().close(ec);
}

asio::awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                std::shared_ptr<const ServerOptions> opt, std::shared_ptr<TlsContext> tls,
                                std::shared_ptr<asio::cancellation_signal> cancel) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls->ctx);
    beast::get_lowest_layer(stream).expires_after(opt->tls_handshake_timeout);
    auto t_ec = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    auto ec = std::get<0>(t_ec);
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();  // the session keeps its own time-out
    bool unread = false;
    {
        Session<beast::ssl_stream<beast::tcp_stream>> s(stream, *handler, *opt, std::move(cancel));
        co_await s.run();
        unread = s.left_request_unread();
    }
    // A hung-up client may have cancelled this task; the goodbye is still sent.
    co_await asio::this_coro::reset_cancellation_state();
    // TLS has no half-close of its own before the goodbye: the answer carries
    // its length and "Connection: close", so the client stops and closes.
    if (unread) co_await drain_unread(stream, beast::get_lowest_layer(stream), *opt);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(kAwait);
    error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                       std::shared_ptr<const ServerOptions> options, std::shared_ptr<TlsContext> tls) {
    try {
        error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        // The connection runs as a task of its own with a cancellation slot,
        // so the peer watch can cancel a pending handler.
        auto cancel = std::make_shared<asio::cancellation_signal>();
        auto ex = socket.get_executor();
        auto bound = asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable);
        auto task = tls ? serve_tls(std::move(socket), std::move(handler), std::move(options), std::move(tls), cancel)
                        : serve_plain(std::move(socket), std::move(handler), std::move(options), cancel);
        co_await asio::co_spawn(ex, std::move(task), bound);
    } catch (const std::exception& e) {
        logging::debug("nimbrel_http", "connection ended: {}", e.what());
    }
}

asio::awaitable<Status> serve(tcp::acceptor& acceptor, Handler handler, ServerOptions options,
                              std::shared_ptr<TlsContext> tls) {
    auto h = std::make_shared<const Handler>(std::move(handler));
    auto o = std::make_shared<const ServerOptions>(std::move(options));
    // Named, not temporaries: g++ 12 destroys temporaries in a co_await operand twice.
    std::function<void(tcp::socket)> on_accept = [h, o, tls](tcp::socket sock) {
        auto ex = sock.get_executor();
        asio::co_spawn(ex, serve_connection(std::move(sock), h, o, tls), asio::detached);
    };
    std::string target = o->log_target;
    co_return co_await runtime::accept_loop(acceptor, std::move(target), std::move(on_accept));
}

}  // namespace nimbrel::http
