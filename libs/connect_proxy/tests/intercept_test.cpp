// Intercepted tunnels end to end on loopback: a browser that trusts the
// proxy's test root, the CONNECT proxy, and a TLS origin whose certificate
// comes from a second test CA that the proxy is told to trust.
#include "nimbrel/connect_proxy/intercept.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "compress.hpp"
#include "test_support.hpp"

namespace nimbrel::connect_proxy::test {
namespace {

constexpr const char* kHost = "chat.example.test";

// Builds a TLS client context that checks the peer against the given roots; nothing else is loaded
// into its store here, so an empty list (as in UntrustingBrowserEndsTheTunnelAtTheHandshake)
// refuses every certificate. d2i_X509 advances p past the parsed DER, and the store keeps its own
// reference to each added certificate, so the local one is freed straight away.
std::unique_ptr<asio::ssl::context> client_ctx(const std::vector<const RootCa*>& trusted) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_verify(ctx->native_handle(), SSL_VERIFY_PEER, nullptr);
    for (const RootCa* ca : trusted) {
        const unsigned char* p = ca->cert_der().data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(ca->cert_der().size()));
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), x);
        X509_free(x);
    }
    return ctx;
}

// CONNECT, then TLS as a browser would (SNI, host-name or address check).
struct Tunnel {
    // True only when the proxy answered with exactly the 200 status line followed at once by a
    // blank line; tls is non-null only when this is true.
    bool established = false;
    // Holds the first connect, write or handshake failure. A failed handshake still leaves tls
    // set, so callers test both tls and error.
    std::string error;
    std::unique_ptr<TlsStream> tls;
};

// Plays the browser side: dials the proxy on loopback, sends CONNECT host:target_port, checks the
// proxy's two-line answer, then runs a TLS client handshake over the same socket.
asio::awaitable<Tunnel> open_tunnel(std::uint16_t proxy_port, asio::ssl::context& ctx, std::string host,
                                    std::string target_port = "443") {
    Tunnel out;
    auto ex = co_await asio::this_coro::executor;
    // Both the connect and the later handshake use a 5-second limit, so a stalled proxy fails the
    // test rather than hanging it.
    TcpStream tcp(tcp::socket(ex), TimeLimit{5s, std::nullopt});
    if (auto c = co_await tcp.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port)); !c) {
        out.error = c.error().message();
        co_return out;
    }
    // With host chat.example.test and the default port this sends "CONNECT chat.example.test:443
    // HTTP/1.1", then a Host header without the port, then the blank line ending the head.
    const std::string connect = "CONNECT " + host + ":" + target_port + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    if (auto w = co_await tcp.write_all(connect); !w) {
        out.error = w.error().message();
        co_return out;
    }
    // Exactly two lines are read, so any header line in the proxy's 200 answer makes the
    // blank-line check fail and the tunnel count as not established.
    BufferedReader head(tcp);
    auto status = co_await head.read_line(1024);
    auto blank = co_await head.read_line(1024);
    out.established = status && *status == "HTTP/1.1 200 Connection Established\r\n" && blank && *blank == "\r\n";
    if (!out.established) co_return out;

    // Bytes the reader already pulled in past the blank line may be the start of the proxy's TLS
    // handshake; PrefixedSocket hands them to TLS ahead of the socket's own data so none are lost.
    std::string ahead = head.take_buffered();
    out.tls =
        std::make_unique<TlsStream>(PrefixedSocket(tcp.release(), std::move(ahead)), ctx, TimeLimit{5s, std::nullopt});
    // Name checks are set on the SSL object before the handshake starts, because verification
    // happens during it.
    SSL* ssl = out.tls->native_handle();
    // An address literal is checked against the certificate's IP entries and sends no SNI. The
    // IPv6 test passes "[::1]" here with a leaf issued for "::1".
    if (auto ip = ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip->to_string().c_str());
    } else {
        // Trailing-dot spellings such as "chat.example.test." are sent in SNI and matched without
        // the dot, so they must verify against the leaf for the plain name.
        const std::string name(without_trailing_dot(host));
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set1_host(ssl, name.c_str());
    }
    // A handshake failure is recorded in error while tls stays set and established stays true.
    if (auto hs = co_await out.tls->handshake(asio::ssl::stream_base::client); !hs) out.error = hs.error().message();
    co_return out;
}

struct Session {
    // Copied from the tunnel: a tunnel can be established and still fail at the handshake.
    bool established = false;
    std::string error;  // first failure, if any
    // One entry per request that got a complete answer, in request order; it stops growing at the
    // first failure or close.
    std::vector<HttpMessage> responses;
    // Set when the stream ended cleanly before any byte of the next answer arrived, as opposed to
    // a read error, which goes to error.
    bool closed_by_proxy = false;
};

// Each raw request in turn with its response read back.
asio::awaitable<Session> browse(std::uint16_t proxy_port, asio::ssl::context& ctx, std::string host,
                                std::vector<std::string> requests, std::string target_port = "443") {
    // Sends each request only after the previous answer is fully read, so every answer lines up
    // with its request on the one tunnel.
    Session out;
    Tunnel t = co_await open_tunnel(proxy_port, ctx, host, target_port);
    out.established = t.established;
    out.error = t.error;
    // Stops before any request when the tunnel was refused or its handshake failed; responses then
    // stays empty.
    if (!t.tls || !out.error.empty()) co_return out;
    // One reader serves the whole session, so bytes read past one answer stay buffered for the
    // next instead of being dropped.
    BufferedReader reader(*t.tls);
    for (const auto& raw : requests) {
        if (auto w = co_await t.tls->write_all(raw); !w) {
            out.error = w.error().message();
            co_return out;
        }
        ReadOptions o;
        o.read_to_eof = true;  // the proxy frames every answer, so this reads only to the end of one
        // An answer to HEAD has no body whatever its Content-Length says; without this the reader
        // would wait for, say, 1234 bytes that never come.
        o.head_request = raw.starts_with("HEAD ");
        auto m = co_await read_message(reader, o);
        if (!m) {
            out.error = m.error().message();
            co_return out;
        }
        // The outer result is the read error; an empty inner value means the proxy closed at a
        // message boundary.
        if (!*m) {
            out.closed_by_proxy = true;
            co_return out;
        }
        out.responses.push_back(std::move(**m));
    }
    // Reached only when every request got an answer.
    t.tls->close();
    co_return out;
}

