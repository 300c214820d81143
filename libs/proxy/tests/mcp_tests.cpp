#include <stdexcept>

#include "nimbrel/base/text.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/metrics/metrics.hpp"
#include "nimbrel/proxy/mcp.hpp"
#include "proxy_fixture.hpp"

namespace nimbrel::proxy::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct SeenCall {
    std::string session;
    std::string name;
    std::string arguments;  // compact JSON
};

// Answers every call with `decision`; throws when `throw_next` is set.
class FakeFirewall : public config::McpFirewall {
public:
    config::McpDecision evaluate(std::string_view session_id, const config::McpToolCall& call, SystemTime) override {
        if (throw_next) {
            throw_next = false;
            throw std::runtime_error("rule table corrupt");
        }
        calls.push_back({std::string(session_id), call.name, json::to_string(call.arguments)});
        return decision;
    }
    void set_policy(config::ToolPolicyConfig) override {}

    config::McpDecision decision;
    bool throw_next = false;
    std::vector<SeenCall> calls;
};

class RecordingForwarder : public AuditForwarder {
public:
    asio::awaitable<void> forward(const storage::AuditEvent& event) override {
        events.push_back(event);
        co_return;
    }
    std::vector<storage::AuditEvent> events;
};

// The value of one exposition line ("name{labels} value"), 0 when absent.
std::uint64_t metric(std::string_view series) {
    const std::string text = metrics::metrics_registry().render();
    const std::string needle = std::string(series) + " ";
    auto at = text.find(needle);
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return 0;
    return std::stoull(text.substr(at + needle.size()));
}

constexpr const char* kMcpBlock = "nimbrel_requests_total{event_type=\"mcp\",action=\"Block\"}";
constexpr const char* kMcpWarn = "nimbrel_requests_total{event_type=\"mcp\",action=\"Warn\"}";
constexpr const char* kMcpAllow = "nimbrel_requests_total{event_type=\"mcp\",action=\"Allow\"}";
constexpr const char* kLatencyCount = "nimbrel_request_duration_seconds_count";

std::string refusal(int code, std::string_view message, std::string_view reasons, std::string_view id) {
    return fmt::format(R"({{"error":{{"code":{},"data":{{"reasons":{}}},"message":"{}"}},"id":{},"jsonrpc":"2.0"}})",
                       code, reasons, message, id);
}

class McpFixture : public GatewayFixture {
protected:
    // With a firewall unless `no_firewall`; the MCP upstream is the fake upstream at /rpc?v=1.
    void start_mcp(bool with_firewall, std::function<void(GatewayConfig&)> adjust = {}) {
        start([&](GatewayConfig& c) {
            c.mcp_upstream_base_url = upstream_->url("/rpc?v=1");
            c.audit_forwarder = forwarder_;
            if (with_firewall) {
                auto fw = std::make_unique<FakeFirewall>();
                firewall_ = fw.get();
                c.mcp_firewall = std::make_shared<config::LockedMcpFirewall>(std::move(fw));
            }
            if (adjust) adjust(c);
        });
    }
    Reply mcp(std::string body, http::Headers headers = {}) {
        return call("POST", "/mcp", std::move(body), std::move(headers));
    }

    FakeFirewall* firewall_ = nullptr;
    std::shared_ptr<RecordingForwarder> forwarder_ = std::make_shared<RecordingForwarder>();
};

