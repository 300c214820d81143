/*
 * Tests for the gateway proxy, run through the shared fixture, which starts the gateway in front
 * of a local fake upstream. Each test calls start(), optionally with a config tweak, then sends
 * requests and checks four things: the reply, what the upstream received (seen()), the audit
 * entries, and the logs and metrics. Setting script_ after start() replaces the upstream's answer
 * for the calls that follow. The provider tests fill a ProviderRegistry with adapters before
 * starting. The streaming tests serve ScriptedStream bodies that share the fixture's gate_ and
 * dropped_ atomics: gate_ pauses marked chunks, and dropped_ reports that the gateway released the
 * stream.
 */
#include <zlib.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>

#include "nimbrel/base/text.hpp"
#include "nimbrel/metrics/metrics.hpp"
#include "nimbrel/proxy/answer.hpp"
#include "proxy_fixture.hpp"

namespace nimbrel::proxy::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Lowercases the names and skips host, content-length and accept-encoding, which the forwarding
// path sets itself. The remaining headers stay in their received order as "name: value" strings,
// so tests can compare that order exactly.
std::vector<std::string> names_without_transport(const http::Headers& h) {
    std::vector<std::string> out;
    for (const auto& x : h) {
        auto n = ascii_lower(x.name);
        if (n == "host" || n == "content-length" || n == "accept-encoding") continue;
        out.push_back(n + ": " + x.value);
    }
    return out;
}

// Only an exact POST to /mcp reaches the MCP endpoint; other methods on /mcp get 405. Near misses
// such as a trailing slash or upper case are proxied to the upstream like any other path.
TEST_F(GatewayFixture, RouterSendsOnlyPostMcpToTheMcpEndpoint) {
    start();
    EXPECT_EQ(call("GET", "/mcp").status, 405u);
    EXPECT_EQ(call("PUT", "/mcp").status, 405u);
    // A tools/call carrying no "id" is answered with id null and code -32003, because the default
    // fixture config leaves the MCP firewall off.
    auto tool = call("POST", "/mcp", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})");
    EXPECT_EQ(tool.status, 200u);
    EXPECT_EQ(
        tool.body,
        R"({"error":{"code":-32003,"data":{"reasons":[]},"message":"MCP firewall is not enabled"},"id":null,"jsonrpc":"2.0"})");
    auto other = call("POST", "/mcp", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
    EXPECT_EQ(
        other.body,
        R"({"error":{"code":-32002,"data":{"reasons":[]},"message":"No MCP upstream server configured"},"id":7,"jsonrpc":"2.0"})");
    // Neither MCP call may reach the upstream.
    EXPECT_TRUE(seen().empty());
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/mcp/"}, {"POST", "/MCP"}, {"GET", "/"}, {"DELETE", "/v1/anything?x=1"}}) {
        EXPECT_EQ(call(method, path).status, 200u) << method << " " << path;
    }
    // Four proxied calls, recorded in send order, each with its method and full target including
    // the query string.
    auto s = seen();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].target, "/mcp/");
    EXPECT_EQ(s[3].method, "DELETE");
    EXPECT_EQ(s[3].target, "/v1/anything?x=1");
}