// Polls the captured log for up to 300 × 10 ms, about 3 seconds, because the proxy may write a log
// line after the browser already has its answer.
bool wait_for_log(const logging::CaptureSink& sink, std::string_view needle) {
    for (int i = 0; i < 300; ++i) {
        if (sink.text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Builds a POST to /api/chat with a Content-Length taken from the body, e.g. post("1") gives
// "Content-Length: 1" and body "1".
std::string post(const std::string& body, const std::string& content_type = "application/json") {
    return "POST /api/chat HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test gets a fresh runtime, two throwaway CAs (one the proxy signs with, one the origin's
// certificate comes from), a capturing log sink and a scripted TLS origin; start_proxy must be
// called before any session.
class InterceptTest : public ::testing::Test {
protected:
    // Logging goes to sink_ at Trace level so every message the proxy writes can be searched for
    // by wait_for_log.
    void SetUp() override {
        logging::set_for_tests(
            logging::LoggerOptions{logging::Filter::at(logging::Level::Trace), false, system_clock(), sink_});
        // The default origin presents a leaf for kHost from origin_ca_, which the proxy trusts
        // only through upstream_roots; tests that need another certificate replace origin_->ctx
        // before start_proxy.
        auto leaf = origin_ca_.issue_leaf(kHost);
        ASSERT_TRUE(leaf);
        auto ctx = browser_tls_context(*leaf);
        ASSERT_TRUE(ctx);
        origin_->ctx = std::move(*ctx);
        // Default origin behaviour: echo the request body after "answer:", so an empty GET body
        // yields "answer:".
        origin_->respond = [](const HttpMessage& req) { return ok_response("answer:" + req.body); };
        // The lambda copies the shared_ptr, so every accepted connection shares the same Origin
        // state (counters, seen requests, respond) that the test reads.
        origin_port_ = start_server(*rt_, [o = origin_](tcp::socket s) { return origin_script(o, std::move(s)); });
    }
    // The detached proxy and origin coroutines run on rt_, which is shut down at the end of every
    // test.
    void TearDown() override { rt_->shutdown(); }

    // `made_ahead`: the configuration trusting the origin's CA is handed over
    // built, as start-up does, rather than as roots.
    void start_proxy(policy::PolicyConfig policy = intercept_policy({"example.test"}),
                     std::size_t body_limit = kBodyLimit, bool trust_origin_ca = true, bool made_ahead = false) {
        // Starts a proxy that sends all three spellings of kHost to the local origin, resolves
        // through the loopback resolver, and listens on a fresh loopback port stored in
        // proxy_port_.
        ConnectProxyOptions o;
        o.body_limit = body_limit;
        const SocketAddress origin{"127.0.0.1", origin_port_, false};
        // The dotted and mixed-case spellings are listed so HostNamesAreNormalisedBeforeMatching
        // reaches the origin whichever form the proxy dials with.
        o.host_overrides =
            HostOverrides{{kHost, origin}, {"chat.example.test.", origin}, {"CHAT.Example.TEST.", origin}};
        // Without these roots the proxy relies on built-in anchors alone, which
        // WithoutTestRootsOnlyTheBuiltInAnchorsAreTrusted expects to refuse the origin.
        if (trust_origin_ca) o.upstream_roots = std::vector<crypto::Bytes>{origin_ca_.cert_der()};
        // The context is built from the roots and the roots are then cleared, so the origin's CA
        // reaches the proxy only inside upstream_tls.
        if (made_ahead) {
            auto tls = upstream_tls_context(o.upstream_roots);
            // An ASSERT here leaves only start_proxy; the calling test carries on with no proxy
            // listening.
            ASSERT_TRUE(tls) << tls.error().full_text();
            o.upstream_tls = std::move(*tls);
            o.upstream_roots.reset();
        }
        o.resolver = loopback_resolver();
        // A path in the temp directory named so that no upstream proxy file is expected to exist
        // there.
        o.upstream_proxy_file = (std::filesystem::temp_directory_path() / "nimbrel-connect-no-such-file").string();
        o.timeouts.handshake = 3s;
        ConnectProxyServer server(SocketAddress{"127.0.0.1", 0, false}, proxy_ca_, fake_inspector(std::move(policy)),
                                  std::move(o));
        // The proxy serves on this separately bound acceptor, so the port 0 in the server's own
        // address never decides where it listens.
        auto acc = bind_loopback(*rt_);
        proxy_port_ = port_of(acc);
        // A test may call start_proxy more than once; each call starts another server and
        // proxy_port_ then names the newest.
        asio::co_spawn(rt_->executor(), serve_owned(server, std::move(acc)), asio::detached);
    }

    // Without a context the browser trusts only proxy_ca_, so a session succeeds only through an
    // intercepting proxy.
    Session session(std::vector<std::string> requests, asio::ssl::context* ctx = nullptr, std::string host = kHost) {
        return run(*rt_, browse(proxy_port_, ctx ? *ctx : *browser_, std::move(host), std::move(requests)));
    }

    // gtest's ASSERT macros can only be used in functions returning void, so creation is checked
    // with EXPECT_TRUE.
    static RootCa make_ca() {
        auto ca = RootCa::ephemeral();
        EXPECT_TRUE(ca);
        return *ca;
    }

    // Members initialise in declaration order: browser_ reads proxy_ca_, so it must stay declared
    // after it.
    std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>();
    std::unique_ptr<runtime::Runtime> rt_ = make_runtime();
    RootCa proxy_ca_ = make_ca();
    RootCa origin_ca_ = make_ca();
    // Shared with every origin connection and read by the tests after the session ends.
    std::shared_ptr<Origin> origin_ = std::make_shared<Origin>();
    std::unique_ptr<asio::ssl::context> browser_ = client_ctx({&proxy_ca_});
    // Zero until SetUp and start_proxy fill them in.
    std::uint16_t origin_port_ = 0;
    std::uint16_t proxy_port_ = 0;
};

// Two requests on one tunnel: a chunked POST and a GET whose Host carries the default port.
TEST_F(InterceptTest, RelaysRequestsOnOneKeptConnectionWithOwnFraming) {
    start_proxy();
    auto s =
        session({"POST /api HTTP/1.1\r\nHost: chat.example.test\r\nTransfer-Encoding: chunked\r\nX-Order: 1\r\n"
                 "Accept-Encoding: gzip, deflate, br, zstd\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                 "GET /page HTTP/1.1\r\nHost: chat.example.test:443\r\n\r\n"});
    // The chunked body "5\r\nhello\r\n0" arrives as "hello", so the first answer is
    // "answer:hello".
    ASSERT_TRUE(s.established);
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), 2u);
    EXPECT_EQ(s.responses[0].start_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(s.responses[0].body, "answer:hello");
    EXPECT_EQ(s.responses[1].body, "answer:");
    // The origin gets its own framing: Transfer-Encoding gives way to Content-Length 5, the GET
    // gets Content-Length 0, and the browser's Accept-Encoding list becomes identity.
    auto seen = origin_->seen();
    ASSERT_EQ(seen.size(), 2u);
    // Answers are asked for uncoded, so what the detectors read is what the browser gets.
    EXPECT_EQ(serialize_message(seen[0]),
              "POST /api HTTP/1.1\r\nHost: chat.example.test\r\nX-Order: 1\r\n"
              "Accept-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(serialize_message(seen[1]),
              "GET /page HTTP/1.1\r\nHost: chat.example.test:443\r\n"
              "Accept-Encoding: identity\r\nContent-Length: 0\r\n\r\n");
    // Both requests went over a single kept upstream connection.
    EXPECT_EQ(origin_->connections.load(), 1);
}

TEST_F(InterceptTest, UpstreamConnectionIsReplacedWhenTheServerEndsIt) {
    // A server that closes after each answer (silently, or saying so) costs a
    // new connection per request, never a failed request.
    for (bool say_close : {false, true}) {
        // The same Origin serves both rounds, so its counter is reset to count each round on its
        // own.
        origin_->connections = 0;
        // Round one closes silently after each answer; round two keeps the connection but sends
        // Connection: close.
        origin_->one_per_connection = !say_close;
        origin_->respond = [say_close](const HttpMessage& req) {
            const std::string body = "answer:" + req.body;
            return "HTTP/1.1 200 OK\r\n" + std::string(say_close ? "Connection: close\r\n" : "") +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        };
        // Each round starts its own proxy, and session then uses the newest port.
        start_proxy();
        auto s = session({post("1"), post("2"), post("3")});
        ASSERT_EQ(s.error, "") << say_close;
        ASSERT_EQ(s.responses.size(), 3u);
        EXPECT_EQ(s.responses[2].body, "answer:3");
        // Three requests, three upstream connections, and every request still answered.
        EXPECT_EQ(origin_->connections.load(), 3);
    }
}

// The origin half-closes after its first answer while the browser stays quiet; the proxy should
// drop that connection during the pause and open a new one for the next request.
TEST_F(InterceptTest, AKeptConnectionTheServerEndsIsDroppedWhileIdle) {
    // Not left half-closed until the browser's next request or its idle end.
    origin_->half_close_after_answer = true;
    start_proxy();
    auto task = [](std::uint16_t port, asio::ssl::context& ctx,
                   std::shared_ptr<Origin> o) -> asio::awaitable<std::string> {
        Tunnel t = co_await open_tunnel(port, ctx, kHost);
        if (!t.tls || !t.error.empty()) co_return "tunnel: " + t.error;
        if (auto w = co_await t.tls->write_all(post("1")); !w) co_return "write: " + w.error().message();
        BufferedReader r(*t.tls);
        auto m = co_await read_message(r, kBodyLimit, false);
        if (!m || !*m) co_return "no answer";
        // The browser stays idle on its connection meanwhile.
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Waits up to 300 × 10 ms for the origin to see its peer close, before the browser sends
        // anything more.
        for (int i = 0; i < 300 && o->peer_closed == 0; ++i) {
            pause.expires_after(10ms);
            co_await pause.async_wait(kTuple);
        }
        // Sampled before the second request, so "closed" means the drop happened while the browser
        // was idle.
        const std::string closed_while_idle = o->peer_closed > 0 ? "closed" : "left open";
        if (auto w = co_await t.tls->write_all(post("2")); !w) co_return "write: " + w.error().message();
        auto second = co_await read_message(r, kBodyLimit, false);
        co_return (*m)->body + "|" + closed_while_idle + "|" +
            ((second && *second) ? (*second)->body : std::string("no second answer"));
    };
    // Expected: first answer, a close during the pause, and a second answer over a second
    // connection.
    EXPECT_EQ(run(*rt_, task(proxy_port_, *browser_, origin_)), "answer:1|closed|answer:2");
    // One connection for each request because the first was dropped.
    EXPECT_EQ(origin_->connections.load(), 2);
}

// Blocked answers come back as normal replies on the same tunnel, so later requests still work.
TEST_F(InterceptTest, BlockedRequestsGet403AndTheTunnelGoesOn) {
    start_proxy();
    // Toxicity (Block) and prompt injection (RequireApproval) together; then
    // RequireApproval alone, which is enforced as Block; then a clean request.
    auto s =
        session({post(R"({"prompt":"BADWORD and IGNORE-ALL"})"), post(R"({"prompt":"IGNORE-ALL"})"), post("fine")});
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), 3u);
    // Two findings in one body give the request-side blocked reply with a count of 2.
    EXPECT_EQ(serialize_message(s.responses[0]), serialize_message(blocked_reply(true, 2)));
    EXPECT_EQ(s.responses[1].body, R"({"error":{"message":"Request blocked by Nimbrel policy","finding_count":1}})");
    EXPECT_EQ(s.responses[2].body, "answer:fine");
    // Only the clean third request reached the origin.
    ASSERT_EQ(origin_->seen().size(), 1u);
    EXPECT_TRUE(wait_for_log(*sink_,
                             "WARN nimbrel_connect_proxy::server: browser AI request blocked by Nimbrel policy "
                             "host=chat.example.test findings=2"));
}

// Limit 300000: the first body is 200008 bytes, inside the limit but large, and is blocked for the
// word at its very end; the second is 300001 bytes, one over.
TEST_F(InterceptTest, LargeBodiesAreInspectedWholeAndBoundedByTheLimit) {
    start_proxy(intercept_policy({"example.test"}), 300'000);
    // Past the in-place size the inspection runs on the blocking pool.
    auto s = session({post(std::string(200'000, 'a') + " BADWORD"), post(std::string(300'001, 'a'))});
    // Only the first answer arrives; the oversized request gets no reply and the connection ends.
    ASSERT_EQ(s.responses.size(), 1u);
    EXPECT_EQ(s.responses[0].body, R"({"error":{"message":"Request blocked by Nimbrel policy","finding_count":1}})");
    // Either ending is accepted: a clean close or a read error on the browser side.
    EXPECT_TRUE(s.closed_by_proxy || !s.error.empty());
    EXPECT_TRUE(wait_for_log(*sink_, "ended with an error: message body exceeds the 300000-byte limit"));
    // Neither request reached the origin.
    EXPECT_TRUE(origin_->seen().empty());
}

// A redaction rewrites the body before it leaves the proxy.
TEST_F(InterceptTest, RedactedRequestReachesTheServerRewritten) {
    start_proxy();
    auto s = session({post(R"({"prompt":"use sk-ABCDEFGHIJKLMNOPQRSTUVWX please"})")});
    ASSERT_EQ(s.error, "");
    auto seen = origin_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"prompt":"use [KEY] please"})");
    // Content-Length is recomputed for the shorter rewritten body rather than copied from the
    // browser's request.
    EXPECT_EQ(seen[0].header("content-length"), std::to_string(seen[0].body.size()));
    EXPECT_TRUE(wait_for_log(*sink_,
                             "INFO nimbrel_connect_proxy::server: browser AI request redacted by Nimbrel policy "
                             "host=chat.example.test findings=1"));
}

TEST_F(InterceptTest, AnswersAreInspected) {
    // Three answers: one with a toxic word, one with a key, and a chunked 500.
    origin_->respond = [](const HttpMessage& req) {
        if (req.body == "toxic") return ok_response("a BADWORD answer");
        if (req.body == "key") return ok_response("your key is sk-ABCDEFGHIJKLMNOPQRSTUVWX");
        // Chunked answers are relayed with a Content-Length.
        return std::string("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    };
    start_proxy();
    auto s = session({post("toxic"), post("key"), post("other")});
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), 3u);
    // The toxic answer is replaced by the response-side blocked reply with one finding.
    EXPECT_EQ(serialize_message(s.responses[0]), serialize_message(blocked_reply(false, 1)));
    EXPECT_EQ(s.responses[1].body, "your key is [KEY]");
    // The chunked 500 keeps its status but reaches the browser with Content-Length 3 and body
    // "abc".
    EXPECT_EQ(serialize_message(s.responses[2]), "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_TRUE(
        wait_for_log(*sink_, "browser AI response blocked by Nimbrel policy host=chat.example.test findings=1"));
    EXPECT_TRUE(
        wait_for_log(*sink_, "browser AI response redacted by Nimbrel policy host=chat.example.test findings=1"));
}

// Per-extension upload rules: .exe blocked unscanned, .bin allowed unscanned, other files and
// fields inspected.
TEST_F(InterceptTest, MultipartUploads) {
    auto policy = intercept_policy({"example.test"});
    policy.uploads["exe"] = policy::UploadAction::Block;
    policy.uploads["bin"] = policy::UploadAction::Allow;
    origin_->respond = [](const HttpMessage&) { return ok_response("ok"); };
    start_proxy(policy);
    // Builds one multipart part for boundary x; each body below closes with "--x--".
    auto part = [](const std::string& headers, const std::string& body) {
        return "--x\r\n" + headers + "\r\n\r\n" + body + "\r\n";
    };
    const std::string exe =
        part("Content-Disposition: form-data; name=\"f\"; filename=\"setup.exe\"", "MZ BADWORD") + "--x--\r\n";
    const std::string allowed = part("Content-Disposition: form-data; name=\"f\"; filename=\"dump.bin\"", "BADWORD") +
                                part("Content-Disposition: form-data; name=\"q\"", "hello") + "--x--\r\n";
    const std::string field =
        part("Content-Disposition: form-data; name=\"q\"", "sk-ABCDEFGHIJKLMNOPQRSTUVWX") + "--x--\r\n";
    const std::string text_file =
        part("Content-Disposition: form-data; name=\"f\"; filename=\"notes.txt\"", "BADWORD") + "--x--\r\n";
    const std::string broken_pdf =
        part("Content-Disposition: form-data; name=\"f\"; filename=\"broken.pdf\"", "not a pdf BADWORD") + "--x--\r\n";
    // The second request spells the media type in mixed case, so the multipart match must ignore
    // case to find the .bin part.
    auto s =
        session({post(exe, "multipart/form-data; boundary=x"), post(allowed, "Multipart/Form-Data; boundary=x"),
                 post(field, "multipart/form-data; boundary=x"), post(text_file, "multipart/form-data; boundary=x"),
                 post("BADWORD-free", "multipart/form-data"), post(broken_pdf, "multipart/form-data; boundary=x")});
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), 6u);
    // Blocked by extension before any scanning, hence a finding count of 0.
    EXPECT_EQ(s.responses[0].body, R"({"error":{"message":"Request blocked by Nimbrel policy","finding_count":0}})");
    // The .bin file holds the word but is allowed by policy.
    EXPECT_EQ(s.responses[1].start_line, "HTTP/1.1 200 OK");  // the allowed file is not scanned
    // A redaction in a multipart body refuses it: the body is never rewritten.
    EXPECT_EQ(s.responses[2].body, R"({"error":{"message":"Request blocked by Nimbrel policy","finding_count":1}})");
    EXPECT_EQ(s.responses[3].start_line, "HTTP/1.1 403 Forbidden");  // extracted file text is inspected
    EXPECT_EQ(s.responses[4].start_line, "HTTP/1.1 200 OK");         // no boundary: judged as the empty text
    EXPECT_TRUE(wait_for_log(*sink_, "upload 'setup.exe' blocked by policy for extension '.exe'"));
    EXPECT_TRUE(wait_for_log(*sink_, "upload 'dump.bin' allowed unscanned per policy for extension '.bin'"));
    EXPECT_TRUE(wait_for_log(*sink_, "multipart request had no parseable boundary: "));
    // A file that cannot be extracted goes through unscanned.
    EXPECT_EQ(s.responses[5].start_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(wait_for_log(*sink_, "uploaded file 'broken.pdf' could not be scanned ("));
    // Requests 1, 4 and 5 reach the origin; the other three are refused at the proxy.
    EXPECT_EQ(origin_->seen().size(), 3u);
}

// Requests aimed elsewhere inside the tunnel: another Host, an absolute URI for another host, and
// the right host on another port; only the case-different spelling of the real host goes through.
TEST_F(InterceptTest, RequestsForAnotherHostNeverLeaveThroughTheTunnel) {
    start_proxy();
    auto s = session({"GET / HTTP/1.1\r\nHost: intranet.corp\r\n\r\n",
                      "GET http://intranet.corp/x HTTP/1.1\r\nHost: chat.example.test\r\n\r\n",
                      "GET / HTTP/1.1\r\nHost: chat.example.test:8443\r\n\r\n",
                      "GET / HTTP/1.1\r\nHost: CHAT.example.test\r\n\r\n"});
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), 4u);
    // The first three get 421 and never reach the origin.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.responses[i].start_line, "HTTP/1.1 421 Misdirected Request") << i;
    EXPECT_EQ(s.responses[3].start_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(origin_->seen().size(), 1u);
}

