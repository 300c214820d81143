/*
 * Registers the configuration structs with the generic JSON record reader and writer, and gives
 * the parse and serialize entry points. The traits decide which keys must be present: all four
 * tool-policy keys and Azure's endpoint and api_key are required, while every other key falls back
 * to the member's default initializer when absent. Parsing limits nesting depth, requires only
 * white space after the value and returns the error's text with its location.
 */
#include "nimbrel/config/agent_config.hpp"

#include "nimbrel/json/record.hpp"

namespace nimbrel::json {

template <>
struct RecordTraits<config::ToolPolicyConfig> {
    using T = config::ToolPolicyConfig;
    static constexpr std::string_view name = "ToolPolicyConfig";
    // Every key here is required, so an mcp_tool_policy object without window_seconds fails the
    // whole document instead of falling back to 60.
    static constexpr auto fields = std::make_tuple(
        required("denied_tools", &T::denied_tools), required("allowed_tools", &T::allowed_tools),
        required("max_calls_per_window", &T::max_calls_per_window), required("window_seconds", &T::window_seconds));
};

template <>
struct RecordTraits<config::AzureOpenAiConfig> {
    using T = config::AzureOpenAiConfig;
    static constexpr std::string_view name = "AzureOpenAiConfig";
    static constexpr auto fields =
        std::make_tuple(required("endpoint", &T::endpoint), required("api_key", &T::api_key),
                        field("api_version", &T::api_version), field("deployments", &T::deployments));
};

template <>
struct RecordTraits<config::ProviderConfig> {
    using T = config::ProviderConfig;
    static constexpr std::string_view name = "ProviderConfig";
    static constexpr auto fields =
        std::make_tuple(field("openai_api_key", &T::openai_api_key), field("anthropic_api_key", &T::anthropic_api_key),
                        field("gemini_api_key", &T::gemini_api_key), field("groq_api_key", &T::groq_api_key),
                        field("openrouter_api_key", &T::openrouter_api_key),
                        field("ollama_base_url", &T::ollama_base_url), field("azure_openai", &T::azure_openai));
};

template <>
struct RecordTraits<config::AgentConfig> {
    using T = config::AgentConfig;
    static constexpr std::string_view name = "AgentConfig";
    // Every top-level key is optional, so {} reads as AgentConfig{}, e.g. audit_retention_days 90
    // and the default upstream URL.
    static constexpr auto fields = std::make_tuple(
        field("mcp_tool_policy", &T::mcp_tool_policy), field("audit_retention_days", &T::audit_retention_days),
        field("tenant_id", &T::tenant_id), field("upstream_base_url", &T::upstream_base_url),
        field("upstream_api_key", &T::upstream_api_key), field("mcp_upstream_base_url", &T::mcp_upstream_base_url),
        field("providers", &T::providers));
};

}  // namespace nimbrel::json

namespace nimbrel::config {

Result<AgentConfig> parse_agent_config(std::string_view bytes) {
    json::ReadOptions opts;
    // A depth limit of 128 bounds the reader's nesting on deeply nested input.
    opts.depth_limit = 128;
    opts.require_end = true;
    auto r = json::read_document<AgentConfig>(bytes, opts);
    // Only the text survives, with " at line L column C" already appended, so callers get a plain
    // Result.
    if (!r) return fail(r.error().error.text());
    return std::move(*r);
}

// Both entry points share one reader; the string form does no separate decoding.
Result<AgentConfig> parse_agent_config_str(std::string_view text) { return parse_agent_config(text); }

std::string agent_config_to_json(const AgentConfig& c) { return json::to_json(c); }

}  // namespace nimbrel::config