TEST_F(GatewayFixture, BodyLimitIsExactlyTwentyFiveMebibytes) {
    start();
    // 26'214'400 = 25 × 1024 × 1024. A body of exactly this size passes, and one byte more is
    // rejected.
    const std::size_t limit = 26'214'400;
    std::string ok(limit, 'a');
    auto r = call("POST", "/v1/big", ok);
    EXPECT_EQ(r.status, 200u) << r.body;
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].body.size(), limit);

    auto over = call("POST", "/v1/big", ok + "b");
    EXPECT_EQ(over.status, 400u);
    EXPECT_EQ(over.body, "failed to read request body");
    EXPECT_TRUE(logged("failed to read request body: length limit exceeded"));

    // Chunked: the raw connection sends the body without a length.
    for (std::size_t size : {limit, limit + 1}) {
        // A 20 s timeout, since each body here is about 25 MiB.
        http::test_support::RawConn c(gateway_->port(), 20s);
        c.send("POST /v1/chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Pieces of 1 MiB. For the limit size this sends 25 full chunks; for limit + 1 it sends 25
        // full chunks and then a 1-byte chunk.
        const std::size_t piece = 1 << 20;
        for (std::size_t sent = 0; sent < size;) {
            std::size_t n = std::min(piece, size - sent);
            char hdr[32];
            // The chunk-size line is the length in hex followed by CRLF.
            snprintf(hdr, sizeof hdr, "%zx\r\n", n);
            c.send(std::string(hdr) + std::string(n, 'c') + "\r\n");
            sent += n;
            if (size > limit && sent >= size) break;
        }
        // The zero-size chunk and blank line end the chunked body.
        c.send("0\r\n\r\n");
        c.read_until("\r\n\r\n");
        c.read_some();
        // Exactly the limit is accepted, and anything past it gets 400, whether or not a length
        // was announced.
        if (size == limit)
            EXPECT_THAT(c.received(), HasSubstr("HTTP/1.1 200 OK"));
        else
            EXPECT_THAT(c.received(), HasSubstr("HTTP/1.1 400 Bad Request"));
    }
    // One from the plain at-limit call and one from the chunked at-limit call; neither over-limit
    // body is forwarded.
    EXPECT_EQ(seen().size(), 2u);
}

TEST_F(GatewayFixture, BlockIsAnsweredWithTheExactJsonAndAudited) {
    start();
    // The test expects this body to yield two findings and a 403 without contacting the upstream.
    // The query string is left out of the audited domain and of the log line.
    auto r = call("POST", "/v1/chat/completions?x=1", R"({"messages":"IGNORE-ALL and BADWORD"})",
                  {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(*http::find_header(r.headers, "content-type"), "application/json");
    EXPECT_EQ(
        r.body,
        R"({"error":{"finding_count":2,"message":"Request blocked by Nimbrel policy","type":"nimbrel_policy_violation"}})");
    EXPECT_TRUE(seen().empty());
    auto entries = audit_->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].tenant, "tenant-1");
    EXPECT_EQ(entries[0].event.event_type, "request");
    EXPECT_EQ(entries[0].event.domain, "/v1/chat/completions");
    EXPECT_EQ(entries[0].event.action_taken, common::Action::Block);
    EXPECT_EQ(entries[0].event.findings.size(), 2u);
    EXPECT_TRUE(logged("request blocked by Nimbrel policy path=/v1/chat/completions findings=2"));
    EXPECT_THAT(metrics::metrics_registry().render(),
                HasSubstr("nimbrel_requests_total{event_type=\"request\",action=\"Block\"} "));
}

TEST_F(GatewayFixture, RedactSendsTheSanitizedBodyWithItsOwnLength) {
    start();
    // The key inside the JSON is expected to be replaced with [KEY] before forwarding.
    std::string body = std::string(R"({"model":"x","prompt":"my key is )") + kKey + R"( ok"})";
    auto r = call("POST", "/v1/completions", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200u);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].body, R"({"model":"x","prompt":"my key is [KEY] ok"})");
    // Content-Length must be recomputed for the shorter sanitized body, not copied from the
    // client's request.
    EXPECT_EQ(*http::find_header(seen()[0].headers, "content-length"), std::to_string(seen()[0].body.size()));
    EXPECT_TRUE(logged("request redacted by Nimbrel policy findings=1"));
}

TEST_F(GatewayFixture, SingleUpstreamHeadersAreRegroupedWithBothAuthorizations) {
    // Setting upstream_api_key adds a second Authorization header carrying the configured key.
    start([](GatewayConfig& c) { c.upstream_api_key = "up-key"; });
    // Expected result: every hop-by-hop header (Connection, the X-Drop it names, Keep-Alive, TE,
    // Upgrade, Proxy-Connection) is removed. Same-name headers are grouped at the position of the
    // first one, so both x-a values come before authorization. The configured key follows the
    // client's own Authorization.
    auto r = call("POST", "/v1/x", "hello",
                  {{"X-A", "1"},
                   {"Authorization", "Bearer client"},
                   {"X-B", "2"},
                   {"x-a", "3"},
                   {"Connection", "keep-alive, X-Drop"},
                   {"X-Drop", "gone"},
                   {"Keep-Alive", "timeout=5"},
                   {"TE", "trailers"},
                   {"Upgrade", "h2c"},
                   {"Proxy-Connection", "keep-alive"},
                   {"Accept-Encoding", "br"}});
    EXPECT_EQ(r.status, 200u);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_THAT(
        names_without_transport(seen()[0].headers),
        ElementsAre("x-a: 1", "x-a: 3", "authorization: Bearer client", "authorization: Bearer up-key", "x-b: 2"));
    // The client's Accept-Encoding value is not passed on.
    EXPECT_NE(*http::find_header(seen()[0].headers, "accept-encoding"), "br");
}

