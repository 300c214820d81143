// The CONNECT listener, the tunnel decision, the blind tunnel and the
// upstream connections (direct, overridden, through an upstream proxy).
#include "nimbrel/connect_proxy/server.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "test_support.hpp"

namespace nimbrel::connect_proxy::test {
namespace {

namespace fs = std::filesystem;

// Returns `<base>/connect_proxy/<name>`, wiped and recreated, so each test starts with an empty
// directory.
fs::path scratch_dir(const std::string& name) {
    const char* base = std::getenv("NIMBREL_TEST_SCRATCH");
    fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / "connect_proxy" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Truncates and writes in binary mode, so each call replaces the whole file and CR LF is kept as
// given.
void write_file(const fs::path& p, std::string_view content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

tcp::endpoint loopback(std::uint16_t port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

// The acceptor is destroyed on return, so the port it held is closed and a connect to it is
// refused.
std::uint16_t closed_port(runtime::Runtime& rt) {
    auto acc = bind_loopback(rt);
    return port_of(acc);  // closed when `acc` goes
}

// Connects to `port`, writes `send`, optionally half-closes, and returns
// everything received until the peer closes.
asio::awaitable<std::string> exchange_raw(std::uint16_t port, std::string send, bool half_close) {
    // Failures come back as bracketed text in the result string, so tests can compare a single
    // string.
    auto ex = co_await asio::this_coro::executor;
    TcpStream s(tcp::socket(ex), TimeLimit{5s, std::nullopt});
    if (!co_await s.connect(loopback(port))) co_return "<connect failed>";
    if (!send.empty() && !co_await s.write_all(send)) co_return "<write failed>";
    // The socket is taken out of the TcpStream to send a FIN with shutdown_send, then wrapped
    // again so reading can go on. The shutdown error is ignored.
    if (half_close) {
        auto sock = s.release();
        boost::system::error_code ec;
        sock.shutdown(tcp::socket::shutdown_send, ec);
        s = TcpStream(std::move(sock), TimeLimit{5s, std::nullopt});
    }
    std::string got;
    std::array<char, 4096> buf;
    // Reads until EOF (0 bytes) or an error. An error is appended as "<message>", so bytes
    // received before a reset are still returned.
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return got + "<" + n.error().message() + ">";
        if (*n == 0) co_return got;
        got.append(buf.data(), *n);
    }
}

// Polls the captured log up to 300 times, 10 ms apart (about 3 s), because server coroutines write
// their log lines on runtime threads.
bool wait_for_log(const logging::CaptureSink& sink, std::string_view needle) {
    for (int i = 0; i < 300; ++i) {
        if (sink.text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Captures every level, down to Trace, into `sink_`, so tests can wait for specific log
        // lines.
        logging::set_for_tests(
            logging::LoggerOptions{logging::Filter::at(logging::Level::Trace), false, system_clock(), sink_});
        dir_ = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The file is only named here, not created, so proxies start with no upstream proxy unless
        // a test writes this file.
        proxy_file_ = (dir_ / "upstream-proxy.txt").string();
    }
    // Shutting down the runtime stops the spawned servers before the fixture's members are
    // destroyed.
    void TearDown() override { rt_->shutdown(); }

    // Fills in only the options the caller left at their defaults. The acceptor is bound before
    // the server is spawned, so the returned port accepts connections at once.
    std::uint16_t start_proxy(std::vector<std::string> intercept_domains = {}, ConnectProxyOptions o = {}) {
        auto ca = RootCa::ephemeral();
        EXPECT_TRUE(ca);
        if (o.upstream_proxy_file.empty()) o.upstream_proxy_file = proxy_file_;
        if (!o.resolver) o.resolver = loopback_resolver();
        // An unset head timeout is recognised by comparing it with the default value; a caller who
        // passes that same value explicitly also gets 2 s.
        if (o.timeouts.head == ConnectProxyTimeouts{}.head) o.timeouts.head = 2s;
        ConnectProxyServer server(SocketAddress{"127.0.0.1", 0, false}, *ca,
                                  fake_inspector(intercept_policy(std::move(intercept_domains))), std::move(o));
        auto acc = bind_loopback(*rt_);
        auto port = port_of(acc);
        asio::co_spawn(rt_->executor(), serve_owned(server, std::move(acc)), asio::detached);
        return port;
    }
    std::string talk(std::uint16_t port, std::string send, bool half_close = false) {
        // Blocks the calling thread on the runtime until the exchange coroutine finishes.
        return run(*rt_, exchange_raw(port, std::move(send), half_close));
    }

    std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>();
    std::unique_ptr<runtime::Runtime> rt_ = make_runtime();
    fs::path dir_;
    std::string proxy_file_;
};

// The exact bytes the proxy sends when it accepts a CONNECT, before any tunnel data.
const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

TEST(ConnectLine, ParsesTargets) {
    struct Case {
        std::string line;
        std::string host;
        std::uint16_t port;
    };
    // The method is case-insensitive; a leading '+' and leading zeros are allowed in the port;
    // brackets stay in the host; ":0" gives an empty host and port 0; extra words after the target
    // and a missing CR LF are ignored.
    for (const Case& c : std::vector<Case>{{"CONNECT example.com:443 HTTP/1.1\r\n", "example.com", 443},
                                           {"connect example.com:443 HTTP/1.1\r\n", "example.com", 443},
                                           {"CONNECT example.com:+443 HTTP/1.1", "example.com", 443},
                                           {"CONNECT example.com:000443 HTTP/1.1", "example.com", 443},
                                           {"CONNECT [2001:db8::1]:443 HTTP/1.1", "[2001:db8::1]", 443},
                                           {"CONNECT :0", "", 0},
                                           {"  CONNECT\ta:1  extra words\r\n", "a", 1}}) {
        auto t = parse_connect_line(c.line);
        ASSERT_TRUE(t) << c.line << ": " << t.error().message();
        EXPECT_EQ(*t, (ConnectTarget{c.host, c.port})) << c.line;
    }
}

TEST(ConnectLine, Errors) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"", "empty CONNECT request line"},
        {" \r\n", "empty CONNECT request line"},
        {"GET http://a/ HTTP/1.1", "expected CONNECT, got GET"},
        {"CONNECT", "CONNECT request line missing target"},
        {"CONNECT example.com HTTP/1.1", "CONNECT target example.com is not host:port"},
        {"CONNECT example.com:99999 HTTP/1.1", "invalid port in CONNECT target: example.com:99999"},
        {"CONNECT example.com: HTTP/1.1", "invalid port in CONNECT target: example.com:"},
        {"CONNECT example.com:-1 HTTP/1.1", "invalid port in CONNECT target: example.com:-1"},
        {"CONNECT example.com:+ HTTP/1.1", "invalid port in CONNECT target: example.com:+"},
        {"CONNECT example.com:++443 HTTP/1.1", "invalid port in CONNECT target: example.com:++443"},
        {"CONNECT a\x01:443 HTTP/1.1", "invalid host in CONNECT target: a\\x01:443"},
    };
    for (const auto& [line, want] : cases) {
        auto t = parse_connect_line(line);
        ASSERT_FALSE(t) << line;
        EXPECT_EQ(t.error().message(), want);
    }
}

TEST(HostMatches, DomainsAndSubdomainsOnly) {
    std::vector<std::string> list = {"example.com"};
    // Matching is exact or at a label boundary, ignoring case (Unicode included), with surrounding
    // whitespace trimmed on both sides.
    EXPECT_TRUE(host_matches("example.com", list));
    EXPECT_TRUE(host_matches("Chat.Example.com", list));
    EXPECT_TRUE(host_matches(" chat.example.com\t", {" EXAMPLE.COM "}));
    EXPECT_FALSE(host_matches("badexample.com", list));
    EXPECT_FALSE(host_matches("example.com.evil.net", list));
    EXPECT_FALSE(host_matches("example.com", {}));
    EXPECT_TRUE(host_matches("ÉCOLE.fr", {"école.fr"}));  // Unicode lower-casing
    // A trailing dot names the same host; IPv6 brackets are not part of the address.
    EXPECT_TRUE(host_matches("chat.Example.com.", list));
    EXPECT_TRUE(host_matches("example.com", {"example.com."}));
    // A single trailing dot is dropped; two trailing dots leave a different, non-matching name.
    EXPECT_FALSE(host_matches("example.com..", list));
    EXPECT_TRUE(host_matches("[::1]", {"::1"}));
    EXPECT_FALSE(is_builtin_intercept_host("example.com"));
}

TEST_F(ProxyTest, RunLogsItsAddressAndReturnsBindErrors) {
    auto ca = RootCa::ephemeral();
    ASSERT_TRUE(ca);
    auto insp = fake_inspector(intercept_policy({}));
    ConnectProxyServer any_port(SocketAddress{"127.0.0.1", 0, false}, *ca, insp);
    // A server built without options still gets a default upstream-proxy file path.
    EXPECT_TRUE(any_port.upstream_proxy_file().ends_with("Nimbrel/upstream-proxy.txt"));
    asio::co_spawn(rt_->executor(), any_port.listener()(), asio::detached);
    EXPECT_TRUE(
        wait_for_log(*sink_, "INFO nimbrel_connect_proxy::server: Nimbrel CONNECT proxy listening on 127.0.0.1:"));

    // `taken` stays alive through `run`, so the port is still bound when `clash` tries to bind it.
    auto taken = bind_loopback(*rt_);
    ConnectProxyServer clash(SocketAddress{"127.0.0.1", port_of(taken), false}, *ca, insp);
    auto status = rt_->block_on(clash.run());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Address already in use (os error 98)");
}

TEST_F(ProxyTest, MalformedHeadsGetNoReplyAndAreLogged) {
    auto port = start_proxy();
    std::vector<std::pair<std::string, std::string>> cases = {
        {"CONNECT example.com HTTP/1.1\r\n\r\n", "CONNECT target example.com is not host:port"},
        {"CONNECT example.com:99999 HTTP/1.1\r\n\r\n", "invalid port in CONNECT target: example.com:99999"},
        {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", "expected CONNECT, got GET"},
        {"", "empty CONNECT request line"},
        {"CONNECT a:1 HTTP/1.1\r\n" + std::string(20000, 'x') + "\r\n\r\n", "line exceeds the 16384-byte limit"},
        {"\xff\xfe CONNECT\r\n\r\n", "stream did not contain valid UTF-8"},
    };
    for (const auto& [send, want] : cases) {
        // No HTTP answer at all; a reset (unread bytes) is fine.
        EXPECT_EQ(talk(port, send, true).find("HTTP/"), std::string::npos) << want;
        EXPECT_TRUE(wait_for_log(*sink_, "ended with an error: " + want)) << want << "\n" << sink_->text();
    }
    // Failed connections are logged at WARN with the client address.
    EXPECT_NE(sink_->text().find(" WARN nimbrel_connect_proxy::server: connection from 127.0.0.1:"), std::string::npos);
}

TEST_F(ProxyTest, SlowHeadTimesOut) {
    ConnectProxyOptions o;
    o.timeouts.head = 300ms;
    auto port = start_proxy({}, o);
    // The head deadline closes a client that never finishes its head.
    auto task = [](std::uint16_t p) -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        TcpStream s(tcp::socket(ex), TimeLimit{10s, std::nullopt});
        if (auto c = co_await s.connect(loopback(p)); !c) co_return c.error().message();
        if (auto w = co_await s.write_all("CONNECT a:1 HTTP/1.1\r\n"); !w) co_return w.error().message();
        std::array<char, 64> buf;
        auto n = co_await s.read_some(buf);
        co_return n ? std::to_string(*n) : n.error().message();
    };
    // "0" means the client read a clean EOF: the proxy closed the socket rather than resetting it.
    EXPECT_EQ(run(*rt_, task(port)), "0");
    EXPECT_TRUE(wait_for_log(*sink_, "ended with an error: connection timed out"));
}

TEST_F(ProxyTest, BlindTunnelCarriesPipelinedBytesBothWaysAndHalfCloses) {
    auto echo = start_server(*rt_, echo_script);
    auto port = start_proxy({"example.com"});
    std::string got =
        talk(port, "CONNECT 127.0.0.1:" + std::to_string(echo) + " HTTP/1.1\r\nHost: x\r\n\r\nhello", true);
    EXPECT_EQ(got, kEstablished + "hello");
}

TEST_F(ProxyTest, BulkBlindTransfersArriveIntactAndHalfClose) {
    // Past the first MiB a direction moves through the kernel; bytes, order
    // and the half-close must come out as with the plain copy.
    auto echo = start_server(*rt_, echo_script);
    auto port = start_proxy();
    // The pattern changes per byte and per 4096-byte block: i = 1 gives 131, and i = 4096 gives
    // (4096·131 + 1) & 0xff = 1. Reordered or repeated chunks therefore show up.
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    // Written and read at once: the echo's answer must not wait for the whole upload.
    auto task = [](std::uint16_t proxy_port, std::uint16_t target,
                   const std::string* data) -> asio::awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        tcp::socket sock(ex);
        auto [cec] = co_await sock.async_connect(loopback(proxy_port), kTuple);
        if (cec) co_return "<connect failed>";
        auto send = [](tcp::socket& s, std::string head, const std::string* body) -> asio::awaitable<void> {
            co_await asio::async_write(s, asio::buffer(head), kTuple);
            co_await asio::async_write(s, asio::buffer(*body), kTuple);
            boost::system::error_code ec;
            // The FIN after the body travels through the tunnel; the echo then closes, and
            // `receive` ends on EOF.
            s.shutdown(tcp::socket::shutdown_send, ec);
        };
        auto receive = [](tcp::socket& s, std::string& out) -> asio::awaitable<void> {
            std::array<char, 65536> buf;
            // The loop ends on the first error, EOF included; the 100000-read cap bounds it.
            for (int i = 0; i < 100000; ++i) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
                if (ec) co_return;
                out.append(buf.data(), n);
            }
        };
        std::string got;
        co_await (send(sock, "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n", data) &&
                  receive(sock, got));
        co_return got;
    };
    std::string got = run(*rt_, task(port, echo, &payload));
    ASSERT_EQ(got.size(), kEstablished.size() + payload.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of payload.
    EXPECT_TRUE(got.substr(kEstablished.size()) == payload);
}

TEST_F(ProxyTest, UnreachableTargetGetsTheReplyThenACloseAndALogLine) {
    auto dead = closed_port(*rt_);
    auto port = start_proxy();
    // The client gets the 200 reply and then only a close; the dial failure shows up only in the
    // log.
    EXPECT_EQ(talk(port, "CONNECT 127.0.0.1:" + std::to_string(dead) + " HTTP/1.1\r\n\r\n"), kEstablished);
    EXPECT_TRUE(wait_for_log(*sink_, "Connection refused"));
    // Names outside loopback never reach a real resolver here.
    EXPECT_EQ(talk(port, "CONNECT example.org:443 HTTP/1.1\r\n\r\n"), kEstablished);
    EXPECT_TRUE(wait_for_log(*sink_, "test resolver refuses example.org"));
}

// ---- upstream proxy ----

struct FakeProxy {
    std::string reply;        // written after the request head
    bool then_echo = false;   // afterwards behave as the target (an echo)
    std::string speak_first;  // target bytes sent right behind the reply
    // Guards `heads`, which the script writes on runtime threads while the test reads it.
    std::mutex mu;
    // Each request head received, as full text including the final blank line.
    std::vector<std::string> heads;
};

// Reads head lines until the blank CR LF line; on EOF or a read error it closes without recording
// anything. After recording, an empty `reply` means closing without an answer. Otherwise it writes
// the reply plus `speak_first` and, with `then_echo`, echoes everything that follows.
asio::awaitable<void> fake_proxy_script(std::shared_ptr<FakeProxy> p, tcp::socket s) {
    TcpStream st(std::move(s), TimeLimit{5s, std::nullopt});
    BufferedReader r(st);
    std::string head;
    for (;;) {
        auto l = co_await r.read_line(8192);
        // Lines keep their CR LF ending, so only EOF or an error gives an empty line.
        if (!l || l->empty()) co_return;
        head += *l;
        if (*l == "\r\n") break;
    }
    {
        std::lock_guard lock(p->mu);
        p->heads.push_back(head);
    }
    if (p->reply.empty()) co_return;
    const std::string reply = p->reply + p->speak_first;
    if (!co_await st.write_all(reply)) co_return;
    if (!p->then_echo) co_return;
    // Bytes the client sent right behind its head may already sit in the reader's buffer; they are
    // echoed first so none are lost.
    std::string ahead = r.take_buffered();
    if (!ahead.empty() && !co_await st.write_all(ahead)) co_return;
    std::array<char, 4096> buf;
    for (;;) {
        auto n = co_await st.read_some(buf);
        if (!n || *n == 0) break;
        if (!co_await st.write_all(std::string_view(buf.data(), *n))) break;
    }
}

std::uint16_t start_fake_proxy(runtime::Runtime& rt, const std::shared_ptr<FakeProxy>& p) {
    // Every accepted connection shares the same FakeProxy state.
    return start_server(rt, [p](tcp::socket s) { return fake_proxy_script(p, std::move(s)); });
}

TEST_F(ProxyTest, ChainsThroughTheUpstreamProxyAndKeepsBytesItSentAhead) {
    auto fp = std::make_shared<FakeProxy>();
    fp->reply = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n";
    fp->then_echo = true;
    fp->speak_first = "banner;";
    auto pport = start_fake_proxy(*rt_, fp);
    // The spaces and CR LF around the address must be trimmed by the reader.
    write_file(proxy_file_, "  127.0.0.1:" + std::to_string(pport) + "\r\n");
    auto port = start_proxy();
    // "banner;" arrives right behind the upstream's 200, and it must reach the client ahead of the
    // echoed "ping".
    EXPECT_EQ(talk(port, "CONNECT example.com:443 HTTP/1.1\r\n\r\nping", true), kEstablished + "banner;ping");
    std::lock_guard lock(fp->mu);
    ASSERT_EQ(fp->heads.size(), 1u);
    // The proxy sends exactly the CONNECT line, a Host header and the blank line, nothing more.
    EXPECT_EQ(fp->heads[0], "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
}

class DialTest : public ProxyTest {
protected:
    // Calls dial_upstream directly with the loopback resolver and returns only success or the
    // error, closing any connection it made.
    Status dial(std::string host, std::uint16_t port, std::optional<HostOverrides> overrides = {},
                std::optional<tcp::endpoint> own_listener = std::nullopt) {
        DialOptions o{loopback_resolver(), 2s, 2s, std::move(own_listener)};
        auto task = [](std::string h, std::uint16_t p, std::optional<HostOverrides> ov, std::string file,
                       DialOptions opt) -> asio::awaitable<Status> {
            auto c = co_await dial_upstream(h, p, ov, file, opt);
            if (!c) co_return std::unexpected(c.error());
            co_return Status{};
        };
        return run(*rt_, task(std::move(host), port, std::move(overrides), proxy_file_, o));
    }
    // Expects the dial to fail and returns its message, or "" when it unexpectedly succeeds.
    std::string dial_error(std::string host, std::uint16_t port, std::optional<HostOverrides> overrides = {},
                           std::optional<tcp::endpoint> own_listener = std::nullopt) {
        auto r = dial(std::move(host), port, std::move(overrides), std::move(own_listener));
        EXPECT_FALSE(r);
        return r ? "" : r.error().message();
    }
};

TEST_F(DialTest, ProxyRefusalsAndFailures) {
    auto refusing = std::make_shared<FakeProxy>();
    refusing->reply = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n";
    auto rport = start_fake_proxy(*rt_, refusing);
    const std::string proxy = "127.0.0.1:" + std::to_string(rport);
    write_file(proxy_file_, proxy);
    EXPECT_EQ(
        dial_error("example.com", 443),
        "upstream proxy " + proxy + " refused CONNECT example.com:443: HTTP/1.1 407 Proxy Authentication Required");

    auto silent = std::make_shared<FakeProxy>();
    write_file(proxy_file_, "127.0.0.1:" + std::to_string(start_fake_proxy(*rt_, silent)));
    // A proxy that records the head but sends nothing yields this message.
    EXPECT_EQ(dial_error("example.com", 443), "upstream proxy closed the connection before responding to CONNECT");

    // A proxy that cannot be reached is never bypassed with a direct connection.
    write_file(proxy_file_, "proxy.example.net");
    // The echo target is reachable, yet with an unusable proxy address the dial still fails
    // instead of going direct.
    EXPECT_EQ(dial_error("127.0.0.1", start_server(*rt_, echo_script)),
              "failed to reach the upstream proxy proxy.example.net: invalid proxy address: expected host:port");
    write_file(proxy_file_, "127.0.0.1:" + std::to_string(closed_port(*rt_)));
    EXPECT_TRUE(dial_error("example.com", 443).starts_with("failed to reach the upstream proxy 127.0.0.1:"));
    write_file(proxy_file_, "evil.example:8080\x01");
    // The control byte from the file must not appear in the error message.
    EXPECT_EQ(dial_error("example.com", 443).find('\x01'), std::string::npos);
}

TEST_F(DialTest, HttpOneZeroReplyIsAccepted) {
    auto fp = std::make_shared<FakeProxy>();
    fp->reply = "HTTP/1.0 200 OK\r\n\r\n";
    write_file(proxy_file_, "127.0.0.1:" + std::to_string(start_fake_proxy(*rt_, fp)));
    EXPECT_TRUE(dial("example.com", 443));
}

TEST_F(DialTest, OverridesAreExactAndBeatTheProxy) {
    auto echo = start_server(*rt_, echo_script);
    write_file(proxy_file_, "127.0.0.1:" + std::to_string(closed_port(*rt_)));
    HostOverrides ov{{"example.com", SocketAddress{"127.0.0.1", echo, false}}};
    EXPECT_TRUE(dial("example.com", 443, ov));
    // Override keys match exactly: "Example.com" misses the override and goes to the proxy, whose
    // port is closed.
    EXPECT_TRUE(dial_error("Example.com", 443, ov).starts_with("failed to reach the upstream proxy"));
    // Direct (no file): names go through the resolver seam.
    fs::remove(proxy_file_);
    // Without the file, the dial goes direct and names go through the resolver.
    EXPECT_EQ(dial_error("example.com", 443), "test resolver refuses example.com");
    EXPECT_TRUE(dial("localhost", echo));
}

TEST_F(DialTest, AnUpstreamProxyThatIsThisListenerIsIgnored) {
    // Chaining to ourselves would open one tunnel after the other to itself.
    auto own = bind_loopback(*rt_);
    const std::string p = std::to_string(port_of(own));
    auto echo = start_server(*rt_, echo_script);
    for (const std::string& text : {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p, "127.0.0.1:000" + p,
                                    "127.8.9.10:" + p, "0.0.0.0:" + p, "[::ffff:127.0.0.1]:" + p}) {
        write_file(proxy_file_, text);
        EXPECT_TRUE(dial("127.0.0.1", echo, {}, own.local_endpoint())) << text;
        // The log line quotes the address exactly as written in the file.
        EXPECT_TRUE(wait_for_log(*sink_, "upstream proxy " + text + " is this proxy's own listener; ignored")) << text;
    }
    // Another port is a proxy like any other, and it is used.
    write_file(proxy_file_, "127.0.0.1:" + std::to_string(closed_port(*rt_)));
    EXPECT_TRUE(
        dial_error("127.0.0.1", echo, {}, own.local_endpoint()).starts_with("failed to reach the upstream proxy"));
}

TEST_F(ProxyTest, ChainingToItselfStaysOneTunnel) {
    auto echo = start_server(*rt_, echo_script);
    auto port = start_proxy();
    // The leading zero before the port must not hide that this address is the proxy's own
    // listener.
    write_file(proxy_file_, "localhost:0" + std::to_string(port));
    std::string got = talk(port, "CONNECT 127.0.0.1:" + std::to_string(echo) + " HTTP/1.1\r\n\r\nhello", true);
    EXPECT_EQ(got, kEstablished + "hello");
}

TEST(UpstreamProxyFile, ReadAndTrimmed) {
    auto dir = scratch_dir("UpstreamProxyFile");
    auto p = (dir / "upstream-proxy.txt").string();
    EXPECT_EQ(read_upstream_proxy(p), std::nullopt);
    // Empty, whitespace-only, invalid UTF-8 and a 5000-character line all read as no proxy.
    for (const std::string& none : std::vector<std::string>{"", "  \r\n\t", "\xff\xfe", std::string(5000, 'a')}) {
        write_file(p, none);
        EXPECT_EQ(read_upstream_proxy(p), std::nullopt) << none.size();
    }
    write_file(p, "  10.0.0.5:3128\r\n");
    EXPECT_EQ(read_upstream_proxy(p), "10.0.0.5:3128");
    // A path that names a directory also reads as no proxy.
    EXPECT_EQ(read_upstream_proxy(dir.string()), std::nullopt);  // a directory
}

TEST(UpstreamProxyFile, AddressesAreValidated) {
    struct Case {
        std::string text;
        std::string host;
        std::uint16_t port;
    };
    for (const Case& c : std::vector<Case>{{"10.0.0.5:3128", "10.0.0.5", 3128},
                                           {"proxy.corp.example:8080", "proxy.corp.example", 8080},
                                           {"[::1]:3128", "::1", 3128},
                                           {"proxy:000008080", "proxy", 8080}}) {
        auto a = parse_proxy_address(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
    }
    for (std::string bad :
         {"proxy.example.net", "http://proxy:8080", "user@proxy:8080", "proxy:0", "proxy:000", "proxy:65536",
          "proxy:+80", "proxy:80a", "::1:3128", "[zz]:80", "pro xy:80", "proxy..corp:80", ":80", "proxy:"}) {
        EXPECT_FALSE(parse_proxy_address(bad)) << bad;
    }
}

}  // namespace
}  // namespace nimbrel::connect_proxy::test
