#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netdb.h>
#include <unistd.h>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "nimbrel/base/text.hpp"
#include "nimbrel/http/client.hpp"
#include "nimbrel/http/server.hpp"
#include "test_certificate.hpp"
#include "test_support.hpp"

namespace nimbrel::http {
namespace {

using namespace std::chrono_literals;
using http::test_support::eventually;
using http::test_support::TestServer;
using ::testing::ElementsAre;

// Every case runs twice: from the shared executor (transfers on the
// client's own threads) and from a connection context (transfers on that
// context's thread, as the gateway's handlers make them).
class ClientTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        rt_ = std::move(*runtime::Runtime::create(2, 2));
        client_ = *HttpClient::create();
    }
    template <class T>
    T call(asio::awaitable<T> task) {
        if (!GetParam()) return rt_->block_on(std::move(task));
        auto ex = runtime::connection_executor(rt_->executor());
        EXPECT_TRUE(runtime::runs_on_one_thread(ex));
        return asio::co_spawn(ex, std::move(task), asio::use_future).get();
    }
    std::unique_ptr<runtime::Runtime> rt_;
    std::shared_ptr<HttpClient> client_;
};

INSTANTIATE_TEST_SUITE_P(Callers, ClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnConnectionContext" : "OnSharedExecutor"; });

TEST_P(ClientTest, SendsOnlyTheGivenHeadersAndDecodesNothingItWasNotAskedTo) {
    Headers seen;
    std::string seen_body, seen_method;
    TestServer srv(*rt_, [&](Request& r) -> asio::awaitable<Response> {
        seen = r.headers;
        seen_body = r.body;
        seen_method = r.method;
        Response res = Response::text(201, "done");
        res.headers.push_back({"X-Multi", "1"});
        res.headers.push_back({"X-Multi", "2"});
        co_return res;
    });
    ClientRequest req;
    req.method = "POST";
    req.url = srv.url("/p?q=1");
    req.headers = {
        {"X-A", "1"}, {"Authorization", "a"}, {"Authorization", "b"}, {"Accept-Encoding", "br"}, {"X-Empty", ""}};
    req.body = "payload";
    auto res = call([&]() -> asio::awaitable<Result<ClientResponse>> { co_return co_await client_->send(req); }());
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 201u);
    EXPECT_EQ(header_values(res->headers, "x-multi"), (std::vector<std::string_view>{"1", "2"}));
    auto body = call(read_all(*res->body, 1000));
    EXPECT_EQ(*body, "done");

    EXPECT_EQ(seen_method, "POST");
    EXPECT_EQ(seen_body, "payload");
    std::vector<std::string> names;
    for (auto& h : seen) names.push_back(ascii_lower(h.name));
    EXPECT_THAT(names, ElementsAre("host", "accept-encoding", "x-a", "authorization", "authorization", "x-empty",
                                   "content-length"));
    EXPECT_THAT(header_values(seen, "authorization"), ElementsAre("a", "b"));
    EXPECT_NE(*find_header(seen, "accept-encoding"), "br");  // the client's own negotiation
}

// Yields `count` chunks of `size` bytes, each after a short pause; counts its own destruction.
class SlowStream : public ByteStream {
public:
    SlowStream(int count, std::size_t size, std::chrono::milliseconds gap, std::atomic<bool>& dropped)
        : count_(count), size_(size), gap_(gap), dropped_(dropped) {}
    ~SlowStream() override { dropped_ = true; }
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        if (i_ >= count_) co_return std::optional<std::string>();
        if (gap_.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, gap_);
            co_await t.async_wait(asio::use_awaitable);
        }
        std::string s(size_, static_cast<char>('a' + (i_ % 26)));
        ++i_;
        co_return std::optional<std::string>(std::move(s));
    }

private:
    int count_, i_ = 0;
    std::size_t size_;
    std::chrono::milliseconds gap_;
    std::atomic<bool>& dropped_;
};

