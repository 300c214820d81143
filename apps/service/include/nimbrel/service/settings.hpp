#pragma once
// Every start-up setting, resolved in one place from the environment snapshot
// and the configuration in force. Pure: no I/O, no logging. Listen addresses
// stay text here; start-up parses each at its own step, so a bad one ends
// start-up exactly where the order says.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/base/env.hpp"
#include "nimbrel/config/agent_config.hpp"

namespace nimbrel::service {

// The browser extension allowed by default: "chrome-extension://" + its id.
std::string default_extension_origin();

struct TlsPair {
    enum class Kind { None, Both, Half } kind = Kind::None;
    std::string cert_path;
    std::string key_path;
};

struct StartupSettings {
    std::int64_t retention_days = 90;
    std::uint64_t poll_secs = 30;

    std::string upstream_base_url;
    std::optional<std::string> upstream_api_key;
    std::optional<std::string> mcp_upstream_base_url;
    std::string tenant_id;

    std::string audit_db_location;
    std::int64_t audit_max_events = 500000;
    // Bytes of request bodies the gateway and the local API hold at once.
    std::size_t request_body_budget = 512u * 1024 * 1024;

    std::string gateway_bind = "127.0.0.1:8844";
    TlsPair gateway_tls;
    std::string metrics_bind = "127.0.0.1:8846";
    std::string connect_proxy_bind = "127.0.0.1:8845";

    std::string local_api_bind = "127.0.0.1:8847";
    std::vector<std::string> extension_origins;
    std::optional<std::string> local_api_shared_secret;
    TlsPair local_api_tls;
};

StartupSettings resolve_settings(const EnvSnapshot& env, const config::AgentConfig& cfg);

// Splits at every ",", trims Unicode white space, drops empty items.
std::vector<std::string> split_origins(const std::string& text);

TlsPair resolve_tls_pair(const EnvSnapshot& env, const char* cert_var, const char* key_var);

}  // namespace nimbrel::service
