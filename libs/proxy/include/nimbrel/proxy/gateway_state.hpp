#pragma once
// What every gateway request shares, and the one place where its scans and
// tool calls become audit events. Both stages of the road (request_road.hpp,
// then answer.hpp) include this header; neither includes the other's.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/net.hpp"
#include "nimbrel/common/finding.hpp"
#include "nimbrel/config/mcp_firewall.hpp"
#include "nimbrel/http/client.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/proxy/provider.hpp"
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

// Shared by every request, read only after the router is built.
struct GatewayState {
    std::shared_ptr<const GatewayConfig> config;
    std::shared_ptr<http::HttpClient> client;  // one pool for the AI road and the MCP relay
};

// Counts the scan and, with an audit store or forwarder, records one audit
// event. Failures are logged and swallowed.
asio::awaitable<void> record_scan(const GatewayState& state, std::string_view event_type, std::string domain,
                                  const common::InspectionResult& result);

// Hands a built event to the audit store (waiting for it to be durable) and
// then to the forwarder. A failed insert is logged as "{failure}: {cause}"
// and the request goes on.
asio::awaitable<void> persist_audit_event(const GatewayConfig& config, const storage::AuditEvent& event,
                                          std::string_view failure);

}  // namespace nimbrel::proxy