TEST_P(ClientTest, SlowReaderStillGetsEveryByteInOrder) {
    std::atomic<bool> dropped{false};
    TestServer srv(*rt_, [&](Request&) -> asio::awaitable<Response> {
        Response r;
        r.stream = std::make_unique<SlowStream>(300, 1000, 0ms, dropped);
        co_return r;
    });
    auto got = call([&]() -> asio::awaitable<std::string> {
        ClientRequest req{"GET", srv.url(), {}, ""};
        auto res = co_await client_->send(std::move(req));
        EXPECT_TRUE(res.has_value());
        std::string all;
        for (int i = 0;; ++i) {
            auto item = co_await res->body->next();
            EXPECT_TRUE(item.has_value());
            if (!item || !*item) break;
            all += **item;
            if (i % 10 == 0) {  // let the sender fill the socket while curl is paused
                asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        }
        co_return all;
    }());
    ASSERT_EQ(got.size(), 300'000u);
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != static_cast<char>('a' + (i / 1000) % 26)) FAIL() << "byte " << i;
}

TEST_P(ClientTest, DroppingTheBodyCancelsTheTransfer) {
    std::atomic<bool> dropped{false};
    TestServer srv(*rt_, [&](Request&) -> asio::awaitable<Response> {
        Response r;
        r.stream = std::make_unique<SlowStream>(1'000'000, 100, 5ms, dropped);
        co_return r;
    });
    call([&]() -> asio::awaitable<void> {
        ClientRequest req{"GET", srv.url(), {}, ""};
        auto res = co_await client_->send(std::move(req));
        EXPECT_TRUE(res.has_value());
        auto item = co_await res->body->next();
        EXPECT_TRUE(item.has_value() && *item);
    }());
    EXPECT_TRUE(eventually([&] { return client_->active_transfers() == 0; }));
    EXPECT_TRUE(eventually([&] { return dropped.load(); }));  // the server saw the client go away
}

// A transfer made on a connection context lives on that context: when the
// runtime goes away mid-answer, the transfer is failed and freed with it.
TEST(ClientOnConnectionContext, RuntimeGoingAwayMidTransferEndsItCleanly) {
    auto rt_ = std::move(*runtime::Runtime::create(2, 2));
    auto client_ = *HttpClient::create();
    std::atomic<bool> dropped{false};
    std::atomic<bool> got_head{false};
    {
        // Only the listener goes with this scope; the slow answer goes on.
        TestServer srv(*rt_, [&](Request&) -> asio::awaitable<Response> {
            Response r;
            r.stream = std::make_unique<SlowStream>(1'000'000, 100, 20ms, dropped);
            co_return r;
        });
        auto ex = runtime::connection_executor(rt_->executor());
        asio::co_spawn(
            ex,
            [&got_head, client = client_, url = srv.url()]() -> asio::awaitable<void> {
                ClientRequest req{"GET", url, {}, ""};
                auto res = co_await client->send(std::move(req));
                got_head = res.has_value();
                if (res)
                    for (;;) {
                        auto item = co_await res->body->next();
                        if (!item || !*item) break;
                    }
            },
            asio::detached);
        EXPECT_TRUE(eventually([&] { return got_head.load(); }));
    }
    rt_->shutdown();
    rt_.reset();  // the reader and its transfer are torn down with the contexts
}

// A host name goes through libcurl's resolver thread, which reports back on
// a descriptor of its own: the transfer must not wait for a time-out.
TEST_P(ClientTest, HostNamesAreResolvedWithoutStalling) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool loopback = false;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
        for (auto* a = found; a; a = a->ai_next)
            if ((ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127) loopback = true;
        ::freeaddrinfo(found);
    }
    if (!loopback || std::string_view(name) == "localhost")
        GTEST_SKIP() << "this host's name does not resolve to a loopback address";
    TestServer srv(*rt_, [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "by name"); });
    const auto start = std::chrono::steady_clock::now();
    auto body = call([&]() -> asio::awaitable<Result<std::string>> {
        ClientRequest req{"GET", "http://" + std::string(name) + ":" + std::to_string(srv.port()) + "/", {}, ""};
        auto res = co_await client_->send(std::move(req));
        if (!res) co_return fail(res.error());
        co_return co_await read_all(*res->body, 100);
    }());
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, "by name");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_P(ClientTest, UnreachableUpstreamFailsTheSend) {
    // Bound but not listening: connecting is refused, and no other test can
    // take the port meanwhile (a closed listener's port could be reused).
    asio::ip::tcp::socket held(rt_->executor());
    held.open(asio::ip::tcp::v4());
    held.bind({asio::ip::make_address("127.0.0.1"), 0});
    const auto port = held.local_endpoint().port();
    auto res = call([&]() -> asio::awaitable<Result<ClientResponse>> {
        ClientRequest req{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""};
        co_return co_await client_->send(std::move(req));
    }());
    ASSERT_FALSE(res.has_value());
    EXPECT_FALSE(res.error().message().empty());
}

