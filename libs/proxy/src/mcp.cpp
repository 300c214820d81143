#include "nimbrel/proxy/mcp.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "nimbrel/base/text.hpp"
#include "nimbrel/inspection/multipart.hpp"
#include "nimbrel/json/reader.hpp"
#include "nimbrel/json/writer.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/metrics/metrics.hpp"
#include "nimbrel/proxy/gateway.hpp"
#include "nimbrel/proxy/request_road.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::proxy {

namespace {

constexpr std::int32_t kBlocked = -32000;
constexpr std::int32_t kApproval = -32001;
constexpr std::int32_t kNoUpstream = -32002;
constexpr std::int32_t kNoFirewall = -32003;

constexpr std::string_view kBlockedMessage = "Tool call blocked by Nimbrel MCP firewall";
constexpr std::string_view kApprovalMessage =
    "Tool call requires approval (no approval workflow wired up yet \xE2\x80\x94 treated as blocked)";
constexpr std::string_view kNoFirewallMessage = "MCP firewall is not enabled";

// Bodies above this are parsed on the blocking pool, not on an I/O thread.
constexpr std::size_t kInlineParseLimit = 64 * 1024;

// The first member name an object repeats, if any. Our parser keeps the last
// of repeated members while an MCP server may take the first, so a body with
// one could show the firewall another method or tool than the server runs.
// Walks text that already parsed.
std::optional<std::string> repeated_member(json::Reader& r) {
    const int c = r.peek_ws();
    if (c == '[') {
        r.enter();
        r.eat();
        bool first = true;
        while (r.next_element(first))
            if (auto k = repeated_member(r)) return k;
        r.end_list();
        r.leave();
        return std::nullopt;
    }
    if (c != '{') {
        r.skip_value();
        return std::nullopt;
    }
    r.enter();
    r.eat();
    std::unordered_set<std::string> keys;
    bool first = true;
    std::string_view key;
    bool escaped = false;
    while (r.next_key(first, key, escaped)) {
        std::string k(key);
        if (keys.contains(k)) return k;
        keys.insert(std::move(k));
        r.expect_colon();
        if (auto inner = repeated_member(r)) return inner;
    }
    r.eat();
    r.leave();
    return std::nullopt;
}

// The body as one JSON value, or the text of why it is not acceptable.
std::expected<json::Value, std::string> parse_body(std::string_view text) {
    auto parsed = json::parse_value(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    json::ReadOptions options;
    options.depth_limit = 129;  // parse_value accepted the nesting already
    json::Reader r(text, options);
    try {
        if (auto k = repeated_member(r)) return std::unexpected(fmt::format("duplicate member `{}`", *k));
    } catch (const json::ReadFailure& f) {
        return std::unexpected(f.error.text());
    }
    return std::move(*parsed);
}

bool is_tool_call(const json::Value& v) {
    if (!v.is_object()) return false;
    const json::Value* m = v.as_object().find("method");
    return m && m->is_string() && m->as_string() == "tools/call";
}

config::McpToolCall tool_call_of(const json::Value& body) {
    config::McpToolCall call;
    call.arguments = json::Object{};
    const json::Value* params = body.as_object().find("params");
    if (!params || !params->is_object()) return call;
    if (const json::Value* name = params->as_object().find("name"); name && name->is_string())
        call.name = name->as_string();
    if (const json::Value* args = params->as_object().find("arguments")) call.arguments = *args;
    return call;
}

// The first x-mcp-session-id value, else the first value of the standard
// mcp-session-id header that Streamable HTTP clients send, when it is
// printable ASCII (tabs too); otherwise "default".
std::string session_id_of(const http::Headers& headers) {
    auto value = http::find_header(headers, "x-mcp-session-id");
    if (!value) value = http::find_header(headers, "mcp-session-id");
    if (!value || !http::is_visible_ascii(*value)) return "default";
    return std::string(*value);
}

// Upstream answer headers a Streamable HTTP client needs: the body's type
// and the session the server assigned.
bool relayed_answer_header(std::string_view name) {
    return iequals_ascii(name, "content-type") || iequals_ascii(name, "mcp-session-id");
}

bool is_event_stream_type(std::string_view content_type) {
    auto media = inspection::parse_media_type(content_type);
    return media && media->type == "text" && media->subtype == "event-stream";
}

// An upstream event stream relayed piece by piece as it arrives, ended with
// an error once it passes `cap` bytes so a server cannot grow the answer
// without bound.
class BoundedRelay final : public http::ByteStream {
public:
    BoundedRelay(std::unique_ptr<http::ByteStream> upstream, std::size_t cap)
        : upstream_(std::move(upstream)), cap_(cap) {}

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        auto item = co_await upstream_->next();
        if (!item) {
            logging::error(kLogTarget, "failed to read MCP upstream response: {}", item.error().full_text());
            co_return item;
        }
        if (*item) {
            relayed_ += (*item)->size();
            if (relayed_ > cap_) {
                logging::error(kLogTarget, "failed to read MCP upstream response: stream exceeds {} bytes", cap_);
                co_return fail(Error(fmt::format("MCP upstream stream exceeds {} bytes", cap_)));
            }
        }
        co_return item;
    }

private:
    std::unique_ptr<http::ByteStream> upstream_;
    std::size_t cap_;
    std::size_t relayed_ = 0;
};

common::Action action_of(config::McpVerdict v) {
    switch (v) {
        case config::McpVerdict::Allow:
            return common::Action::Allow;
        case config::McpVerdict::RequireApproval:
            return common::Action::Warn;
        case config::McpVerdict::Block:
            return common::Action::Block;
    }
    return common::Action::Block;
}

std::string reasons_json(const std::vector<std::string>& reasons) {
    std::string out = "[";
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        if (i) out += ',';
        json::append_string(out, reasons[i]);
    }
    out += ']';
    return out;
}