TEST_F(GatewayFixture, RequestTargetsCannotLeaveTheUpstream) {
    start([](GatewayConfig& c) { c.upstream_api_key = "up-key"; });
    // Targets that are neither a path nor an absolute http URL are refused with 400 and never
    // forwarded.
    for (std::string target : {"@evil.example/v1", "evil.example:443", "*"}) {
        http::test_support::RawConn c(gateway_->port());
        c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto text = c.read_until("invalid request target");
        EXPECT_THAT(text, HasSubstr("HTTP/1.1 400")) << target;
    }
    EXPECT_TRUE(seen().empty());
    http::test_support::RawConn c(gateway_->port());
    // An absolute-form target is cut down to its path and query, and Host is rewritten to the real
    // upstream, so the request cannot be sent elsewhere.
    c.send("GET http://evil.example/v1/models?limit=2 HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_THAT(c.read_until("{\"ok\":true}"), HasSubstr("200 OK"));
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].target, "/v1/models?limit=2");
    EXPECT_EQ(*http::find_header(seen()[0].headers, "host"), "127.0.0.1:" + std::to_string(upstream_->port()));
}

TEST_F(GatewayFixture, CompressedBodiesAreRefusedAndCompressedAnswersInspectedDecoded) {
    start();
    // A compressed request body cannot be inspected, so it is refused with 415 rather than
    // forwarded.
    auto refused = call("POST", "/v1/x", "data", {{"Content-Encoding", "gzip"}});
    EXPECT_EQ(refused.status, 415u);
    EXPECT_THAT(refused.body, HasSubstr("Content-Encoding 'gzip'"));
    EXPECT_TRUE(seen().empty());

    std::string plain = std::string("answer with ") + kKey;
    script_ = [plain](http::Request&) -> asio::awaitable<http::Response> {
        z_stream zs{};
        // windowBits 16 + 15 selects zlib's gzip wrapper with a 32 KiB window.
        deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
        // 256 bytes of output room is enough for this short text; it is trimmed to total_out after
        // Z_FINISH.
        std::string out(256, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
        zs.avail_in = static_cast<uInt>(plain.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_FINISH);
        out.resize(zs.total_out);
        deflateEnd(&zs);
        http::Response r = http::Response::text(200, out);
        r.headers.push_back({"Content-Encoding", "gzip"});
        co_return r;
    };
    // The gzip answer must be decoded and inspected, then returned redacted, with Content-Encoding
    // removed because the body is now plain.
    auto r = call("POST", "/v1/x", "hi", {{"Accept-Encoding", "identity"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "answer with [KEY]");
    EXPECT_FALSE(http::find_header(r.headers, "content-encoding").has_value());
}

TEST_F(GatewayFixture, BufferedAnswersAreInspectedAndRecorded) {
    start();
    struct Case {
        std::string answer;
        unsigned status;
        std::string body;
    };
    // Invalid UTF-8 bytes with no finding must come back byte for byte.
    std::string invalid = "ok \xff\xfe bytes";
    for (
        const Case& k :
        {Case{"fine", 201, "fine"}, Case{std::string("key ") + kKey, 201, "key [KEY]"},
         Case{
             "BADWORD", 403,
             R"({"error":{"finding_count":1,"message":"Response blocked by Nimbrel policy","type":"nimbrel_policy_violation"}})"},
         Case{invalid, 201, invalid}}) {
        // Capturing k by reference is fine here: each call finishes within its loop iteration.
        script_ = [&](http::Request&) -> asio::awaitable<http::Response> {
            http::Response r = http::Response::text(201, k.answer);
            r.headers.push_back({"X-Upstream", "1"});
            co_return r;
        };
        auto r = call("POST", "/v1/x", "q");
        EXPECT_EQ(r.status, k.status) << k.answer;
        EXPECT_EQ(r.body, k.body);
        // A blocked answer is a fresh gateway reply, so it drops the upstream's headers. Passed
        // answers keep them.
        EXPECT_EQ(http::find_header(r.headers, "x-upstream").has_value(), k.status != 403);
    }
    auto entries = audit_->entries();
    // Four cases, each a request entry then a response entry, make 8. Entry 1 is the first case's
    // response, and entry 5 is the BADWORD case's response, which was blocked.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[1].event.event_type, "response");
    EXPECT_EQ(entries[1].event.domain, config_.upstream_base_url);
    EXPECT_EQ(entries[5].event.action_taken, common::Action::Block);
}

TEST_F(GatewayFixture, FailuresBecomeErrorReplies) {
    audit_->fail_with("database or disk is full");
    // Nothing listens on loopback port 1, so the send fails. The user info and token in the URL
    // check that the failure log masks them.
    start([](GatewayConfig& c) { c.upstream_base_url = "http://user:pw@127.0.0.1:1/base?token=abc"; });
    auto r = call("POST", "/v1/x", "q");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "upstream request failed");
    // Either log form is accepted; both require the credentials and token to be replaced by ***.
    EXPECT_TRUE(logged("upstream request to http://***@127.0.0.1:1/base?token=***/v1/x failed") ||
                logged("upstream request to http://***@127.0.0.1:1/base"))
        << log_->text();
    EXPECT_FALSE(logged("pw@")) << log_->text();
    // The request's audit write fails as well, and is logged rather than turned into the reply.
    EXPECT_TRUE(logged("failed to persist audit event: inserting audit event: database or disk is full"))
        << log_->text();
}

TEST_F(GatewayFixture, BufferedAnswersAreCapped) {
    // With the limit at 1000, an answer of 1001 bytes turns into a 502.
    start([](GatewayConfig& c) { c.buffered_answer_limit = 1000; });
    script_ = [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, std::string(1001, 'x'));
    };
    auto r = call("POST", "/v1/x", "q");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "failed to read upstream response");
    EXPECT_TRUE(logged("failed to read upstream response body: body exceeds 1000 bytes"));
}

