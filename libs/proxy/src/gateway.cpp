#include "nimbrel/proxy/gateway.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fmt/format.h>

#include "nimbrel/base/text.hpp"
#include "nimbrel/json/writer.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/metrics/metrics.hpp"
#include "nimbrel/proxy/json_value.hpp"
#include "nimbrel/proxy/request_road.hpp"

namespace nimbrel::proxy {

Result<GatewayRouter> gateway_router(const GatewayConfig& config) {
    auto client = http::HttpClient::create(config.client_options);
    if (!client) return fail(Error("failed to build upstream HTTP client", {client.error().message()}));
    auto settings = std::make_shared<GatewaySettings>(GatewaySettings{
        config.upstream_base_url, config.tenant_id, config.upstream_api_key, config.mcp_upstream_base_url, config.tls,
        config.bind_addr, config.providers, config.audit_store, config.audit_forwarder, config.buffered_answer_limit});
    GatewayRouter router;
    router.state = GatewayState{config.inspector, std::move(*client), std::move(settings), config.mcp_firewall};
    router.handler = [state = router.state](http::Request& req) -> asio::awaitable<http::Response> {
        if (req.path() == "/mcp") {
            GatewayState copy = state;
            if (req.method == "POST") co_return co_await handle_mcp_request(std::move(copy), req);
            http::Response r;
            r.status = 405;
            r.headers.push_back({"Allow", "POST"});
            co_return r;
        }
        GatewayState copy = state;
        co_return co_await handle_ai_request(std::move(copy), req);
    };
    return router;
}

asio::awaitable<http::Response> handle_ai_request(GatewayState state, http::Request& request) {
    const auto start = std::chrono::steady_clock::now();
    http::Response r = co_await proxy_ai_request(std::move(state), request);
    metrics::observe_latency(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    co_return r;
}

namespace {

std::string jsonrpc_error(const JsonValue& id, int code, std::string_view message) {
    std::string out = "{\"error\":{\"code\":";
    json::append_i64(out, code);
    out += ",\"data\":{\"reasons\":[]},\"message\":";
    json::append_string(out, message);
    out += "},\"id\":";
    write_json(out, id);
    out += ",\"jsonrpc\":\"2.0\"}";
    return out;
}

}  // namespace

asio::awaitable<http::Response> handle_mcp_request(GatewayState state, http::Request& request) {
    const auto start = std::chrono::steady_clock::now();
    auto done = [&](http::Response r) {
        metrics::observe_latency(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return r;
    };
    if (request.body_error) {
        logging::error(kLogTarget, "failed to read MCP request body: {}", *request.body_error);
        co_return done(http::Response::text(400, "failed to read request body"));
    }
    auto body = parse_json(request.body);
    if (!body) co_return done(http::Response::text(400, "invalid JSON-RPC body: " + body.error().message()));
    JsonValue id;
    if (auto* v = body->member("id")) id = *v;
    const JsonValue* method = body->member("method");
    const bool tool_call = method && method->string() && *method->string() == "tools/call";
    if (tool_call || !body->is_object()) {
        // Without a tool firewall, tool calls (and batches, which could hide
        // one) never reach the MCP upstream.
        logging::error(kLogTarget, "no MCP firewall is configured -- refusing this tool call rather than allowing it unfiltered");
        co_return done(http::Response::json(200, jsonrpc_error(id, -32003, "MCP firewall is not enabled")));
    }
    const auto& settings = *state.settings;
    if (!settings.mcp_upstream_base_url)
        co_return done(http::Response::json(200, jsonrpc_error(id, -32002, "No MCP upstream server configured")));

    http::ClientRequest up;
    up.method = "POST";
    up.url = *settings.mcp_upstream_base_url;
    for (const auto& h : request.headers)
        if (!iequals_ascii(h.name, "host") && !iequals_ascii(h.name, "content-length") &&
            !iequals_ascii(h.name, "accept-encoding") && !is_hop_by_hop(h.name, request.headers))
            up.headers.push_back(h);
    up.body = std::move(request.body);
    const std::string log_url = http::loggable_url(up.url);
    auto answer = co_await state.client->send(std::move(up));
    if (!answer) {
        logging::error(kLogTarget, "MCP upstream request to {} failed: {}", log_url, answer.error().message());
        co_return done(http::Response::text(502, "MCP upstream request failed"));
    }
    auto bytes = co_await http::read_all(*answer->body, settings.buffered_answer_limit);
    if (!bytes) {
        logging::error(kLogTarget, "failed to read MCP upstream response: {}", bytes.error().message());
        co_return done(http::Response::text(502, "failed to read MCP upstream response"));
    }
    http::Response r;
    r.status = answer->status;
    r.body = std::move(*bytes);
    co_return done(std::move(r));
}

asio::awaitable<Status> serve_gateway(GatewayConfig config) {
    auto ex = co_await asio::this_coro::executor;
    const std::string addr = config.bind_addr.to_string();
    std::shared_ptr<http::TlsContext> tls;
    std::optional<asio::ip::tcp::acceptor> acceptor;
    if (config.tls) {
        auto loaded = http::load_tls_pem(config.tls->cert_path, config.tls->key_path);
        if (!loaded)
            co_return fail(runtime::tls_load_error(config.tls->cert_path, config.tls->key_path, loaded.error().message()));
        tls = std::move(*loaded);
        logging::info(kLogTarget, "Nimbrel local AI proxy listening on {} (TLS, upstream: {})", addr,
                      config.upstream_base_url);
        auto bound = runtime::bind_listener(ex, config.bind_addr);
        if (!bound) co_return fail(bound.error());
        acceptor.emplace(std::move(*bound));
    } else {
        auto bound = runtime::bind_listener(ex, config.bind_addr);
        if (!bound) co_return fail(bound.error());
        acceptor.emplace(std::move(*bound));
        logging::info(kLogTarget, "Nimbrel local AI proxy listening on {} (upstream: {})", addr, config.upstream_base_url);
    }
    auto router = gateway_router(config);
    if (!router) co_return fail(router.error());
    http::ServerOptions options = config.server_options;
    http::Handler handler = std::move(router->handler);
    co_return co_await http::serve(*acceptor, std::move(handler), std::move(options), std::move(tls));
}

}  // namespace nimbrel::proxy
