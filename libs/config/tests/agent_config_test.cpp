#include <gtest/gtest.h>

#include "nimbrel/config/agent_config.hpp"

namespace nimbrel::config {
namespace {

TEST(AgentConfig, EmptyFormsAreTheDefault) {
    for (std::string_view doc : {"{}", "[]", " \r\n{ } \n", R"({"unknown":{"a":[1,{"b":null}]},"x":[]})"}) {
        auto c = parse_agent_config(doc);
        ASSERT_TRUE(c) << doc << ": " << c.error().message();
        EXPECT_EQ(*c, AgentConfig::default_config()) << doc;
    }
    const auto d = AgentConfig::default_config();
    EXPECT_EQ(d.audit_retention_days, 90);
    EXPECT_EQ(d.upstream_base_url, "https://api.openai.com");
    EXPECT_EQ(d.mcp_tool_policy.denied_tools,
              (std::vector<std::string>{"filesystem.delete", "shell.*", "ssh.*", "powershell.*"}));
    EXPECT_EQ(d.mcp_tool_policy.max_calls_per_window, 20u);
    EXPECT_EQ(d.mcp_tool_policy.window_seconds, 60);
}

TEST(AgentConfig, FullDocumentReadsAndRoundTrips) {
    auto c = parse_agent_config(R"({
        "mcp_tool_policy": {"denied_tools": ["a", "a"], "allowed_tools": ["b"], "max_calls_per_window": 4294967295, "window_seconds": -1},
        "audit_retention_days": -5, "tenant_id": null, "upstream_base_url": "http://127.0.0.1:9",
        "upstream_api_key": "", "mcp_upstream_base_url": "http://m",
        "providers": {"openai_api_key": "k", "ollama_base_url": null,
                      "azure_openai": {"endpoint": "e", "api_key": "k2", "deployments": {"x": "1", "x": "2", "y": "3"}}}
    })");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->mcp_tool_policy.denied_tools, (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(c->mcp_tool_policy.max_calls_per_window, 4294967295u);
    EXPECT_EQ(c->audit_retention_days, -5);
    EXPECT_FALSE(c->tenant_id);
    EXPECT_EQ(c->upstream_api_key, "");  // present and empty differs from absent
    ASSERT_TRUE(c->providers.azure_openai);
    EXPECT_EQ(c->providers.azure_openai->api_version, "2024-06-01");
    EXPECT_EQ(c->providers.azure_openai->deployments, (std::map<std::string, std::string>{{"x", "2"}, {"y", "3"}}));
    auto back = parse_agent_config_str(agent_config_to_json(*c));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *c);

    auto arr = parse_agent_config(
        R"([{"denied_tools":[],"allowed_tools":[],"max_calls_per_window":0,"window_seconds":0}, 0])");
    ASSERT_TRUE(arr) << arr.error().message();
    EXPECT_EQ(arr->audit_retention_days, 0);
    EXPECT_EQ(arr->upstream_base_url, "https://api.openai.com");
}

TEST(AgentConfig, Errors) {
    struct Case {
        std::string_view doc, want;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n  ", "EOF while parsing a value at line 2 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}}", "trailing characters at line 1 column 3"},
        {R"({"mcp_tool_policy":{"denied_tools":[],"allowed_tools":[],"window_seconds":1}})",
         "missing field `max_calls_per_window` at line 1 column 76"},
        {R"({"mcp_tool_policy":["a"]})", "invalid type: string \"a\", expected a sequence at line 1 column 23"},
        {R"({"mcp_tool_policy":[[],[]]})",
         "invalid length 2, expected struct ToolPolicyConfig with 4 elements at line 1 column 26"},
        {R"({"mcp_tool_policy":null})", "invalid type: null, expected struct ToolPolicyConfig at line 1 column 23"},
        {R"({"providers":null})", "invalid type: null, expected struct ProviderConfig at line 1 column 17"},
        {R"({"providers":{"azure_openai":{"api_key":"k"}}})", "missing field `endpoint` at line 1 column 44"},
        {R"({"providers":{"azure_openai":["e"]}})",
         "invalid length 1, expected struct AzureOpenAiConfig with 4 elements at line 1 column 34"},
        {R"({"providers":{"azure_openai":{"endpoint":"e","api_key":"k","deployments":{"a":1}}}})",
         "invalid type: integer `1`, expected a string at line 1 column 79"},
        {R"({"audit_retention_days":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 27"},
        {R"({"audit_retention_days":"30"})", "invalid type: string \"30\", expected i64 at line 1 column 28"},
        {R"({"audit_retention_days":null})", "invalid type: null, expected i64 at line 1 column 28"},
        {R"({"audit_retention_days":1e400})", "number out of range at line 1 column 29"},
        {R"({"audit_retention_days":99999999999999999999})",
         "invalid type: floating point `1e20`, expected i64 at line 1 column 44"},
        {R"({"mcp_tool_policy":{"denied_tools":[],"allowed_tools":[],"max_calls_per_window":-1,"window_seconds":1}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 82"},
        {R"({"mcp_tool_policy":{"denied_tools":[],"allowed_tools":[],"max_calls_per_window":4294967296,"window_seconds":1}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 90"},
        {R"({"tenant_id":"a","tenant_id":"a"})", "duplicate field `tenant_id` at line 1 column 28"},
        {R"({"upstream_base_url":null})", "invalid type: null, expected a string at line 1 column 25"},
        {R"({"upstream_base_url":"x",})", "trailing comma at line 1 column 26"},
        {R"(5)", "invalid type: integer `5`, expected struct AgentConfig at line 1 column 1"},
        {R"({"mcp_tool_policy":[[],[],0,0,1]})", "trailing characters at line 1 column 31"},
    };
    for (const auto& c : cases) {
        auto r = parse_agent_config(c.doc);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().message(), c.want) << c.doc;
    }
}

TEST(AgentConfig, NestingLimit) {
    // Skipped values do not count: deep nesting under an unknown key reads.
    std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(parse_agent_config(deep));
}

}  // namespace
}  // namespace nimbrel::config