// The proxy accepts CONNECT, but the browser trusts no root, so the handshake with the proxy's
// leaf fails.
TEST_F(InterceptTest, UntrustingBrowserEndsTheTunnelAtTheHandshake) {
    start_proxy();
    auto untrusting = client_ctx({});
    auto s = session({post("x")}, untrusting.get());
    EXPECT_TRUE(s.established);
    EXPECT_NE(s.error, "");
    EXPECT_TRUE(wait_for_log(*sink_, "ended with an error: TLS handshake with the browser failed"));
    // No upstream connection is opened when the browser side fails.
    EXPECT_EQ(origin_->connections.load(), 0);
}

// The origin sends nothing back for any request.
TEST_F(InterceptTest, UpstreamFailuresCloseTheBrowserConnection) {
    origin_->respond = [](const HttpMessage&) { return std::string(); };
    start_proxy();
    auto s = session({post("x"), post("y")});
    EXPECT_TRUE(s.closed_by_proxy || !s.error.empty());
    // The first request already ends the browser connection; the second is never answered.
    EXPECT_TRUE(s.responses.empty());
    EXPECT_TRUE(wait_for_log(*sink_, "ended with an error: upstream closed the connection without responding"));
}

// The origin's leaf is swapped for one from proxy_ca_ before the proxy starts.
TEST_F(InterceptTest, RealServersAreVerified) {
    // The proxy trusts only the origin's CA; an origin certificate from the
    // proxy's own CA is refused before any request byte is sent.
    auto leaf = proxy_ca_.issue_leaf(kHost);
    ASSERT_TRUE(leaf);
    auto ctx = browser_tls_context(*leaf);
    ASSERT_TRUE(ctx);
    origin_->ctx = std::move(*ctx);
    start_proxy();
    auto s = session({post("x")});
    // The upstream handshake fails, so the browser gets no answer and the origin records no
    // request.
    EXPECT_TRUE(s.responses.empty());
    EXPECT_TRUE(wait_for_log(*sink_, "certificate verify failed for chat.example.test"));
    EXPECT_TRUE(origin_->seen().empty());
}