TEST_F(McpFixture, WithoutAFirewallToolCallsAreRefusedAndEverythingElseForwarded) {
    start_mcp(false);
    const auto blocks = metric(kMcpBlock) + metric(kMcpAllow) + metric(kMcpWarn);
    const auto latency = metric(kLatencyCount);

    auto notification = mcp(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"rm"}})");
    EXPECT_EQ(notification.status, 200u);
    EXPECT_EQ(notification.body, refusal(-32003, "MCP firewall is not enabled", "[]", "null"));
    auto with_id = mcp(R"({"id":"a\u00e9","method":"tools/call"})");
    EXPECT_EQ(with_id.body, refusal(-32003, "MCP firewall is not enabled", "[]", "\"a\xC3\xA9\""));
    EXPECT_TRUE(logged("no MCP firewall is configured -- refusing this tool call rather than allowing it unfiltered"));
    // A batch cannot smuggle a tool call past the missing firewall.
    auto batch = mcp(R"([{"id":1,"method":"tools/list"},{"id":"b","method":"tools/call"},{"method":"tools/call"}])");
    EXPECT_EQ(batch.status, 200u);
    EXPECT_EQ(batch.body, "[" +
                              refusal(-32000, "Tool call blocked by Nimbrel MCP firewall",
                                      R"(["tool calls in a JSON-RPC batch are not accepted"])", "1") +
                              "," + refusal(-32003, "MCP firewall is not enabled", "[]", "\"b\"") + "," +
                              refusal(-32003, "MCP firewall is not enabled", "[]", "null") + "]");
    EXPECT_TRUE(seen().empty());

    // Other methods (a number, none, a near miss, a batch without tool calls) are relayed byte for byte.
    const std::vector<std::string> relayed = {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
                                              R"( {"id":2,"method":7} )",
                                              R"({"id":3})",
                                              R"({"method":"tools/call "})",
                                              R"([{"method":"tools/list"}])",
                                              "3"};
    for (const auto& body : relayed) {
        auto r = mcp(body);
        EXPECT_EQ(r.status, 200u) << body;
        EXPECT_EQ(r.body, "{\"ok\":true}") << body;
    }
    auto s = seen();
    ASSERT_EQ(s.size(), relayed.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].method, "POST");
        EXPECT_EQ(s[i].target, "/rpc?v=1");
        EXPECT_EQ(s[i].body, relayed[i]);
    }
    EXPECT_EQ(metric(kMcpBlock) + metric(kMcpAllow) + metric(kMcpWarn), blocks);
    EXPECT_EQ(metric(kLatencyCount), latency + 3 + relayed.size());
    EXPECT_TRUE(audit_->entries().empty());
    EXPECT_TRUE(forwarder_->events.empty());
}

