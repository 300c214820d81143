/*
 * Turns each scan into a counted metric and, when an audit store or forwarder is configured, an
 * audit event that goes first to the store and then to the forwarder.
 */
#include "nimbrel/proxy/gateway_state.hpp"

#include "nimbrel/logging/logging.hpp"
#include "nimbrel/metrics/metrics.hpp"

namespace nimbrel::proxy {

asio::awaitable<void> persist_audit_event(const GatewayConfig& config, const storage::AuditEvent& event,
                                          std::string_view failure) {
    if (config.audit_store) {
        std::string tenant = config.tenant_id;
        storage::AuditEvent copy = event;
        // insert gets its own tenant string and event copy, so the caller's event stays intact for
        // the forwarder.
        Status st = co_await config.audit_store->insert(std::move(tenant), std::move(copy));
        if (!st) logging::warn(kLogTarget, "{}: {}", failure, st.error().full_text());
    }
    // The forwarder still runs after a failed insert.
    if (config.audit_forwarder) co_await config.audit_forwarder->forward(event);
}

asio::awaitable<void> record_scan(const GatewayState& state, std::string_view event_type, std::string domain,
                                  const common::InspectionResult& result) {
    // Counted before the early return, so every scan is counted even when there is no audit
    // output.
    metrics::record_request(event_type, common::action_name(result.action));
    const GatewayConfig& config = *state.config;
    if (!config.audit_store && !config.audit_forwarder) co_return;
    auto event = storage::new_audit_event(std::string(event_type), result.action, std::move(domain), result.findings);
    if (!event) {
        logging::warn(kLogTarget, "failed to persist audit event: {}", event.error().full_text());
        co_return;
    }
    co_await persist_audit_event(config, *event, "failed to persist audit event");
}

}  // namespace nimbrel::proxy