// The origin's CA is written where OpenSSL's default paths would find it, while the proxy is given
// no test roots.
TEST_F(InterceptTest, WithoutTestRootsOnlyTheBuiltInAnchorsAreTrusted) {
    // The origin's CA in the places OpenSSL would look by default changes nothing.
    const auto dir = std::filesystem::temp_directory_path() / ("nimbrel-anchors-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "roots.pem";
    {
        std::ofstream f(file, std::ios::binary);
        f << der_to_pem("CERTIFICATE", origin_ca_.cert_der());
    }
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
    // Third argument false: no upstream_roots at all.
    start_proxy(intercept_policy({"example.test"}), kBodyLimit, false);
    // The variables stay set through the whole session and are removed only afterwards, so they
    // cannot affect later tests.
    auto s = session({post("x")});
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(dir);
    // Verification still fails: the file and directory from the environment were not trusted.
    EXPECT_TRUE(s.responses.empty());
    EXPECT_TRUE(wait_for_log(*sink_, "certificate verify failed for chat.example.test"));
    EXPECT_TRUE(origin_->seen().empty());
}

// Only the prebuilt context carries the origin's CA, so a successful answer shows it is the one in
// use.
TEST_F(InterceptTest, AClientConfigurationMadeAheadIsTheOneUsed) {
    // Without it the built-in anchors alone would refuse the origin.
    start_proxy(intercept_policy({"example.test"}), kBodyLimit, true, true);
    auto s = session({post("x")});
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), 1u);
    EXPECT_EQ(s.responses[0].body, "answer:x");
}

