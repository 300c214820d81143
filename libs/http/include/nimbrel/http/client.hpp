#pragma once
// Streaming HTTP client on libcurl's multi interface. A few threads, each
// with its own multi handle, drive the transfers; coroutines talk to them by
// message passing. Each transfer's body
// reaches its reader through a one-chunk channel, and the transfer is paused
// while that chunk is unread, so a slow reader holds at most one chunk.
//
// Proxy environment variables and the system CA store are honoured. Only the
// headers given are sent: curl's own defaults (Accept, Expect,
// Content-Type) are suppressed, except that the client negotiates
// compression itself and hands over decoded bytes, so callers must not pass
// an Accept-Encoding of their own and must not relay Content-Encoding.
//
// Finished transfers leave their connection in the multi handle's cache for
// reuse. That cache is bounded, and an idle connection is closed once it has
// been idle too long or its upstream has closed it (noticed while idle, not
// only when the next request looks for a connection).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "nimbrel/base/error.hpp"
#include "nimbrel/http/message.hpp"

namespace nimbrel::http {

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{30'000};
    bool follow_redirects = true;
    long max_redirects = 10;
    // For tests: a CA file to trust instead of the system store.
    std::string ca_file;
    // Threads driving transfers; 0 picks half the hardware threads, at most 4.
    std::size_t threads = 0;
    // Connections each multi handle keeps for reuse; past this, finishing a
    // transfer closes the oldest idle one. Every client thread has a handle
    // of its own, and so has every connection context, whose handle serves
    // all clients on it: there the smallest bound and ages asked for hold.
    long max_idle_connections = 64;
    // A connection idle for longer is closed rather than reused: below the
    // 60 s idle time-out common in front of HTTP servers, so a request is
    // not sent just as the far end gives up on the connection.
    std::chrono::seconds idle_connection_max_age{50};
    // A connection open for longer is closed rather than reused; 0: no limit.
    std::chrono::seconds connection_max_lifetime{0};
};

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
};

// The answer head plus its body stream. The body stream's errors carry
// libcurl's text; destroying it cancels the transfer.
struct ClientResponse {
    unsigned status = 0;
    Headers headers;
    std::unique_ptr<ByteStream> body;
};

class HttpClient {
public:
    static Result<std::shared_ptr<HttpClient>> create(ClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the answer head. Fails when the
    // transfer could not start or ended before a head arrived. Cancelling the
    // wait cancels the transfer.
    asio::awaitable<Result<ClientResponse>> send(ClientRequest request);

    // Number of transfers currently running (tests).
    std::size_t active_transfers() const;

    struct Impl;

private:
    explicit HttpClient(std::shared_ptr<Impl> impl);
    // Shared with every live body stream, so a stream may outlive the client.
    std::shared_ptr<Impl> impl_;
};

// Reads a whole body, failing with "body exceeds {cap} bytes" once it grows past `cap`.
asio::awaitable<Result<std::string>> read_all(ByteStream& body, std::size_t cap);

}  // namespace nimbrel::http