asio::awaitable<void> record_tool_call(const GatewayState& state, const std::string& tool,
                                       const config::McpDecision& decision) {
    const common::Action action = action_of(decision.verdict);
    metrics::record_request("mcp", common::action_name(action));
    const GatewayConfig& config = *state.config;
    if (!config.audit_store && !config.audit_forwarder) co_return;
    auto event = storage::new_audit_event("mcp", action, tool, mcp_reason_findings(decision.reasons));
    if (!event) {
        logging::warn(kLogTarget, "failed to persist MCP audit event: {}", event.error().full_text());
        co_return;
    }
    co_await persist_audit_event(config, *event, "failed to persist MCP audit event");
}

using Decided = std::optional<config::McpDecision>;

// The firewall's decision, or none when it cannot decide (its lock was
// poisoned by an earlier failure, or it failed now): the call is then refused.
Decided evaluate(config::LockedMcpFirewall& firewall, const std::string& session, const config::McpToolCall& call) {
    try {
        auto decided = firewall.with_lock(
            [&](config::McpFirewall& fw) { return fw.evaluate(session, call, std::chrono::system_clock::now()); });
        if (!decided) {
            logging::error(kLogTarget, "MCP firewall unavailable ({}) -- refusing this tool call",
                           decided.error().full_text());
            return std::nullopt;
        }
        return std::move(*decided);
    } catch (const std::exception& e) {
        logging::error(kLogTarget, "MCP firewall failed ({}) -- refusing this tool call", e.what());
    } catch (...) {
        logging::error(kLogTarget, "MCP firewall failed -- refusing this tool call");
    }
    return std::nullopt;
}

void log_refusal(std::string_view message, const std::string& tool, const std::vector<std::string>& reasons) {
    logging::log(logging::Level::Warn, kLogTarget, message, {{"tool", tool}, {"reasons", reasons_json(reasons)}});
}

// The refusal of a batch holding a tool call: one JSON-RPC error per element,
// each with that element's id (null when it has none). Without a firewall the
// tool calls get the missing-firewall error; every other element is refused
// with the batch.
http::Response refuse_batch(const json::Array& batch, bool have_firewall) {
    const std::vector<std::string> reasons{"tool calls in a JSON-RPC batch are not accepted"};
    if (have_firewall) {
        log_refusal("MCP tool call blocked", "", reasons);
    } else {
        logging::error(kLogTarget,
                       "no MCP firewall is configured -- refusing this tool call rather than allowing it unfiltered");
    }
    std::string out = "[";
    for (const auto& item : batch) {
        json::Value id;
        if (item.is_object())
            if (const json::Value* v = item.as_object().find("id")) id = *v;
        if (out.size() > 1) out += ',';
        if (!have_firewall && is_tool_call(item))
            out += jsonrpc_error_response(id, kNoFirewall, kNoFirewallMessage, {}).body;
        else
            out += jsonrpc_error_response(id, kBlocked, kBlockedMessage, reasons).body;
    }
    out += ']';
    return http::Response::json(200, std::move(out));
}

}  // namespace

http::Response jsonrpc_error_response(const json::Value& id, std::int32_t code, std::string_view message,
                                      const std::vector<std::string>& reasons) {
    std::string out = "{\"error\":{\"code\":";
    json::append_i64(out, code);
    out += ",\"data\":{\"reasons\":";
    out += reasons_json(reasons);
    out += "},\"message\":";
    json::append_string(out, message);
    out += "},\"id\":";
    json::write_value(out, id);
    out += ",\"jsonrpc\":\"2.0\"}";
    return http::Response::json(200, std::move(out));
}