TEST_P(ClientTest, ReadAllStopsAtTheCap) {
    TestServer srv(
        *rt_, [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, std::string(5000, 'x')); });
    auto r = call([&]() -> asio::awaitable<Result<std::string>> {
        ClientRequest req{"GET", srv.url(), {}, ""};
        auto res = co_await client_->send(std::move(req));
        co_return co_await read_all(*res->body, 4999);
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "body exceeds 4999 bytes");
}

TEST_P(ClientTest, ServesOverTlsFromPemFiles) {
    const char* scratch = std::getenv("NIMBREL_TEST_SCRATCH");
    std::filesystem::path dir = std::filesystem::path(scratch ? scratch : "/tmp") / "tls";
    std::filesystem::create_directories(dir);
    auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    http_test_support::write_test_certificate(cert, key);

    auto missing = load_tls_pem((dir / "none.pem").string(), key);
    EXPECT_FALSE(missing.has_value());

    auto tls = load_tls_pem(cert, key);
    ASSERT_TRUE(tls.has_value()) << tls.error().message();
    TestServer srv(
        *rt_, [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "secure"); }, {}, *tls);
    ClientOptions opt;
    opt.ca_file = cert;
    auto client = *HttpClient::create(opt);
    auto body = call([&]() -> asio::awaitable<Result<std::string>> {
        ClientRequest req{"GET", "https://127.0.0.1:" + std::to_string(srv.port()) + "/", {}, ""};
        auto res = co_await client->send(std::move(req));
        if (!res) co_return fail(res.error());
        co_return co_await read_all(*res->body, 100);
    }());
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, "secure");
}