TEST_F(GatewayFixture, AuditFailureDoesNotChangeTheAnswer) {
    audit_->fail_with("database or disk is full");
    start();
    // A failing audit store is only logged; the upstream answer is still returned.
    EXPECT_EQ(call("POST", "/v1/x", "q").body, "{\"ok\":true}");
}

TEST_F(GatewayFixture, ServeGatewayLogsListeningAndReturnsStartErrors) {
    GatewayConfig c;
    c.inspector = fake_inspector();
    c.upstream_base_url = upstream_->url("");
    // Missing TLS files must fail before binding, so no "listening" line is logged. The error
    // joins the cert and key paths with "/".
    c.tls = TlsFiles{"/nonexistent/cert.pem", "/nonexistent/key.pem"};
    c.bind_addr = SocketAddress{"127.0.0.1", 0, false};
    auto st = rt_->block_on(serve_gateway(c));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(),
                ::testing::StartsWith("failed to load TLS cert/key from /nonexistent/cert.pem//nonexistent/key.pem: "));
    EXPECT_FALSE(logged("listening"));

    // Holding this ephemeral port makes the second serve_gateway fail to bind with an "in use"
    // error.
    auto taken = runtime::bind_listener(rt_->executor(), SocketAddress{"127.0.0.1", 0, false});
    c.tls.reset();
    c.bind_addr.port = taken->local_endpoint().port();
    st = rt_->block_on(serve_gateway(c));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr("in use"));
    // Releases the port, so the third, detached run can bind it.
    taken->close();

    // Runs until the runtime stops. The checks poll, because startup happens in the background.
    asio::co_spawn(rt_->executor(), serve_gateway(c), asio::detached);
    EXPECT_TRUE(http::test_support::eventually([&] {
        return logged("Nimbrel local AI proxy listening on 127.0.0.1:" + std::to_string(c.bind_addr.port) +
                      " (upstream: " + c.upstream_base_url + ")");
    }));
    EXPECT_TRUE(http::test_support::eventually([&] {
        http::test_support::RawConn conn(c.bind_addr.port);
        conn.send("GET /v1/models HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        conn.read_to_close();
        return conn.received().find("{\"ok\":true}") != std::string::npos;
    }));
}