std::vector<common::Finding> mcp_reason_findings(const std::vector<std::string>& reasons) {
    std::vector<common::Finding> out;
    out.reserve(reasons.size());
    for (const auto& r : reasons)
        out.push_back(common::Finding{common::FindingCategory::CustomKeyword, "mcp_policy_reason", r,
                                      std::string(common::kSeverityInfo), std::nullopt});
    return out;
}

asio::awaitable<http::Response> handle_mcp_request(GatewayState state, http::Request& request) {
    const auto start = std::chrono::steady_clock::now();
    auto done = [&](http::Response r) {
        metrics::observe_latency(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return r;
    };
    // The server reads the body with the 25 MiB limit; a longer one arrives as body_error.
    if (request.body_error) {
        logging::error(kLogTarget, "failed to read MCP request body: {}", *request.body_error);
        co_return done(http::Response::text(400, "failed to read request body"));
    }
    std::expected<json::Value, std::string> parsed;
    if (request.body.size() > kInlineParseLimit) {
        const std::string& text = request.body;
        parsed = co_await runtime::run_blocking([&text] { return parse_body(text); });
    } else {
        parsed = parse_body(request.body);
    }
    if (!parsed) co_return done(http::Response::text(400, "invalid JSON-RPC body: " + parsed.error()));
    const json::Value& body = *parsed;

    json::Value id;
    if (body.is_object())
        if (const json::Value* v = body.as_object().find("id")) id = *v;

    if (is_tool_call(body)) {
        const config::McpToolCall call = tool_call_of(body);
        if (!state.config->mcp_firewall) {
            logging::error(
                kLogTarget,
                "no MCP firewall is configured -- refusing this tool call rather than allowing it unfiltered");
            co_return done(jsonrpc_error_response(id, kNoFirewall, kNoFirewallMessage, {}));
        }
        const std::string session = session_id_of(request.headers);
        Decided decision = evaluate(*state.config->mcp_firewall, session, call);
        if (!decision) co_return done(jsonrpc_error_response(id, kNoFirewall, kNoFirewallMessage, {}));
        co_await record_tool_call(state, call.name, *decision);
        if (decision->verdict == config::McpVerdict::Block) {
            log_refusal("MCP tool call blocked", call.name, decision->reasons);
            co_return done(jsonrpc_error_response(id, kBlocked, kBlockedMessage, decision->reasons));
        }
        if (decision->verdict == config::McpVerdict::RequireApproval) {
            log_refusal("MCP tool call requires approval", call.name, decision->reasons);
            co_return done(jsonrpc_error_response(id, kApproval, kApprovalMessage, decision->reasons));
        }
    } else if (body.is_array() && std::ranges::any_of(body.as_array(), is_tool_call)) {
        // A batch could carry tool calls past the firewall, which decides one
        // call at a time: a batch holding any tool call is refused whole.
        co_return done(refuse_batch(body.as_array(), state.config->mcp_firewall != nullptr));
    }

    const GatewayConfig& settings = *state.config;
    if (!settings.mcp_upstream_base_url)
        co_return done(jsonrpc_error_response(id, kNoUpstream, "No MCP upstream server configured", {}));

    http::ClientRequest up;
    up.method = "POST";
    up.url = *settings.mcp_upstream_base_url;
    // Hop-by-hop headers belong to this connection, and the client asks for
    // no encoding the caller could not undo (the upstream's headers are dropped).
    for (const auto& h : request.headers)
        if (!iequals_ascii(h.name, "host") && !iequals_ascii(h.name, "content-length") &&
            !iequals_ascii(h.name, "accept-encoding") && !is_hop_by_hop(h.name, request.headers))
            up.headers.push_back(h);
    up.body = std::move(request.body);
    const std::string log_url = http::loggable_url(up.url);
    auto answer = co_await state.client->send(std::move(up));
    if (!answer) {
        logging::error(kLogTarget, "MCP upstream request to {} failed: {}", log_url, answer.error().full_text());
        co_return done(http::Response::text(502, "MCP upstream request failed"));
    }
    http::Response r;
    r.status = answer->status;
    for (const auto& h : answer->headers)
        if (relayed_answer_header(h.name)) r.headers.push_back(h);
    auto content_type = http::find_header(answer->headers, "content-type");
    if (content_type && is_event_stream_type(*content_type)) {
        // Server-sent events are answers and notifications that come as the
        // server produces them: relay each piece at once.
        r.stream = std::make_unique<BoundedRelay>(std::move(answer->body), settings.buffered_answer_limit);
        co_return done(std::move(r));
    }
    auto bytes = co_await http::read_all(*answer->body, settings.buffered_answer_limit);
    if (!bytes) {
        logging::error(kLogTarget, "failed to read MCP upstream response: {}", bytes.error().full_text());
        co_return done(http::Response::text(502, "failed to read MCP upstream response"));
    }
    r.body = std::move(*bytes);
    co_return done(std::move(r));
}

}  // namespace nimbrel::proxy