// Sockets of this process's network namespace connected to 127.0.0.1:`port`
// and still open at the TCP level: established or half-closed by the peer
// (CLOSE_WAIT). Accepted sockets have `port` as their local port, not as the
// remote one, so only client ends count.
struct HeldSockets {
    int established = 0, close_wait = 0;
    std::vector<unsigned long> ports;  // local ports of the established ones
    int total() const { return established + close_wait; }
};
HeldSockets client_sockets_to(std::uint16_t port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    HeldSockets held;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        const auto colon = remote.find(':');
        if (colon == std::string::npos || std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
        if (state == "01") {
            ++held.established;
            held.ports.push_back(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        }
        if (state == "08") ++held.close_wait;
    }
    return held;
}

asio::awaitable<bool> get_ok(HttpClient& client, std::string url) {
    ClientRequest req{"GET", std::move(url), {}, ""};
    auto res = co_await client.send(std::move(req));
    if (!res) co_return false;
    auto body = co_await read_all(*res->body, 100);
    co_return body&&* body == "ok";
}

// `n` requests at once from the calling executor; the upstream holds each
// answer until all have arrived, so each takes a connection of its own.
asio::awaitable<int> burst(std::shared_ptr<HttpClient> client, std::string url, int n) {
    auto ex = co_await asio::this_coro::executor;
    auto ok = std::make_shared<std::atomic<int>>(0), ended = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < n; ++i)
        asio::co_spawn(
            ex,
            [client, url, ok, ended]() -> asio::awaitable<void> {
                if (co_await get_ok(*client, url)) ++*ok;
                ++*ended;
            },
            asio::detached);
    asio::steady_timer t(ex);
    for (int i = 0; i < 5000 && *ended < n; ++i) {
        t.expires_after(2ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return ok->load();
}

struct IdleCase {
    const char* what;
    int burst;
    long bound;
    std::chrono::seconds max_age;
    std::chrono::milliseconds upstream_idle;  // the upstream closes connections idle this long
    int held_at_end;
};

TEST_P(ClientTest, IdleConnectionsAreBoundedAndDroppedWhenDeadOrOld) {
    const IdleCase cases[] = {
        {"the upstream closes them", 8, 16, 60s, 500ms, 0},
        {"a burst past the bound", 12, 4, 60s, 30s, 4},
        {"idle past their age", 4, 16, 1s, 30s, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> arrived{0};
        ServerOptions so;
        so.header_timeout = c.upstream_idle;
        TestServer srv(
            *rt_,
            [&](Request&) -> asio::awaitable<Response> {
                ++arrived;
                asio::steady_timer t(co_await asio::this_coro::executor);
                for (int i = 0; i < 2500 && arrived < c.burst; ++i) {
                    t.expires_after(2ms);
                    co_await t.async_wait(asio::use_awaitable);
                }
                co_return Response::text(200, "ok");
            },
            so);
        ClientOptions opt;
        opt.threads = 1;
        opt.max_idle_connections = c.bound;
        opt.idle_connection_max_age = c.max_age;
        auto client = *HttpClient::create(opt);
        EXPECT_EQ(call(burst(client, srv.url(), c.burst)), c.burst);
        int most = client_sockets_to(srv.port()).total();
        EXPECT_LE(most, c.bound);
        // No request follows: the client must act on its own. The socket
        // table is read every 20 ms for at most 10 s.
        HeldSockets held;
        for (int i = 0; i < 500; ++i) {
            held = client_sockets_to(srv.port());
            most = std::max(most, held.total());
            if (held.close_wait == 0 && held.total() == c.held_at_end) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(held.close_wait, 0);
        EXPECT_EQ(held.total(), c.held_at_end);
        EXPECT_LE(most, c.bound);
    }
}

// Dropping what the other upstream closed leaves the live connection cached,
// and the next request to its upstream goes out on it.
TEST_P(ClientTest, LiveKeptConnectionOutlastsTheSweepAndIsReused) {
    auto ok = [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); };
    TestServer live(*rt_, ok);
    ServerOptions closing;
    closing.header_timeout = 300ms;
    TestServer dying(*rt_, ok, closing);
    ClientOptions opt;
    opt.threads = 1;
    auto client = *HttpClient::create(opt);
    auto seen = call([&]() -> asio::awaitable<std::vector<std::vector<unsigned long>>> {
        std::vector<std::vector<unsigned long>> seen;
        EXPECT_TRUE(co_await get_ok(*client, live.url()));
        seen.push_back(client_sockets_to(live.port()).ports);
        EXPECT_TRUE(co_await get_ok(*client, dying.url()));
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 500 && client_sockets_to(dying.port()).total() > 0; ++i) {
            t.expires_after(20ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(client_sockets_to(dying.port()).total(), 0);
        seen.push_back(client_sockets_to(live.port()).ports);
        EXPECT_TRUE(co_await get_ok(*client, live.url()));
        seen.push_back(client_sockets_to(live.port()).ports);
        co_return seen;
    }());
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
}

}  // namespace
}  // namespace nimbrel::http