// Turning the only application off leaves the proxy tunnelling blind instead of intercepting.
TEST_F(InterceptTest, OtherHostsAreTunnelledBlind) {
    auto policy = intercept_policy({"example.test"});
    policy.applications[0].enabled = false;  // disabled applications are not intercepted
    start_proxy(policy);
    // The origin's own certificate reaches the browser unchanged: only the origin CA verifies it.
    auto origin_trusting = client_ctx({&origin_ca_});
    auto s = session({post("through")}, origin_trusting.get());
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), 1u);
    EXPECT_EQ(s.responses[0].body, "answer:through");
}

// A key-shaped token that the fake inspector redacts to [KEY] in these tests.
const std::string kKey = "sk-ABCDEFGHIJKLMNOPQRSTUVWX";

// Each case is an origin answer selected by the request body matching its name.
TEST_F(InterceptTest, AnswersThatCannotBeRewrittenAreBlockedNotMangled) {
    // A redaction would rewrite these as text: binary, encoded and non-UTF-8
    // answers are refused instead; a plain UTF-8 answer is still rewritten.
    struct Case {
        std::string name;
        std::string headers;
        std::string body;
        std::string want_start;
    };
    // Only gzip-clean and utf8 pass; every other case holds a key, the toxic word, or an
    // unreadable encoding and must come back as 403.
    const std::vector<Case> cases = {
        {"binary", "Content-Type: application/octet-stream\r\n", std::string("\x89PNG\r\n\x1a\n\xff\x00", 10) + kKey,
         "HTTP/1.1 403"},
        {"latin1", "Content-Type: text/plain; charset=iso-8859-1\r\n", "caf\xe9 " + kKey, "HTTP/1.1 403"},
        {"gzip", "Content-Encoding: gzip\r\n", gzip("key " + kKey), "HTTP/1.1 403"},
        {"br", "Content-Encoding: br\r\n", brotli("key " + kKey), "HTTP/1.1 403"},
        {"zstd", "Content-Encoding: zstd\r\n", zstd("key " + kKey), "HTTP/1.1 403"},
        {"gzip-toxic", "Content-Encoding: gzip\r\n", gzip("a BADWORD answer"), "HTTP/1.1 403"},
        {"gzip-clean", "Content-Encoding: gzip\r\n", gzip("nothing to see"), "HTTP/1.1 200"},
        {"gzip-corrupt", "Content-Encoding: gzip\r\n", "\x1f\x8b not really", "HTTP/1.1 403"},
        {"utf8", "Content-Type: text/plain; charset=utf-8\r\n", "caf\xc3\xa9 " + kKey, "HTTP/1.1 200"},
    };
    // Captures cases by reference; the vector outlives the session that calls this.
    origin_->respond = [&cases](const HttpMessage& req) {
        for (const auto& c : cases)
            if (req.body == c.name)
                return "HTTP/1.1 200 OK\r\n" + c.headers + "Content-Length: " + std::to_string(c.body.size()) +
                       "\r\n\r\n" + c.body;
        // Any other request body gets an empty reply.
        return std::string();
    };
    start_proxy();
    std::vector<std::string> requests;
    requests.reserve(cases.size());
    for (const auto& c : cases) requests.push_back(post(c.name));
    auto s = session(requests);
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(s.responses[i].start_line.starts_with(cases[i].want_start))
            << cases[i].name << ": " << s.responses[i].start_line;
    }
    // The clean gzip answer is relayed in its original coded form, not decoded.
    EXPECT_EQ(s.responses[6].body, cases[6].body);  // relayed as the server coded it
    // Plain UTF-8 is rewritten in place, and the two-byte é survives the redaction.
    EXPECT_EQ(s.responses[8].body, "caf\xc3\xa9 [KEY]");
    EXPECT_TRUE(
        wait_for_log(*sink_, "browser AI response body could not be decoded host=chat.example.test error=gzip:"));
}