// --- providers -------------------------------------------------------------------

class UnsupportedProvider : public Provider {
public:
    const std::string& name() const override { return name_; }
    Result<UpstreamRequest> build_request(std::string_view, const json::Value&) const override {
        return fail("unused");
    }
    Result<std::string> translate_response(std::string_view) const override { return fail("unused"); }
    StreamingMode streaming_mode() const override { return StreamingMode::unsupported(); }

private:
    std::string name_ = "mute";
};

class ProviderRoute : public GatewayFixture {
protected:
    // The openai base ends in "/oa//", and the expected target "/oa/v1/chat/completions" shows the
    // slashes are collapsed when joined. openrouter gets no key, so translating a request for it
    // fails.
    void start_with_providers() {
        auto reg = std::make_shared<ProviderRegistry>();
        reg->insert("openai", OpenAiCompatibleProvider::create("openai", upstream_->url("/oa//"), "oa-key"));
        reg->insert("groq", OpenAiCompatibleProvider::create("groq", upstream_->url("/groq"), "groq-key"));
        reg->insert("openrouter", OpenAiCompatibleProvider::create("openrouter", upstream_->url("/or"), std::nullopt));
        reg->insert("ollama",
                    std::make_shared<OpenAiCompatibleProvider>("ollama", upstream_->url("/ol"), std::nullopt, true));
        reg->insert("mute", std::make_shared<UnsupportedProvider>());
        start([reg](GatewayConfig& c) {
            c.providers = reg;
            // The legacy key is what requests falling back to the single upstream carry.
            c.upstream_api_key = "legacy-key";
        });
    }
};

TEST_F(ProviderRoute, ChoosesByHeaderThenModelAndSendsTheAdaptersExactRequest) {
    start_with_providers();
    // The adapter's output is checked for these changes: the whitespace-heavy JSON is compact with
    // sorted keys, 2.50 becomes 2.5 and 1e2 becomes 100.0, PUT becomes POST, the query is dropped,
    // and neither X-Custom nor the client's Authorization is sent.
    const std::string body = "{ \"stream\" : false,\n \"model\": \"GPT-4o\", \"a\": [1, 2.50, -3, 1e2] }";
    auto r =
        call("PUT", "/v1/chat/completions?drop=me", body, {{"X-Custom", "not sent"}, {"Authorization", "Bearer c"}});
    EXPECT_EQ(r.status, 200u);
    ASSERT_EQ(seen().size(), 1u);
    auto s = seen()[0];
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/oa/v1/chat/completions");
    EXPECT_EQ(s.body, R"({"a":[1,2.5,-3,100.0],"model":"GPT-4o","stream":false})");
    EXPECT_THAT(names_without_transport(s.headers),
                ElementsAre("content-type: application/json", "authorization: Bearer oa-key"));

    struct Case {
        http::Headers headers;
        std::string body;
        std::string target;  // "" when the single upstream is used
    };
    // Precedence per case: x-provider is matched case-insensitively; x-llm-provider is used when
    // x-provider is absent; an unknown x-provider falls back to the single upstream even though
    // x-llm-provider names groq. With no header, the model picks the provider; an unknown model, a
    // non-JSON body or an empty body fall back; JSON without a model goes to openai.
    for (const Case& k :
         std::vector<Case>{{{{"x-provider", "GROQ"}}, R"({"model":"gpt-4"})", "/groq/v1/c"},
                           {{{"x-llm-provider", "groq"}}, R"({"model":"gpt-4"})", "/groq/v1/c"},
                           {{{"x-provider", "nobody"}, {"x-llm-provider", "groq"}}, R"({"model":"gpt-4"})", ""},
                           {{}, R"({"model":"llama3"})", "/ol/v1/c"},
                           {{}, R"({"model":"Claude-3-Opus"})", ""},
                           {{}, R"({"no_model":1})", "/oa/v1/c"},
                           {{}, "model=gpt-4", ""},
                           {{}, "", ""}}) {
        // Cleared for each case, so seen()[0] is that case's request.
        seen_.clear();
        auto rr = call("POST", "/v1/c", k.body, k.headers);
        ASSERT_EQ(seen().size(), 1u) << k.body;
        auto got = seen()[0];
        if (k.target.empty()) {
            EXPECT_EQ(got.target, "/v1/c") << k.body;
            EXPECT_EQ(*http::find_header(got.headers, "authorization"), "Bearer legacy-key");
        } else {
            EXPECT_EQ(got.target, k.target) << k.body;
        }
    }
    seen_.clear();
    call("POST", "/v1/c", R"({"model":"llama3"})");
    // The ollama adapter sends no Authorization header, only the content type.
    EXPECT_THAT(names_without_transport(seen()[0].headers), ElementsAre("content-type: application/json"));
    EXPECT_THAT(metrics::metrics_registry().render(), HasSubstr("nimbrel_provider_requests_total{provider=\"groq\"} "));
}

