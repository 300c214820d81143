#pragma once
// Loopback helpers for the HTTP tests: a runtime, a server on 127.0.0.1:0
// and a blocking raw connection with receive time-outs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "nimbrel/http/server.hpp"
#include "nimbrel/runtime/listener.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::http::test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

class TestServer {
public:
    TestServer(runtime::Runtime& rt, Handler handler, ServerOptions opt = {},
               std::shared_ptr<TlsContext> tls = nullptr) {
        auto acc = runtime::bind_listener(rt.executor(), SocketAddress{"127.0.0.1", 0, false});
        EXPECT_TRUE(acc.has_value());
        acceptor_ = std::make_shared<tcp::acceptor>(std::move(*acc));
        port_ = acceptor_->local_endpoint().port();
        asio::co_spawn(rt.executor(), run(acceptor_, std::move(handler), std::move(opt), std::move(tls)),
                       asio::detached);
    }
    // The serving task owns the acceptor too, so it outlives this object
    // until the cancelled accept has completed. Only an allocation in post can
    // throw, and ending the test run then is right.
    ~TestServer() {  // NOLINT(bugprone-exception-escape)
        auto acc = acceptor_;
        asio::post(acc->get_executor(), [acc] {
            boost::system::error_code ec;
            acc->cancel(ec);
        });
    }
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<tcp::acceptor> acc, Handler handler, ServerOptions opt,
                                     std::shared_ptr<TlsContext> tls) {
        (void)co_await serve(*acc, std::move(handler), std::move(opt), std::move(tls));  // ends at teardown
    }
    std::shared_ptr<tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
};

// A plain blocking socket; every read gives up after `timeout`.
class RawConn {
public:
    explicit RawConn(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
        : sock_(io_) {
        sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(std::string_view data) { asio::write(sock_, asio::buffer(data.data(), data.size())); }
    // Reads until `needle` is in the received text, the peer closes or a read times out.
    std::string read_until(std::string_view needle) {
        while (received_.find(needle) == std::string::npos) {
            if (!read_some()) break;
        }
        return received_;
    }
    // Reads until the peer closes (or a time-out); true when it closed.
    bool read_to_close() {
        for (;;) {
            char buf[65536];
            ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return false;
            received_.append(buf, static_cast<std::size_t>(n));
        }
    }
    bool read_some() {
        char buf[65536];
        ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) return false;
        received_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    const std::string& received() const { return received_; }
    void clear() { received_.clear(); }
    void close() {
        boost::system::error_code ec;
        sock_.close(ec);
    }

private:
    asio::io_context io_;
    tcp::socket sock_;
    std::string received_;
};

// Waits (bounded) until `pred` holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

}  // namespace nimbrel::http::test_support
