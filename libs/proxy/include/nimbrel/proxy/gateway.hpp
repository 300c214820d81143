#pragma once
// The AI gateway: the local reverse proxy to which applications send their
// OpenAI-style calls. One request travels
//   serve_gateway → gateway_router → handle_ai_request → proxy_ai_request
//   (request_road.hpp) → provider or single upstream → answer inspection
//   (answer.hpp) → client.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/net.hpp"
#include "nimbrel/config/mcp_firewall.hpp"
#include "nimbrel/http/client.hpp"
#include "nimbrel/http/message.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/proxy/provider.hpp"
#include "nimbrel/runtime/listener.hpp"
#include "nimbrel/storage/audit_event.hpp"

namespace nimbrel::inspector {
class Inspector;
}

namespace nimbrel::proxy {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "nimbrel_proxy";

// Another destination for the gateway's audit events. None is configured
// by start-up; the call sites exist all the same.
class AuditForwarder {
public:
    virtual ~AuditForwarder() = default;
    virtual asio::awaitable<void> forward(const storage::AuditEvent& event) = 0;
};

struct TlsFiles {
    std::string cert_path;
    std::string key_path;
};

struct GatewayConfig {
    std::string upstream_base_url;
    std::string tenant_id = "default";
    std::optional<std::string> upstream_api_key;
    std::optional<std::string> mcp_upstream_base_url;
    std::optional<TlsFiles> tls;  // both files or neither
    SocketAddress bind_addr{"127.0.0.1", 8844, false};
    std::shared_ptr<const ProviderRegistry> providers;
    std::shared_ptr<storage::AuditSink> audit_store;
    std::shared_ptr<AuditForwarder> audit_forwarder;
    std::shared_ptr<const inspector::Inspector> inspector;
    config::McpFirewallHandle mcp_firewall;  // empty: tool calls are refused
    // Buffered upstream answers are held whole; a longer one gets 502.
    std::size_t buffered_answer_limit = std::size_t{256} << 20;
    // Tuning of the listener and the upstream client; defaults fit the service.
    http::ServerOptions server_options = default_server_options();
    http::ClientOptions client_options{};

    static http::ServerOptions default_server_options() {
        http::ServerOptions o;
        o.log_target = std::string(kLogTarget);
        return o;
    }
};

// Immutable copy of the configuration shared by every request.
struct GatewaySettings {
    std::string upstream_base_url;
    std::string tenant_id;
    std::optional<std::string> upstream_api_key;
    std::optional<std::string> mcp_upstream_base_url;
    std::optional<TlsFiles> tls;
    SocketAddress bind_addr;
    std::shared_ptr<const ProviderRegistry> providers;
    std::shared_ptr<storage::AuditSink> audit_store;
    std::shared_ptr<AuditForwarder> audit_forwarder;
    std::size_t buffered_answer_limit = 0;
};

// Copied per request; every member is shared.
struct GatewayState {
    std::shared_ptr<const inspector::Inspector> inspector;
    std::shared_ptr<http::HttpClient> client;
    std::shared_ptr<const GatewaySettings> settings;
    config::McpFirewallHandle mcp_firewall;
};

struct GatewayRouter {
    GatewayState state;
    http::Handler handler;
};

// POST /mcp → the MCP endpoint, another method there → 405, everything
// else → handle_ai_request. Fails only when the upstream client cannot be built.
Result<GatewayRouter> gateway_router(const GatewayConfig& config);

// Times the request road; the observation ends when the answer head is ready.
asio::awaitable<http::Response> handle_ai_request(GatewayState state, http::Request& request);

// The MCP relay: JSON-RPC bodies are forwarded to the MCP upstream, tool
// calls only once the firewall allows them (see mcp.hpp).
asio::awaitable<http::Response> handle_mcp_request(GatewayState state, http::Request& request);

// Runs the listener; returns only with an error.
asio::awaitable<Status> serve_gateway(GatewayConfig config);
inline runtime::ListenerOp gateway_listener(GatewayConfig config) {
    return [config = std::move(config)]() { return serve_gateway(config); };
}

}  // namespace nimbrel::proxy
