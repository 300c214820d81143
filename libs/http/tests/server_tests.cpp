#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/ssl.hpp>
#include <filesystem>

#include "nimbrel/http/client.hpp"
#include "nimbrel/http/server.hpp"
#include "test_certificate.hpp"
#include "test_support.hpp"

namespace nimbrel::http {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using http::test_support::RawConn;
using http::test_support::TestServer;
using ::testing::HasSubstr;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { rt_ = std::move(*runtime::Runtime::create(2, 2)); }
    std::unique_ptr<runtime::Runtime> rt_;
};

// Echoes what it saw: method, target, body size or body error.
Handler echo_handler() {
    return [](Request& req) -> asio::awaitable<Response> {
        std::string b = req.method + " " + req.target + " ";
        b += req.body_error ? "error:" + *req.body_error : std::to_string(req.body.size());
        co_return Response::text(200, b);
    };
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestServer srv(*rt_, echo_handler());
    RawConn c(srv.port());
    c.send("GET /a?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    c.read_until("GET /a?x=1 0");
    c.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    auto text = c.read_until("POST /b 3");
    EXPECT_THAT(text, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(text, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(text, HasSubstr("POST /b 3"));
}

TEST_F(ServerTest, BodyLimitIsExactForLengthAndChunkedBodies) {
    ServerOptions opt;
    opt.body_limit = 1000;
    TestServer srv(*rt_, echo_handler(), opt);
    {
        // Past the parser's own 1 MiB default too.
        ServerOptions big;
        big.body_limit = 3 << 20;
        TestServer srv2(*rt_, echo_handler(), big);
        RawConn c(srv2.port());
        c.send("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 3145728\r\n\r\n" + std::string(3 << 20, 'q'));
        EXPECT_THAT(c.read_until("POST /u 3145728"), HasSubstr("POST /u 3145728"));
    }
    struct Case {
        std::size_t size;
        bool chunked;
        bool ok;
    };
    for (Case k :
         {Case{1000, false, true}, Case{1001, false, false}, Case{1000, true, true}, Case{1001, true, false}}) {
        RawConn c(srv.port());
        std::string body(k.size, 'z');
        if (k.chunked) {
            c.send("POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
            // Two chunks so the limit is crossed by the running total.
            std::size_t half = k.size / 2;
            char hdr[32];
            snprintf(hdr, sizeof hdr, "%zx\r\n", half);
            c.send(std::string(hdr) + body.substr(0, half) + "\r\n");
            snprintf(hdr, sizeof hdr, "%zx\r\n", k.size - half);
            c.send(std::string(hdr) + body.substr(half) + "\r\n0\r\n\r\n");
        } else {
            c.send("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(k.size) + "\r\n\r\n" + body);
        }
        auto text = c.read_until("\r\n\r\n");
        c.read_until(k.ok ? "POST /u 1000" : "error:");
        if (k.ok)
            EXPECT_THAT(c.received(), HasSubstr("POST /u 1000")) << k.size << " chunked=" << k.chunked;
        else
            EXPECT_THAT(c.received(), HasSubstr("error:length limit exceeded")) << k.size << " chunked=" << k.chunked;
        if (!k.ok) {
            EXPECT_THAT(c.received(), HasSubstr("Connection: close"));
        }
    }
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBodyIsSent) {
    TestServer srv(*rt_, echo_handler());
    RawConn c(srv.port());
    c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_THAT(c.read_until("\r\n\r\n"), HasSubstr("HTTP/1.1 100 Continue\r\n"));
    c.send("data");
    EXPECT_THAT(c.read_until("POST /e 4"), HasSubstr("POST /e 4"));
}

TEST_F(ServerTest, DeclaredLengthOverTheLimitGetsNoContinue) {
    ServerOptions opt;
    opt.body_limit = 10;
    TestServer srv(*rt_, echo_handler(), opt);
    RawConn c(srv.port());
    c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n");
    c.read_to_close();
    EXPECT_THAT(c.received(), ::testing::Not(HasSubstr("100 Continue")));
    EXPECT_THAT(c.received(), HasSubstr("error:length limit exceeded"));
}

TEST_F(ServerTest, HeadGetsLengthWithoutBodyAndMalformedRequestGets400) {
    TestServer srv(*rt_, [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "hello"); });
    RawConn c(srv.port());
    c.send("HEAD /m HTTP/1.1\r\nHost: x\r\n\r\nGET /m HTTP/1.1\r\nHost: x\r\n\r\n");
    auto text = c.read_until("hello");
    EXPECT_EQ(text.find("hello"), text.rfind("hello"));  // only the GET carries a body
    EXPECT_THAT(text, HasSubstr("Content-Length: 5\r\n\r\nHTTP/1.1 200 OK"));

    RawConn bad(srv.port());
    bad.send("GET / HTTP/1.1\r\nBad Header\r\n\r\n");
    bad.read_to_close();
    EXPECT_THAT(bad.received(), HasSubstr("HTTP/1.1 400 Bad Request"));
}

TEST_F(ServerTest, HeaderTimeoutClosesSilentConnections) {
    ServerOptions opt;
    opt.header_timeout = 100ms;
    TestServer srv(*rt_, echo_handler(), opt);
    RawConn c(srv.port());
    c.send("GET / HTTP/1.1\r\n");  // never finishes its header
    EXPECT_TRUE(c.read_to_close());
}

// The time-outs guard the client's reads and writes only: a handler or an
// upstream that takes longer than them is waited for, a stalled body is not.
TEST_F(ServerTest, TimeoutsCutStalledClientsButNotSlowAnswers) {
    ServerOptions opt;
    opt.header_timeout = 80ms;
    opt.io_timeout = 80ms;
    class SlowStream : public ByteStream {
    public:
        asio::awaitable<Result<std::optional<std::string>>> next() override {
            if (n_ == 2) co_return std::optional<std::string>();
            asio::steady_timer t(co_await asio::this_coro::executor, 250ms);
            co_await t.async_wait(asio::use_awaitable);
            co_return std::optional<std::string>("piece" + std::to_string(n_++));
        }

    private:
        int n_ = 0;
    };
    TestServer srv(
        *rt_,
        [](Request& req) -> asio::awaitable<Response> {
            asio::steady_timer t(co_await asio::this_coro::executor, 250ms);
            co_await t.async_wait(asio::use_awaitable);
            if (req.target == "/stream") {
                Response r;
                r.stream = std::make_unique<SlowStream>();
                co_return r;
            }
            co_return Response::text(200, "late but whole");
        },
        opt);
    {
        RawConn c(srv.port());
        c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_THAT(c.read_until("late but whole"), HasSubstr("late but whole"));
        // Still open for the next request after the slow one.
        c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_THAT(c.read_until("0\r\n\r\n"), HasSubstr("piece0\r\n6\r\npiece1\r\n0\r\n\r\n"));
    }
    {
        RawConn c(srv.port());
        c.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");  // the rest never comes
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.read_to_close());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_THAT(c.received(), ::testing::Not(HasSubstr("late but whole")));
    }
}

// A stream that yields the given chunks, then ends or fails.
class ListStream : public ByteStream {
public:
    ListStream(std::vector<std::string> chunks, bool fail_at_end) : chunks_(std::move(chunks)), fail_(fail_at_end) {}
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        if (i_ < chunks_.size()) co_return std::optional<std::string>(chunks_[i_++]);
        if (fail_) co_return fail("broken");
        co_return std::optional<std::string>();
    }

private:
    std::vector<std::string> chunks_;
    std::size_t i_ = 0;
    bool fail_;
};

TEST_F(ServerTest, StreamedBodyIsChunkedAndABrokenStreamHasNoLastChunk) {
    bool fail_at_end = false;
    TestServer srv(*rt_, [&](Request&) -> asio::awaitable<Response> {
        Response r;
        r.headers.push_back({"Content-Type", "text/event-stream"});
        r.stream = std::make_unique<ListStream>(std::vector<std::string>{"ab", "cde"}, fail_at_end);
        co_return r;
    });
    {
        RawConn c(srv.port());
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        auto text = c.read_until("0\r\n\r\n");
        EXPECT_THAT(text, HasSubstr("Transfer-Encoding: chunked"));
        EXPECT_THAT(text, HasSubstr("\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"));
    }
    fail_at_end = true;
    {
        RawConn c(srv.port());
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(c.read_to_close());
        EXPECT_THAT(c.received(), HasSubstr("3\r\ncde\r\n"));
        EXPECT_THAT(c.received(), ::testing::Not(HasSubstr("0\r\n\r\n")));
    }
}

// A blocking client over plain TCP or TLS that reports failures instead of
// throwing: a client still uploading when the server gives up sees them.
class Peer {
public:
    Peer(std::uint16_t port, bool tls)
        : ssl_ctx_(asio::ssl::context::tls_client), tls_(tls), plain_(io_), secure_(io_, ssl_ctx_) {
        ssl_ctx_.set_verify_mode(asio::ssl::verify_none);
        tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
        auto& sock = tls ? secure_.next_layer() : plain_;
        sock.connect(at);
        timeval tv{5, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (tls) secure_.handshake(asio::ssl::stream_base::client);
    }
    // False once the server has stopped taking bytes.
    bool send(std::string_view data) {
        boost::system::error_code ec;
        if (tls_)
            asio::write(secure_, asio::buffer(data.data(), data.size()), ec);
        else
            asio::write(plain_, asio::buffer(data.data(), data.size()), ec);
        return !ec;
    }
    // What arrives until `needle` has (as a client that knows the answer's
    // length stops there) or the server closes, a read fails or times out.
    std::string read_until(std::string_view needle = {}) {
        std::string got;
        char buf[16384];
        while (needle.empty() || got.find(needle) == std::string::npos) {
            boost::system::error_code ec;
            const std::size_t n =
                tls_ ? secure_.read_some(asio::buffer(buf), ec) : plain_.read_some(asio::buffer(buf), ec);
            got.append(buf, n);
            if (ec) break;
        }
        return got;
    }

private:
    asio::io_context io_;
    asio::ssl::context ssl_ctx_;
    bool tls_;
    tcp::socket plain_;
    asio::ssl::stream<tcp::socket> secure_;
};

std::shared_ptr<TlsContext> test_tls_context() {
    const char* scratch = std::getenv("NIMBREL_TEST_SCRATCH");
    std::filesystem::path dir = std::filesystem::path(scratch ? scratch : "/tmp") / "tls-linger";
    std::filesystem::create_directories(dir);
    auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    http_test_support::write_test_certificate(cert, key);
    auto tls = load_tls_pem(cert, key);
    EXPECT_TRUE(tls.has_value());
    return tls ? *tls : nullptr;
}

std::string chunk_of(const std::string& data) {
    char hdr[32];
    std::snprintf(hdr, sizeof hdr, "%zx\r\n", data.size());
    return hdr + data + "\r\n";
}

// The server answers before the whole request is read and closes. A client
// that first sends everything and only then reads must still get the answer,
// not a reset: the server reads and drops the rest before it closes.
TEST_F(ServerTest, ClientThatSendsTheWholeRefusedRequestThenReadsGetsTheAnswer) {
    ServerOptions opt;
    opt.body_limit = 1000;
    const std::string big(4 << 20, 'b');
    struct Case {
        const char* name;
        std::string request;
        const char* answer;
    };
    const Case cases[] = {
        {"declared length over the limit",
         "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         "error:length limit exceeded"},
        {"chunked body over the limit",
         "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_of(big) + "0\r\n\r\n",
         "error:length limit exceeded"},
        {"framing refused", "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + big,
         "HTTP/1.1 400 Bad Request"},
        {"head over the header limit", "GET /u HTTP/1.1\r\nHost: x\r\nX-Pad: " + big + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (bool tls : {false, true}) {
        TestServer srv(*rt_, echo_handler(), opt, tls ? test_tls_context() : nullptr);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : " over TCP"));
            // A reset is a race against the client's reads: a few tries show it.
            for (int attempt = 0; attempt < 5; ++attempt) {
                Peer p(srv.port(), tls);
                EXPECT_TRUE(p.send(c.request));
                const auto got = p.read_until(c.answer);
                EXPECT_THAT(got, HasSubstr(c.answer));
                EXPECT_THAT(got, HasSubstr("Connection: close"));
            }
        }
    }
}

// The lingering is bounded: a client that goes on sending is cut off after
// the byte budget, one that neither sends nor closes after the time budget.
TEST_F(ServerTest, LingeringAfterARefusalIsBounded) {
    const std::string head = "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        {
            ServerOptions opt;
            opt.body_limit = 1000;
            opt.linger_bytes = 1 << 20;
            opt.linger_timeout = 30s;
            TestServer srv(*rt_, echo_handler(), opt, tls ? test_tls_context() : nullptr);
            Peer p(srv.port(), tls);
            ASSERT_TRUE(p.send(head));
            const std::string piece(64 * 1024, 'p');
            std::size_t sent = 0;
            while (sent < (256u << 20) && p.send(piece)) sent += piece.size();
            // Kernel buffers hold a few megabytes past the budget at most.
            EXPECT_LT(sent, 64u << 20);
        }
        {
            ServerOptions opt;
            opt.body_limit = 1000;
            opt.linger_timeout = 50ms;
            TestServer srv(*rt_, echo_handler(), opt, tls ? test_tls_context() : nullptr);
            Peer p(srv.port(), tls);
            ASSERT_TRUE(p.send(head + "some"));
            const auto start = std::chrono::steady_clock::now();
            EXPECT_THAT(p.read_until(), HasSubstr("error:length limit exceeded"));
            EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        }
    }
}

// A Transfer-Encoding the body's end cannot be found from is refused and the
// connection closed, so nothing in its body is taken for another request.
TEST_F(ServerTest, TransferEncodingNotEndingInOneChunkedIsRefused) {
    TestServer srv(*rt_, echo_handler());
    const std::string body = "3\r\nabc\r\n0\r\n\r\n";
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* fields;
        bool accepted;
    };
    for (const Case& c : {
             Case{"Transfer-Encoding: chunked\r\n", true},
             Case{"Transfer-Encoding: CHUNKED\r\n", true},
             Case{"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
             Case{"Transfer-Encoding: chunked, identity\r\n", false},
             Case{"Transfer-Encoding: identity\r\n", false},
             Case{"Transfer-Encoding: chunked, chunked\r\n", false},
             Case{"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
             Case{"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false},
             Case{"Transfer-Encoding: \r\n", false},
         }) {
        SCOPED_TRACE(c.fields);
        RawConn conn(srv.port());
        conn.send(std::string("POST /t HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n" + body + smuggled);
        if (c.accepted) {
            EXPECT_THAT(conn.read_until("GET /smuggled 0"), HasSubstr("POST /t 3"));
            continue;
        }
        EXPECT_TRUE(conn.read_to_close());
        EXPECT_THAT(conn.received(), HasSubstr("HTTP/1.1 400 Bad Request"));
        EXPECT_THAT(conn.received(), HasSubstr("Connection: close"));
        EXPECT_THAT(conn.received(), ::testing::Not(HasSubstr("/smuggled")));
        EXPECT_THAT(conn.received(), ::testing::Not(HasSubstr("POST /t")));
    }
}

// Two servers share one budget for the bodies they hold. A body that finds
// no room waits a bounded time for others to be done, then gets 503; every
// share is given back when its exchange ends.
TEST_F(ServerTest, BodiesShareOneBudgetAndWaitBoundedlyForRoom) {
    constexpr std::size_t MiB = 1 << 20;
    auto budget = std::make_shared<BodyBudget>(3 * MiB);
    std::atomic<bool> gate_open{false};
    Handler handler = [&](Request& req) -> asio::awaitable<Response> {
        // /hold keeps its body, and its share, until the gate opens.
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000 && req.target == "/hold" && !gate_open; ++i) {
            t.expires_after(5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return Response::text(200, "got " + std::to_string(req.body.size()));
    };
    ServerOptions opt;
    opt.body_budget = budget;
    opt.body_budget_wait = 300ms;
    TestServer first(*rt_, handler, opt), second(*rt_, handler, opt);
    auto post = [](const char* target, std::size_t size) {
        return std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
               "\r\n\r\n" + std::string(size, 'b');
    };

    RawConn holder(first.port());
    holder.send(post("/hold", 2 * MiB));
    ASSERT_TRUE(test_support::eventually([&] { return budget->in_use() == 2 * MiB; }));

    struct Case {
        const char* name;
        std::string request;
        const char* answer;
    };
    const Case cases[] = {
        {"fits beside the held body", post("/u", MiB), "got 1048576"},
        {"no room within the wait", post("/u", 2 * MiB), "HTTP/1.1 503 Service Unavailable"},
        {"chunked body growing past the room",
         "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_of(std::string(MiB, 'c')) +
             chunk_of(std::string(MiB / 2, 'c')) + "0\r\n\r\n",
         "HTTP/1.1 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer p(second.port(), false);
        EXPECT_TRUE(p.send(c.request));
        EXPECT_THAT(p.read_until(c.answer), HasSubstr(c.answer));
        EXPECT_TRUE(test_support::eventually([&] { return budget->in_use() == 2 * MiB; }));
    }

    // Room made while a body waits: it is taken.
    Peer waiting(second.port(), false);
    EXPECT_TRUE(waiting.send(post("/u", 2 * MiB).substr(0, 100)));
    std::this_thread::sleep_for(50ms);
    gate_open = true;
    EXPECT_THAT(holder.read_until("got 2097152"), HasSubstr("got 2097152"));
    EXPECT_TRUE(waiting.send(post("/u", 2 * MiB).substr(100)));
    EXPECT_THAT(waiting.read_until("got 2097152"), HasSubstr("got 2097152"));
    EXPECT_TRUE(test_support::eventually([&] { return budget->in_use() == 0; }));
}

TEST(LoggableUrl, MasksCredentialsAndQueryValues) {
    EXPECT_EQ(loggable_url("https://user:pw@api.example.test:8443/v1/x?key=secret&flag"),
              "https://***@api.example.test:8443/v1/x?key=***&flag");
    EXPECT_EQ(loggable_url("http://127.0.0.1:1/v1"), "http://127.0.0.1:1/v1");
}

TEST(RequestPath, StripsQueryAndAuthority) {
    Request r;
    for (auto [target, path] : std::vector<std::pair<std::string, std::string>>{
             {"/v1/chat?x=1", "/v1/chat"}, {"", "/"}, {"?q", "/"}, {"http://h:1/a/b?c", "/a/b"}, {"http://h", "/"}}) {
        r.target = target;
        EXPECT_EQ(r.path(), path) << target;
    }
}

}  // namespace
}  // namespace nimbrel::http