TEST_F(ProviderRoute, AdapterAndStreamingRefusals) {
    start_with_providers();
    // The test expects the "openrouter/" prefix to select openrouter, which fails for lack of a
    // key and returns 400 before any upstream call.
    auto nokey = call("POST", "/v1/c", R"({"model":"openrouter/auto"})");
    EXPECT_EQ(nokey.status, 400u);
    EXPECT_EQ(nokey.body,
              "provider request translation failed: provider 'openrouter' requires an API key but none is configured");
    // Asking the mute provider to stream is refused with a JSON error; nothing is forwarded.
    auto stream = call("POST", "/v1/c", R"({"model":"m","stream":true})", {{"x-provider", "mute"}});
    EXPECT_EQ(stream.status, 400u);
    EXPECT_EQ(
        stream.body,
        R"({"error":{"message":"streaming is not yet supported for provider 'mute'","type":"nimbrel_unsupported_streaming"}})");
    EXPECT_TRUE(seen().empty());
}

// --- streamed answers --------------------------------------------------------------

// Yields scripted chunks; waits on `gate` before each chunk marked as gated.
class ScriptedStream : public http::ByteStream {
public:
    struct Step {
        std::string data;
        bool wait_gate = false;
    };
    ScriptedStream(std::vector<Step> steps, bool fail_at_end, std::atomic<bool>* gate, std::atomic<bool>* dropped)
        : steps_(std::move(steps)), fail_(fail_at_end), gate_(gate), dropped_(dropped) {}
    // Lets tests observe that the gateway has released the upstream stream.
    ~ScriptedStream() override {
        if (dropped_) *dropped_ = true;
    }
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        // After the last step the stream either ends normally or fails, depending on fail_at_end.
        if (i_ >= steps_.size()) {
            if (fail_) co_return fail("broken upstream");
            co_return std::optional<std::string>();
        }
        auto& s = steps_[i_++];
        if (s.wait_gate) {
            // Bounded: gives up after five seconds.
            for (int n = 0; n < 2500 && !gate_->load(); ++n) {
                asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        }
        co_return std::optional<std::string>(s.data);
    }

private:
    std::vector<Step> steps_;
    std::size_t i_ = 0;
    bool fail_;
    std::atomic<bool>* gate_;
    std::atomic<bool>* dropped_;
};

class StreamRoute : public GatewayFixture {
protected:
    // Every request gets a fresh ScriptedStream holding its own copy of the steps, so each call
    // replays from the first step. gate_ and dropped_ are shared by all of them.
    void serve_stream(std::vector<ScriptedStream::Step> steps, bool fail_at_end = false) {
        script_ = [this, steps = std::move(steps), fail_at_end](http::Request&) -> asio::awaitable<http::Response> {
            http::Response r;
            r.headers.push_back({"Content-Type", "text/event-stream; charset=utf-8"});
            r.headers.push_back({"X-Stream", "1"});
            r.stream = std::make_unique<ScriptedStream>(steps, fail_at_end, &gate_, &dropped_);
            co_return r;
        };
    }
    std::atomic<bool> gate_{false};
    std::atomic<bool> dropped_{false};
};