TEST_F(McpFixture, UpstreamStatusTypeAndSessionComeBackAndRequestHeadersGoThrough) {
    script_ = [](http::Request&) -> asio::awaitable<http::Response> {
        http::Response r = http::Response::text(202, "{\"a\":1}");
        r.headers = {
            {"Content-Type", "application/json; charset=utf-8"}, {"MCP-Session-Id", "srv-7"}, {"X-Upstream", "1"}};
        co_return r;
    };
    start_mcp(true);
    auto r = mcp(R"({"method":"notifications/initialized"})",
                 {{"X-Rep", "one"}, {"Mcp-Session-Id", "s1"}, {"X-Rep", "two"}, {"Authorization", "Bearer t"}});
    EXPECT_EQ(r.status, 202u);
    EXPECT_EQ(r.body, "{\"a\":1}");
    EXPECT_EQ(http::find_header(r.headers, "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(http::find_header(r.headers, "mcp-session-id"), "srv-7");
    EXPECT_FALSE(http::find_header(r.headers, "x-upstream"));
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    std::vector<std::string> names;
    for (const auto& h : s[0].headers) {
        auto n = ascii_lower(h.name);
        if (n == "host" || n == "content-length" || n == "accept" || n == "content-type" || n == "accept-encoding")
            continue;
        names.push_back(n + ": " + h.value);
    }
    // Repeated headers arrive grouped, their values in order; the client's session goes upstream.
    EXPECT_THAT(names, ElementsAre("x-rep: one", "x-rep: two", "mcp-session-id: s1", "authorization: Bearer t"));
    EXPECT_TRUE(firewall_->calls.empty());

    script_ = [](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response::text(404, "gone"); };
    auto missing = mcp(R"({"method":"resources/read"})");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "gone");
    EXPECT_EQ(http::find_header(missing.headers, "content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(http::find_header(missing.headers, "mcp-session-id"));
}

// Pieces handed out one by one, as a server producing events over time would.
class PieceStream final : public http::ByteStream {
public:
    explicit PieceStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        if (at_ == pieces_.size()) co_return std::optional<std::string>{};
        co_return std::optional<std::string>{pieces_[at_++]};
    }

private:
    std::vector<std::string> pieces_;
    std::size_t at_ = 0;
};

TEST_F(McpFixture, EventStreamAnswersAreRelayedAsStreamsWithinTheAnswerLimit) {
    const std::vector<std::string> pieces = {"event: message\n", "data: {\"id\":1,\"result\":{}}\n\n", "data: x\n\n"};
    script_ = [pieces](http::Request&) -> asio::awaitable<http::Response> {
        http::Response r;
        r.headers = {{"Content-Type", "Text/Event-Stream"}, {"Mcp-Session-Id", "sse-1"}};
        r.stream = std::make_unique<PieceStream>(pieces);
        co_return r;
    };
    start_mcp(false, [](GatewayConfig& c) { c.buffered_answer_limit = 64; });
    auto r = mcp(R"({"id":1,"method":"initialize"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_FALSE(r.body_error);
    EXPECT_EQ(r.body, pieces[0] + pieces[1] + pieces[2]);
    EXPECT_EQ(http::find_header(r.headers, "content-type"), "Text/Event-Stream");
    EXPECT_EQ(http::find_header(r.headers, "mcp-session-id"), "sse-1");

    // A stream past the limit is cut off without its end, so the client sees it incomplete.
    script_ = [](http::Request&) -> asio::awaitable<http::Response> {
        http::Response r;
        r.headers = {{"Content-Type", "text/event-stream"}};
        r.stream = std::make_unique<PieceStream>(std::vector<std::string>{std::string(40, 'a'), std::string(40, 'b')});
        co_return r;
    };
    auto cut = mcp(R"({"id":2,"method":"initialize"})");
    EXPECT_TRUE(cut.body_error);
    EXPECT_TRUE(logged("failed to read MCP upstream response: stream exceeds 64 bytes"));
}

TEST_F(McpFixture, VerdictsDecideForwardingAndAreCountedAndAudited) {
    start_mcp(true);
    struct Case {
        config::McpVerdict verdict;
        std::vector<std::string> reasons;
        common::Action action;
        const char* series;
        std::string expected;  // "" = forwarded
    };
    const std::vector<Case> cases = {
        {config::McpVerdict::Allow, {}, common::Action::Allow, kMcpAllow, ""},
        {config::McpVerdict::RequireApproval,
         {"needs a human", "q\"uote"},
         common::Action::Warn,
         kMcpWarn,
         refusal(-32001,
                 "Tool call requires approval (no approval workflow wired up yet \xE2\x80\x94 treated as blocked)",
                 R"(["needs a human","q\"uote"])", "[1,{\"b\":null}]")},
        {config::McpVerdict::Block,
         {"tool denied: shell"},
         common::Action::Block,
         kMcpBlock,
         refusal(-32000, "Tool call blocked by Nimbrel MCP firewall", R"(["tool denied: shell"])", "[1,{\"b\":null}]")},
    };
    std::size_t forwarded = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        firewall_->decision = {c.reasons, c.verdict};
        const auto before = metric(c.series);
        auto r = mcp(
            R"({"jsonrpc":"2.0","id":[1,{"b":null}],"method":"tools/call","params":{"name":"shell","arguments":{"cmd":"ls"}}})");
        EXPECT_EQ(r.status, 200u);
        if (c.expected.empty()) {
            EXPECT_EQ(r.body, "{\"ok\":true}");
            ++forwarded;
        } else {
            EXPECT_EQ(r.body, c.expected);
        }
        EXPECT_EQ(seen().size(), forwarded) << i;
        EXPECT_EQ(metric(c.series), before + 1) << i;

        auto entries = audit_->entries();
        ASSERT_EQ(entries.size(), i + 1);
        const auto& e = entries.back();
        EXPECT_EQ(e.tenant, "tenant-1");
        EXPECT_EQ(e.event.event_type, "mcp");
        EXPECT_EQ(e.event.action_taken, c.action);
        EXPECT_EQ(e.event.domain, "shell");
        EXPECT_EQ(e.event.app_name, "unknown");
        EXPECT_EQ(e.event.user_identity, "unknown");
        EXPECT_EQ(e.event.findings, mcp_reason_findings(c.reasons));
        ASSERT_EQ(forwarder_->events.size(), i + 1);
        EXPECT_EQ(forwarder_->events.back(), e.event);
    }
    EXPECT_TRUE(logged("MCP tool call requires approval"));
    EXPECT_TRUE(logged("MCP tool call blocked"));
    EXPECT_TRUE(logged("tool=shell"));
    ASSERT_EQ(firewall_->calls.size(), 3u);
    EXPECT_EQ(firewall_->calls[0].name, "shell");
    EXPECT_EQ(firewall_->calls[0].arguments, R"({"cmd":"ls"})");

    auto findings = mcp_reason_findings({"a", "b"});
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[1], (common::Finding{common::FindingCategory::CustomKeyword, "mcp_policy_reason", "b", "INFO",
                                            std::nullopt}));
}

TEST_F(McpFixture, TheFirewallSeesNameArgumentsAndSessionAsGiven) {
    start_mcp(true);
    struct Case {
        std::string body;
        http::Headers headers;
        std::string session, name, arguments;
    };
    const std::vector<Case> cases = {
        {R"({"method":"tools/call"})", {}, "default", "", "{}"},
        {R"({"method":"tools/call","params":[1]})", {{"x-mcp-session-id", ""}}, "", "", "{}"},
        {R"({"method":"tools/call","params":{"name":5,"arguments":null}})",
         {{"X-MCP-Session-Id", "a\tb ~"}},
         "a\tb ~",
         "",
         "null"},
        {R"({"method":"tools/call","params":{"name":"n","arguments":[1,"x"]}})",
         {{"x-mcp-session-id", "caf\xC3\xA9"}},
         "default",
         "n",
         "[1,\"x\"]"},
        {R"({"method":"tools/call","params":{"name":"n","arguments":"s"}})",
         {{"x-mcp-session-id", "first"}, {"x-mcp-session-id", "second"}},
         "first",
         "n",
         "\"s\""},
        // The standard header when the gateway's own is absent; its own wins when both are sent.
        {R"({"method":"tools/call"})", {{"Mcp-Session-Id", "std-1"}}, "std-1", "", "{}"},
        {R"({"method":"tools/call"})", {{"mcp-session-id", "std-2"}, {"x-mcp-session-id", "own"}}, "own", "", "{}"},
        {R"({"method":"tools/call"})", {{"mcp-session-id", "caf\xC3\xA9"}}, "default", "", "{}"},
    };
    for (const auto& c : cases) mcp(c.body, c.headers);
    ASSERT_EQ(firewall_->calls.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(firewall_->calls[i].session, cases[i].session) << i;
        EXPECT_EQ(firewall_->calls[i].name, cases[i].name) << i;
        EXPECT_EQ(firewall_->calls[i].arguments, cases[i].arguments) << i;
    }
    EXPECT_EQ(seen().size(), cases.size());  // all allowed

    // Batched tool calls are refused whole even when the firewall would allow them.
    auto batch = mcp(R"([{"id":1,"method":"tools/list"},{"id":2,"method":"tools/call","params":{"name":"n"}}, 7])");
    auto with_id = [](std::string_view id) {
        return refusal(-32000, "Tool call blocked by Nimbrel MCP firewall",
                       R"(["tool calls in a JSON-RPC batch are not accepted"])", id);
    };
    EXPECT_EQ(batch.body, "[" + with_id("1") + "," + with_id("2") + "," + with_id("null") + "]");
    EXPECT_EQ(firewall_->calls.size(), cases.size());
    EXPECT_EQ(seen().size(), cases.size());
}

TEST_F(McpFixture, FailuresBecomeTheirReplies) {
    start_mcp(true, [](GatewayConfig& c) { c.buffered_answer_limit = 4; });
    const auto latency = metric(kLatencyCount);

    auto bad = mcp("{\"method\":");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_THAT(bad.body, HasSubstr("invalid JSON-RPC body: "));
    EXPECT_THAT(bad.body, HasSubstr("line 1"));
    auto trailing = mcp("{} x");
    EXPECT_EQ(trailing.status, 400u);
    auto deep = mcp(std::string(200, '[') + std::string(200, ']'));
    EXPECT_EQ(deep.status, 400u);
    // The deepest accepted nesting is relayed (and its answer is over this test's limit).
    EXPECT_EQ(mcp(std::string(127, '[') + std::string(127, ']')).status, 502u);
    // A repeated member could show the firewall another call than the server runs.
    for (std::string body : {R"({"method":"tools/list","method":"tools/call"})",
                             R"([{"id":1},{"method":"tools/call","params":{"name":"a","n\u0061me":"b"}}])",
                             R"({"method":"x","params":{"arguments":[{"k":1,"k":2}]}})"}) {
        auto dup = mcp(body);
        EXPECT_EQ(dup.status, 400u) << body;
        EXPECT_THAT(dup.body, HasSubstr("invalid JSON-RPC body: duplicate member `")) << body;
    }
    // Wide objects are checked in one pass, not pairwise.
    std::string wide = "{\"method\":\"x\",\"params\":{";
    for (int i = 0; i < 200000; ++i) wide += fmt::format("\"k{}\":0,", i);
    wide += "\"k7\":1}}";
    EXPECT_THAT(mcp(wide).body, HasSubstr("duplicate member `k7`"));

    // The upstream answer is longer than the gateway holds.
    auto long_answer = mcp(R"({"method":"ping"})");
    EXPECT_EQ(long_answer.status, 502u);
    EXPECT_EQ(long_answer.body, "failed to read MCP upstream response");
    EXPECT_TRUE(logged("failed to read MCP upstream response: "));

    // A firewall that throws refuses this call and, now poisoned, every later one.
    firewall_->throw_next = true;
    auto thrown = mcp(R"({"id":1,"method":"tools/call"})");
    EXPECT_EQ(thrown.body, refusal(-32003, "MCP firewall is not enabled", "[]", "1"));
    auto after = mcp(R"({"id":2,"method":"tools/call"})");
    EXPECT_EQ(after.body, refusal(-32003, "MCP firewall is not enabled", "[]", "2"));
    EXPECT_TRUE(logged("mcp_firewall lock poisoned"));
    EXPECT_TRUE(firewall_->calls.empty());
    EXPECT_TRUE(audit_->entries().empty());
    EXPECT_EQ(seen().size(), 2u);
    EXPECT_EQ(metric(kLatencyCount), latency + 11);
}

TEST_F(McpFixture, MissingOrBrokenUpstreamAndFailedAuditInserts) {
    start_mcp(true, [](GatewayConfig& c) { c.mcp_upstream_base_url.reset(); });
    auto none = mcp(R"({"id":"x","method":"tools/list"})");
    EXPECT_EQ(none.body, refusal(-32002, "No MCP upstream server configured", "[]", "\"x\""));
    // An allowed tool call with a failing audit store still goes on (here to the missing upstream).
    audit_->fail_with("disk full");
    auto allowed = mcp(R"({"id":"y","method":"tools/call","params":{"name":"t"}})");
    EXPECT_EQ(allowed.body, refusal(-32002, "No MCP upstream server configured", "[]", "\"y\""));
    EXPECT_TRUE(logged("failed to persist MCP audit event: "));
    EXPECT_THAT(log_->text(), HasSubstr("disk full"));
    EXPECT_EQ(forwarder_->events.size(), 1u);
}

TEST_F(McpFixture, UnreachableUpstreamIs502) {
    start_mcp(false, [](GatewayConfig& c) { c.mcp_upstream_base_url = "http://[::1"; });
    auto r = mcp(R"({"method":"tools/list"})");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "MCP upstream request failed");
    EXPECT_TRUE(logged("MCP upstream request to "));
}

TEST_F(McpFixture, BodyLimitIsExactlyTwentyFiveMebibytes) {
    start_mcp(true);
    const std::size_t limit = 26'214'400;
    std::string body = R"({"method":"tools/call","params":{"name":"big"}})";
    body.resize(limit, ' ');
    auto ok = mcp(body);
    EXPECT_EQ(ok.status, 200u) << ok.body;
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].body.size(), limit);
    ASSERT_EQ(firewall_->calls.size(), 1u);
    EXPECT_EQ(firewall_->calls[0].name, "big");

    auto over = mcp(body + " ");
    EXPECT_EQ(over.status, 400u);
    EXPECT_EQ(over.body, "failed to read request body");
    EXPECT_TRUE(logged("failed to read MCP request body: "));
    EXPECT_EQ(seen().size(), 1u);
}

}  // namespace
}  // namespace nimbrel::proxy::test
