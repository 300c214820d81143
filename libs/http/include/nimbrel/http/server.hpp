#pragma once
// HTTP/1.1 server core shared by the AI gateway, the local API and the
// metrics listener. Each request's header is read first, so the body limit
// acts before the body arrives; `Expect: 100-continue` is answered only when
// the body will be read; keep-alive; optional TLS; time-outs against slow
// or idle clients. A Transfer-Encoding that does not end in one `chunked`
// is refused with 400, since the body's end could not be known.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nimbrel/base/error.hpp"
#include "nimbrel/http/message.hpp"

namespace nimbrel::http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;
// Looks at a request whose header has arrived and whose body has not been
// read (`body` is empty); an answer given here is sent instead of calling
// the handler, the body is never read and the connection closes after it.
using HeaderCheck = std::function<std::optional<Response>(const Request&)>;

// Bytes of request bodies held in memory at once by the servers that share
// it (the gateway and the local API): every body is within its own limit,
// but many at once must not exhaust the process. A body that would take the
// budget past its size waits for others to be done, for a bounded time.
class BodyBudget {
public:
    static constexpr std::size_t kDefaultBytes = 512u * 1024 * 1024;
    explicit BodyBudget(std::size_t bytes = kDefaultBytes);
    ~BodyBudget();
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    std::size_t capacity() const;
    std::size_t in_use() const;
    // Takes `n` bytes, waiting at most `wait` for others to give theirs
    // back; false when they did not (at once when `n` exceeds the capacity).
    asio::awaitable<bool> take(std::size_t n, std::chrono::milliseconds wait);
    void give_back(std::size_t n);

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct ServerOptions {
    std::size_t body_limit = 26'214'400;
    std::size_t header_limit = 64 * 1024;
    // From the start of a connection (or the end of the previous exchange)
    // until the whole request header has arrived.
    std::chrono::milliseconds header_timeout{30'000};
    // Longest silence while a body is read or a response written.
    std::chrono::milliseconds io_timeout{60'000};
    std::chrono::milliseconds tls_handshake_timeout{10'000};
    // When a connection closes with request bytes still unread (a body over
    // the limit, a refused head), what the client goes on sending is read
    // and dropped for at most this long and this many bytes, so the close
    // does not reset the connection before the client has read the answer.
    std::chrono::milliseconds linger_timeout{2'000};
    std::size_t linger_bytes = 32 * 1024 * 1024;
    std::string log_target = "nimbrel_http";
    // Optional; runs before the body limit and `Expect: 100-continue`.
    HeaderCheck header_check;
    // Optional, shared between servers; a body that finds no room in it
    // within `body_budget_wait` is refused with 503 before it is read.
    std::shared_ptr<BodyBudget> body_budget;
    std::chrono::milliseconds body_budget_wait{10'000};
};

// A loaded server certificate chain and key.
class TlsContext;
// Loads PEM files; the error text is the loader's own (no path prefix).
Result<std::shared_ptr<TlsContext>> load_tls_pem(const std::string& cert_path, const std::string& key_path);

// Serves every connection accepted on `acceptor` as its own task until the
// acceptor fails (that error is returned) or the call is cancelled.
asio::awaitable<Status> serve(asio::ip::tcp::acceptor& acceptor, Handler handler, ServerOptions options,
                              std::shared_ptr<TlsContext> tls = nullptr);

// Serves one accepted connection until it closes. Never throws.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
                                       std::shared_ptr<const ServerOptions> options, std::shared_ptr<TlsContext> tls);

}  // namespace nimbrel::http