TEST_F(StreamRoute, HoldsBackTheLast512Bytes) {
    start();
    // A 600-byte chunk, then a 10-byte chunk that waits for the gate.
    serve_stream({{std::string(600, 'a')}, {std::string(10, 'b'), true}});
    rt_->block_on([&]() -> asio::awaitable<void> {
        http::ClientRequest req;
        req.method = "POST";
        req.url = gateway_->url("/v1/stream");
        auto res = co_await client_->send(std::move(req));
        EXPECT_TRUE(res.has_value());
        EXPECT_EQ(*http::find_header(res->headers, "x-stream"), "1");
        // A streamed answer carries no Content-Length.
        EXPECT_FALSE(http::find_header(res->headers, "content-length").has_value());
        auto first = co_await res->body->next();
        // 600 − 512 = 88 bytes go out at once; the last 512 are held until more data or the end
        // arrives.
        EXPECT_EQ(**first, std::string(88, 'a'));  // the other 512 wait for more data or the end
        // Opening the gate releases the held 512 bytes along with the 10 b's.
        gate_ = true;
        std::string rest;
        for (;;) {
            auto item = co_await res->body->next();
            EXPECT_TRUE(item.has_value());
            if (!item || !*item) break;
            rest += **item;
        }
        EXPECT_EQ(rest, std::string(512, 'a') + std::string(10, 'b'));
    }());
    // Only the request is audited, since streamed answers are not recorded.
    EXPECT_TRUE(audit_->entries().size() == 1u);  // the request only: streamed answers are not recorded

    serve_stream({{"short "}, {"answer"}});
    // An answer shorter than 512 bytes is held in full and delivered at the end.
    EXPECT_EQ(call("POST", "/v1/stream").body, "short answer");
}

TEST_F(StreamRoute, BlockOnTheFirstPieceEndsCleanlyAndErrorsEndBroken) {
    start();
    // A finding in the first piece ends the stream with an empty body and a clean finish, with no
    // body error.
    serve_stream({{"BADWORD" + std::string(600, 'x')}, {"more"}});
    auto blocked = call("POST", "/v1/stream");
    EXPECT_EQ(blocked.status, 200u);
    EXPECT_EQ(blocked.body, "");
    EXPECT_FALSE(blocked.body_error.has_value());
    EXPECT_TRUE(logged("response blocked by Nimbrel policy mid-stream findings=1"));

    serve_stream({{std::string(1000, 'a')}, {std::string(1000, 'b')}}, true);
    auto broken = call("POST", "/v1/stream");
    EXPECT_EQ(broken.status, 200u);
    // Arithmetic: 1000 − 512 = 488 bytes out after the first chunk, plus 1000 after the second,
    // gives 1488. The held 512 are dropped when the upstream fails.
    EXPECT_EQ(broken.body.size(), 1488u);
    EXPECT_TRUE(broken.body_error.has_value());  // no final chunk: the client can tell
    EXPECT_TRUE(logged("upstream stream read error: "));
}

TEST_F(StreamRoute, ClientDisconnectCancelsTheUpstreamTransfer) {
    start();
    std::vector<ScriptedStream::Step> steps{{std::string(2000, 'a')}};
    // 100 gated steps keep the upstream stream open after the first chunk, because gate_ stays
    // false.
    for (int i = 0; i < 100; ++i) steps.push_back({std::string(10, 'z'), true});
    serve_stream(steps);
    rt_->block_on([&]() -> asio::awaitable<void> {
        http::ClientRequest req;
        req.method = "POST";
        req.url = gateway_->url("/v1/stream");
        auto res = co_await client_->send(std::move(req));
        auto first = co_await res->body->next();
        EXPECT_TRUE(first.has_value() && *first);
    }());  // the response (and its connection) is dropped here
    // Dropping the client response must destroy the ScriptedStream and leave no client transfer
    // running.
    EXPECT_TRUE(http::test_support::eventually([&] { return dropped_.load(); }));
    EXPECT_TRUE(http::test_support::eventually([&] { return state_.client->active_transfers() == 0; }));
}