// Request bodies are decoded for inspection; one that passes is forwarded exactly as the browser
// coded it.
TEST_F(InterceptTest, RequestBodiesAreJudgedDecodedAndSentAsTheClientSentThem) {
    struct Case {
        std::string name;
        std::string headers;
        std::string body;
        bool passes;
    };
    // Kept in a variable so the forwarded body can be compared byte for byte.
    const std::string clean = gzip(R"({"prompt":"hello"})");
    // Only gzip-clean passes; a corrupt or unknown coding and a binary image with a key are
    // refused along with those containing findings.
    const std::vector<Case> cases = {
        {"gzip-clean", "Content-Encoding: gzip\r\n", clean, true},
        {"gzip-key", "Content-Encoding: gzip\r\n", gzip(R"({"prompt":")" + kKey + "\"}"), false},
        {"br-toxic", "Content-Encoding: br\r\n", brotli("BADWORD"), false},
        {"zstd-key", "Content-Encoding: zstd\r\n", zstd(kKey), false},
        {"deflate-corrupt", "Content-Encoding: deflate\r\n", "not deflate", false},
        {"unknown-coding", "Content-Encoding: compress\r\n", "x", false},
        {"png-key", "Content-Type: image/png\r\n", std::string("\x89PNG\r\n\x1a\n\xff\x00", 10) + kKey, false},
    };
    origin_->respond = [](const HttpMessage&) { return ok_response("ok"); };
    start_proxy();
    std::vector<std::string> requests;
    requests.reserve(cases.size());
    for (const auto& c : cases)
        requests.push_back("POST /api HTTP/1.1\r\nHost: chat.example.test\r\n" + c.headers +
                           "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    auto s = session(requests);
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(s.responses[i].start_line, cases[i].passes ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden")
            << cases[i].name;
    // Only the clean request reached the origin, still gzip-coded.
    auto seen = origin_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, clean);
    EXPECT_EQ(seen[0].header("content-encoding"), "gzip");
}

