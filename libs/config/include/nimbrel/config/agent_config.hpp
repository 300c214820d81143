#pragma once
// The agent configuration document (config.json or a configured source):
// MCP tool policy, audit retention, tenant, upstreams and provider keys.
// Every top-level key is optional; {} and [] read as AgentConfig{}.
// Plain value types, compared member by member.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::config {

// Public API base URL of the OpenAI service (scheme and host, no trailing slash).
inline constexpr std::string_view kDefaultUpstreamBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kDefaultAzureApiVersion = "2024-06-01";

inline std::string default_upstream_base_url() { return std::string(kDefaultUpstreamBaseUrl); }
inline std::string default_azure_api_version() { return std::string(kDefaultAzureApiVersion); }

// Given as an object, all four members are required.
struct ToolPolicyConfig {
    std::vector<std::string> denied_tools = {"filesystem.delete", "shell.*", "ssh.*", "powershell.*"};
    std::vector<std::string> allowed_tools;
    std::uint32_t max_calls_per_window = 20;
    std::int64_t window_seconds = 60;

    static ToolPolicyConfig default_config() { return ToolPolicyConfig{}; }
    bool operator==(const ToolPolicyConfig&) const = default;
};

struct AzureOpenAiConfig {
    std::string endpoint;  // required
    std::string api_key;   // required
    std::string api_version = std::string(kDefaultAzureApiVersion);
    // A repeated key keeps its last value; compared as a set of pairs.
    std::map<std::string, std::string> deployments;

    bool operator==(const AzureOpenAiConfig&) const = default;
};

// Every member optional; null counts as absent.
struct ProviderConfig {
    std::optional<std::string> openai_api_key;
    std::optional<std::string> anthropic_api_key;
    std::optional<std::string> gemini_api_key;
    std::optional<std::string> groq_api_key;
    std::optional<std::string> openrouter_api_key;
    std::optional<std::string> ollama_base_url;
    std::optional<AzureOpenAiConfig> azure_openai;

    bool operator==(const ProviderConfig&) const = default;
};

struct AgentConfig {
    ToolPolicyConfig mcp_tool_policy;
    // Any signed 64-bit value is accepted, zero and negatives included.
    std::int64_t audit_retention_days = 90;
    std::optional<std::string> tenant_id;
    std::string upstream_base_url = std::string(kDefaultUpstreamBaseUrl);
    std::optional<std::string> upstream_api_key;
    std::optional<std::string> mcp_upstream_base_url;
    ProviderConfig providers;

    static AgentConfig default_config() { return AgentConfig{}; }
    bool operator==(const AgentConfig&) const = default;
};

// Reads one document: a single JSON value with only white space around it.
// The error text is the reader's message with " at line L column C".
Result<AgentConfig> parse_agent_config(std::string_view bytes);
// Same rules, for text already held as a string.
Result<AgentConfig> parse_agent_config_str(std::string_view text);

// Compact JSON of the configuration (absent optionals as null); reads back equal.
std::string agent_config_to_json(const AgentConfig& c);

}  // namespace nimbrel::config