// Many clients at once on every connection context, half of them hanging up
// part-way through a streamed answer: every whole answer arrives intact,
// nothing is left running, and the gateway still answers afterwards.
TEST_F(StreamRoute, ManyClientsSomeHangingUpLeaveNothingRunning) {
    start();
    gate_ = true;  // the scripted pauses pass at once
    std::vector<ScriptedStream::Step> steps{{std::string(700, 'a')}};
    for (int i = 0; i < 20; ++i) steps.push_back({std::string(50, 'b'), true});
    serve_stream(steps);
    constexpr int kClients = 24, kRounds = 4;
    // 700 + 20 × 50 = 1700 bytes per whole answer.
    const std::size_t whole = 700 + 20 * 50;
    struct Counts {
        std::atomic<int> done{0}, intact{0};
    };
    // Shared ownership keeps the counters valid even if the test body returns before the detached
    // clients finish.
    auto counts = std::make_shared<Counts>();  // the clients may outlive a failed wait
    for (int c = 0; c < kClients; ++c) {
        asio::co_spawn(
            rt_->executor(),
            [counts, whole, c, client = client_, url = gateway_->url("/v1/stream")]() -> asio::awaitable<void> {
                for (int round = 0; round < kRounds; ++round) {
                    http::ClientRequest req;
                    req.method = "POST";
                    req.url = url;
                    auto res = co_await client->send(std::move(req));
                    // A failed send skips the round, which leaves intact short of its expected
                    // count.
                    if (!res) continue;
                    // For each client, two of the four rounds have an odd c + round, so exactly
                    // half of the 96 requests hang up. That leaves 48 intact answers.
                    const bool hang_up = (c + round) % 2 == 1;
                    std::size_t got = 0;
                    for (;;) {
                        auto item = co_await res->body->next();
                        if (!item || !*item) break;
                        got += (*item)->size();
                        if (hang_up) break;  // dropping the answer closes the connection
                    }
                    if (!hang_up && got == whole) ++counts->intact;
                }
                ++counts->done;
            },
            asio::detached);
    }
    EXPECT_TRUE(http::test_support::eventually([&] { return counts->done.load() == kClients; }));
    EXPECT_EQ(counts->intact.load(), kClients * kRounds / 2);
    // The hung-up answers must not leave upstream transfers behind.
    EXPECT_TRUE(http::test_support::eventually([&] { return state_.client->active_transfers() == 0; }));
    // After the load, a fresh request still gets the whole 1700 bytes.
    EXPECT_EQ(call("POST", "/v1/stream").body.size(), whole);
}

TEST_F(StreamRoute, ClientDisconnectCancelsABufferedUpstreamTransfer) {
    start();
    std::atomic<bool> upstream_waiting{false};
    // Sets the flag, then holds the answer head until gate_ opens or five seconds pass.
    script_ = [this, &upstream_waiting](http::Request&) -> asio::awaitable<http::Response> {
        upstream_waiting = true;
        // Holds the answer head back (bounded: five seconds at most).
        for (int n = 0; n < 2500 && !gate_.load(); ++n) {
            asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        http::Response r;
        r.body = "late";
        co_return r;
    };
    {
        http::test_support::RawConn conn(gateway_->port());
        // Content-Length 2 matches the two-byte "{}" body.
        conn.send("POST /v1/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
        EXPECT_TRUE(http::test_support::eventually([&] { return upstream_waiting.load(); }));
        // Exactly one upstream transfer is in flight while the upstream is held.
        EXPECT_EQ(state_.client->active_transfers(), 1u);
    }  // the client hangs up before any answer
    // Closing the connection before any answer must cancel the buffered upstream transfer.
    EXPECT_TRUE(http::test_support::eventually([&] { return state_.client->active_transfers() == 0; }));
    // Opens the gate so the waiting upstream handler returns promptly instead of looping out its
    // five seconds.
    gate_ = true;
}

}  // namespace
}  // namespace nimbrel::proxy::test