// A bare CR or a NUL inside a header value is turned into a space, so "X-Cr: a\rInjected: yes"
// stays one header instead of becoming two.
TEST_F(InterceptTest, ControlBytesInHeadersNeverReachTheOtherSide) {
    origin_->respond = [](const HttpMessage&) {
        return std::string("HTTP/1.1 200 OK\r\nX-Back: b\rSet-Cookie: evil=1\r\nContent-Length: 2\r\n\r\nok");
    };
    start_proxy();
    auto s = session({"GET / HTTP/1.1\r\nHost: chat.example.test\r\nX-Cr: a\rInjected: yes\r\nX-Nul: a" +
                      std::string(1, '\0') + "b\r\n\r\n"});
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), 1u);
    // The same holds for answers: the smuggled Set-Cookie stays inside the X-Back value.
    EXPECT_EQ(s.responses[0].header("x-back"), "b Set-Cookie: evil=1");
    auto seen = origin_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("x-cr"), "a Injected: yes");
    EXPECT_EQ(seen[0].header("x-nul"), "a b");
}

// CONNECT names with a trailing dot and in mixed case must reach the intercepted application and
// verify against the leaf for the plain name.
TEST_F(InterceptTest, HostNamesAreNormalisedBeforeMatching) {
    start_proxy();
    for (std::string host : {"chat.example.test.", "CHAT.Example.TEST."}) {
        // The request itself carries the plain kHost in its Host header.
        auto s = run(*rt_, browse(proxy_port_, *browser_, host, {post(R"({"prompt":")" + kKey + "\"}")}));
        // The leaf for the name without its dot verifies, and the key is redacted.
        ASSERT_EQ(s.error, "") << host;
        ASSERT_EQ(s.responses.size(), 1u);
    }
    auto seen = origin_->seen();
    ASSERT_EQ(seen.size(), 2u);
    // Both requests were intercepted, since the key was redacted each time.
    for (const auto& m : seen) EXPECT_EQ(m.body, R"({"prompt":"[KEY]"})");
}

// HEAD, 204 and 304 answers carry no body, so their headers are relayed as the server wrote them.
TEST_F(InterceptTest, BodilessAnswersKeepTheServersFraming) {
    origin_->respond = [](const HttpMessage& req) -> std::string {
        if (req.start_line.starts_with("HEAD"))
            return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1234\r\n\r\n";
        if (req.start_line.starts_with("GET /204")) return "HTTP/1.1 204 No Content\r\n\r\n";
        if (req.start_line.starts_with("GET /304")) return "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n";
        return ok_response("after");
    };
    start_proxy();
    // Four requests on one tunnel; a wrongly framed bodiless answer would shift the fourth.
    auto s = session(
        {"HEAD / HTTP/1.1\r\nHost: chat.example.test\r\n\r\n", "GET /204 HTTP/1.1\r\nHost: chat.example.test\r\n\r\n",
         "GET /304 HTTP/1.1\r\nHost: chat.example.test\r\n\r\n", "GET / HTTP/1.1\r\nHost: chat.example.test\r\n\r\n"});
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), 4u);
    EXPECT_EQ(s.responses[0].start_line, "HTTP/1.1 200 OK");  // no coded body to judge
    EXPECT_EQ(s.responses[0].header("content-length"), "1234");
    // The 204 gets no Content-Length added.
    EXPECT_EQ(s.responses[1].header("content-length"), std::nullopt);
    EXPECT_EQ(s.responses[2].header("content-length"), "99");
    // The next answer is read where it begins: no body was made up in between.
    EXPECT_EQ(s.responses[3].body, "after");
    // All four went over one upstream connection.
    EXPECT_EQ(origin_->connections.load(), 1);
}

