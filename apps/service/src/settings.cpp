/*
 * Turns the environment snapshot and the configuration in force into StartupSettings. Most fields
 * take their environment variable when it is set, even to an empty value, and otherwise a
 * configuration value or a built-in default; numeric variables fall back the same way when parsing
 * yields nothing.
 */
#include "nimbrel/service/settings.hpp"

#include "nimbrel/base/paths.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/config/config_source.hpp"

#ifndef NIMBREL_EXTENSION_ID
// Used only when the build does not define NIMBREL_EXTENSION_ID.
#define NIMBREL_EXTENSION_ID "emfneolmbaeikieankdpoonjnifmafbh"
#endif

namespace nimbrel::service {

std::string default_extension_origin() { return std::string("chrome-extension://") + NIMBREL_EXTENSION_ID; }

// Example: " a, ,b " gives ["a","b"]; empty text gives an empty list, so an empty
// NIMBREL_EXTENSION_ORIGINS leaves no origins instead of the default.
std::vector<std::string> split_origins(const std::string& text) {
    std::vector<std::string> out;
    std::string_view rest = text;
    while (true) {
        auto comma = rest.find(',');
        auto item = trim_unicode(rest.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

TlsPair resolve_tls_pair(const EnvSnapshot& env, const char* cert_var, const char* key_var) {
    auto cert = env.get(cert_var);
    auto key = env.get(key_var);
    TlsPair p;
    // Presence decides the kind: a variable set to empty counts as given, so an empty cert path
    // with a set key path is Both.
    if (cert && key) {
        p.kind = TlsPair::Kind::Both;
        p.cert_path = *cert;
        p.key_path = *key;
    } else if (cert || key) {
        // Half leaves both paths empty; start-up logs an error and runs that listener without TLS.
        p.kind = TlsPair::Kind::Half;
    }
    return p;
}

StartupSettings resolve_settings(const EnvSnapshot& env, const config::AgentConfig& cfg) {
    StartupSettings s;
    s.retention_days = parse_env_i64(env.get("NIMBREL_AUDIT_RETENTION_DAYS")).value_or(cfg.audit_retention_days);
    s.poll_secs = config::parse_poll_interval(env.get("NIMBREL_CONFIG_POLL_INTERVAL_SECS"));

    // A set variable wins even when empty.
    s.upstream_base_url = env.get("NIMBREL_UPSTREAM_BASE_URL").value_or(cfg.upstream_base_url);
    s.upstream_api_key =
        env.contains("NIMBREL_UPSTREAM_API_KEY") ? env.get("NIMBREL_UPSTREAM_API_KEY") : cfg.upstream_api_key;
    s.mcp_upstream_base_url = env.contains("NIMBREL_MCP_UPSTREAM_BASE_URL") ? env.get("NIMBREL_MCP_UPSTREAM_BASE_URL")
                                                                            : cfg.mcp_upstream_base_url;
    // Tenant: the environment, then the configuration, then "default".
    s.tenant_id = env.get("NIMBREL_TENANT_ID").value_or(cfg.tenant_id.value_or("default"));

    s.audit_db_location = env.get("NIMBREL_AUDIT_DB_PATH").value_or(data_path("audit.db"));
    // The configuration has no say here: unset or unparseable gives 500000.
    s.audit_max_events = parse_env_i64(env.get("NIMBREL_AUDIT_MAX_EVENTS")).value_or(500000);
    // Only a positive value replaces the default; 0 or a negative number keeps 536870912 bytes
    // (512 MiB).
    if (auto budget = parse_env_i64(env.get("NIMBREL_REQUEST_BODY_BUDGET_BYTES")); budget && *budget > 0)
        s.request_body_budget = static_cast<std::size_t>(*budget);

    s.gateway_bind = env.get("NIMBREL_PROXY_BIND_ADDR").value_or("127.0.0.1:8844");
    s.gateway_tls = resolve_tls_pair(env, "NIMBREL_PROXY_TLS_CERT_PATH", "NIMBREL_PROXY_TLS_KEY_PATH");
    s.metrics_bind = env.get("NIMBREL_METRICS_BIND_ADDR").value_or("127.0.0.1:8846");
    s.connect_proxy_bind = env.get("NIMBREL_CONNECT_PROXY_BIND_ADDR").value_or("127.0.0.1:8845");

    s.local_api_bind = env.get("NIMBREL_LOCAL_API_BIND_ADDR").value_or("127.0.0.1:8847");
    s.extension_origins = split_origins(env.get("NIMBREL_EXTENSION_ORIGINS").value_or(default_extension_origin()));
    // Unset leaves no shared secret; set to empty gives an empty one.
    s.local_api_shared_secret = env.get("NIMBREL_LOCAL_API_SHARED_SECRET");
    s.local_api_tls = resolve_tls_pair(env, "NIMBREL_LOCAL_API_TLS_CERT_PATH", "NIMBREL_LOCAL_API_TLS_KEY_PATH");
    return s;
}

}  // namespace nimbrel::service