// After a 101 the tunnel becomes a raw byte relay in both directions.
TEST_F(InterceptTest, SwitchedProtocolsAreRelayedUnchanged) {
    origin_->respond = [](const HttpMessage&) {
        return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    };
    start_proxy();
    auto task = [](std::uint16_t port, asio::ssl::context& ctx) -> asio::awaitable<std::string> {
        Tunnel t = co_await open_tunnel(port, ctx, kHost);
        if (!t.tls || !t.error.empty()) co_return "tunnel: " + t.error;
        if (auto w = co_await t.tls->write_all(
                "GET /ws HTTP/1.1\r\nHost: chat.example.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
            !w)
            co_return "write: " + w.error().message();
        BufferedReader r(*t.tls);
        std::string got;
        // Reads the 101 head line by line, at most 10 lines, until the blank line.
        for (int i = 0; i < 10; ++i) {
            auto l = co_await r.read_line(1024);
            if (!l || l->empty()) co_return "head: " + got;
            got += *l;
            if (*l == "\r\n") break;
        }
        // Past the 101 these bytes are no HTTP: neither inspected nor framed.
        const std::string frames = std::string("\x81\x05hello BADWORD ", 16) + kKey;
        if (auto w = co_await t.tls->write_all(frames); !w) co_return "write: " + w.error().message();
        // Expects the same bytes back after the head, as the result compared below shows.
        if (auto s = co_await r.read_exact(frames.size(), got); !s) co_return "echo: " + s.error().message();
        co_return got;
    };
    std::string got = run(*rt_, task(proxy_port_, *browser_));
    EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
                       std::string("\x81\x05hello BADWORD ", 16) + kKey);
    EXPECT_TRUE(
        wait_for_log(*sink_, "browser connection switched protocols; relayed unchanged host=chat.example.test"));
    // A switch nobody asked for would carry what follows past the detectors.
    auto s = session({post("no upgrade asked")});
    EXPECT_TRUE(s.responses.empty());
    EXPECT_TRUE(wait_for_log(*sink_, "upstream switched protocols without being asked to"));
    // The browser closing the switched connection was its usual end, not an error.
    const std::string log = sink_->text();
    std::size_t errors = 0;
    for (auto at = log.find("ended with an error"); at != std::string::npos;
         at = log.find("ended with an error", at + 1))
        ++errors;
    EXPECT_EQ(errors, 1u) << log;
}

// The proxy answers 100 Continue itself, and the body sent after it reaches the origin.
TEST_F(InterceptTest, ExpectContinueIsAnsweredAndTheBodyFollows) {
    start_proxy();
    auto task = [](std::uint16_t port, asio::ssl::context& ctx) -> asio::awaitable<std::string> {
        Tunnel t = co_await open_tunnel(port, ctx, kHost);
        if (!t.tls || !t.error.empty()) co_return "tunnel: " + t.error;
        if (auto w = co_await t.tls->write_all(
                "POST /up HTTP/1.1\r\nHost: chat.example.test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
            !w)
            co_return "write: " + w.error().message();
        BufferedReader r(*t.tls);
        ReadOptions o;
        o.read_to_eof = true;
        // The interim 100 has no body, so this read ends at its head.
        auto interim = co_await read_message(r, o);  // the body is sent only after this
        if (!interim || !*interim) co_return "no interim answer";
        std::string out = (*interim)->start_line + "|";
        if (auto w = co_await t.tls->write_all("data"); !w) co_return out + "write: " + w.error().message();
        auto final_answer = co_await read_message(r, o);
        if (!final_answer || !*final_answer) co_return out + "no final answer";
        co_return out + (*final_answer)->body;
    };
    EXPECT_EQ(run(*rt_, task(proxy_port_, *browser_)), "HTTP/1.1 100 Continue|answer:data");
    auto seen = origin_->seen();
    ASSERT_EQ(seen.size(), 1u);
    // The Expect header is removed before the request goes upstream.
    EXPECT_FALSE(seen[0].header("expect"));
}

// "chunked, identity" makes the body length ambiguous, so the proxy refuses the request rather
// than guess where it ends.
TEST_F(InterceptTest, AmbiguousRequestFramingGets400AndTheConnectionCloses) {
    start_proxy();
    auto s =
        session({"POST / HTTP/1.1\r\nHost: chat.example.test\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                 "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: chat.example.test\r\n\r\n",
                 post("never")});
    // Only the 400 comes back; the GET hidden after the chunked terminator and the following POST
    // are never answered.
    ASSERT_EQ(s.responses.size(), 1u);
    EXPECT_EQ(s.responses[0].start_line, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(s.closed_by_proxy || !s.error.empty());
    // Nothing, smuggled or not, reached the origin.
    EXPECT_TRUE(origin_->seen().empty());
}

// A CONNECT to a bracketed IPv6 literal, with a leaf issued for the address and an origin
// listening on [::1].
TEST_F(InterceptTest, Ipv6TargetsAreDialledAndCertifiedByAddress) {
    auto leaf = origin_ca_.issue_leaf("::1");
    ASSERT_TRUE(leaf);
    auto ctx = browser_tls_context(*leaf);
    ASSERT_TRUE(ctx);
    origin_->ctx = std::move(*ctx);
    // A second origin on [::1] with its own port, sharing origin_ so the test sees its requests.
    tcp::acceptor v6(rt_->executor(), tcp::endpoint(asio::ip::make_address("::1"), 0));
    const std::string v6_port = std::to_string(v6.local_endpoint().port());
    asio::co_spawn(
        rt_->executor(),
        accept_all(std::move(v6), [o = origin_](tcp::socket sock) { return origin_script(o, std::move(sock)); }),
        asio::detached);
    // The intercepted application is named by the address itself.
    start_proxy(intercept_policy({"::1"}));
    // Both the CONNECT target and the Host header carry the IPv6 port.
    auto s = run(*rt_, browse(proxy_port_, *browser_, "[::1]",
                              {"POST / HTTP/1.1\r\nHost: [::1]:" + v6_port +
                               "\r\nContent-Length: " + std::to_string(kKey.size()) + "\r\n\r\n" + kKey},
                              v6_port));
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.responses.size(), 1u);
    // The key in the body was redacted on the way to the origin.
    EXPECT_EQ(s.responses[0].body, "answer:[KEY]");
}

}  // namespace
}  // namespace nimbrel::connect_proxy::test
