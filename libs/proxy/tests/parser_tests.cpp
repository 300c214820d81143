#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nimbrel/json/value.hpp"
#include "nimbrel/proxy/provider.hpp"
#include "nimbrel/proxy/request_road.hpp"

namespace nimbrel::proxy {
namespace {

TEST(ProviderKey, FollowsTheModelTable) {
    struct Case {
        std::optional<std::string_view> explicit_name;
        std::string model;
        std::string key;
    };
    for (const auto& k : std::vector<Case>{{std::nullopt, "GPT-4o", "openai"},
                                           {std::nullopt, "Claude-3-Opus", "anthropic"},
                                           {std::nullopt, "o1-mini", "openai"},
                                           {std::nullopt, "o3", "openai"},
                                           {std::nullopt, "o2", "openai"},
                                           {std::nullopt, "gemini-pro", "gemini"},
                                           {std::nullopt, "grok-2", "grok"},
                                           {std::nullopt, "sonar-pro", "perplexity"},
                                           {std::nullopt, "my-perplexity-model", "perplexity"},
                                           {std::nullopt, "deepseek-perplexity", "perplexity"},
                                           {std::nullopt, "deepseek-chat", "deepseek"},
                                           {std::nullopt, "pixtral", "mistral"},
                                           {std::nullopt, "codestral", "mistral"},
                                           {std::nullopt, "command-r", "cohere"},
                                           {std::nullopt, "openrouter/auto", "openrouter"},
                                           {std::nullopt, "gpt-4o-openrouter", "openai"},
                                           {std::nullopt, "meta-llama/llama-3", "openai"},
                                           {std::nullopt, "llama3", "ollama"},
                                           {std::nullopt, "my-ollama", "ollama"},
                                           {std::nullopt, "", "openai"},
                                           {"OpenRouter", "gpt-4", "openrouter"},
                                           {"ÜBER", "gpt", "über"},
                                           {"", "gpt", ""}}) {
        EXPECT_EQ(provider_key(k.explicit_name, k.model), k.key) << k.model;
    }
}

TEST(OpenAiAdapter, BuildsUrlHeadersAndSortedCompactBody) {
    auto body = json::parse_value("{\"z\": 1, \"a\": {\"y\": [true, null], \"b\": \"\\u00e9\"}}");
    ASSERT_TRUE(body.has_value());
    OpenAiCompatibleProvider p("groq", "https://api.example.test/openai/v1//", "k1");
    auto r = p.build_request("/chat/completions", *body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->url, "https://api.example.test/openai/v1/chat/completions");
    EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                            {"Authorization", "Bearer k1"}}));
    EXPECT_EQ(r->body, "{\"a\":{\"b\":\"\xC3\xA9\",\"y\":[true,null]},\"z\":1}");
    OpenAiCompatibleProvider keyless("ollama", "http://127.0.0.1:11434", "ignored", true);
    EXPECT_EQ(keyless.build_request("/x", *body)->headers.size(), 1u);
    EXPECT_EQ(keyless.translate_response("same bytes").value(), "same bytes");
}

// Provider bodies are parsed strictly and written back compactly with sorted members.
TEST(ProviderBodies, StrictParsingWithDepthLimitAndCompactRewrite) {
    EXPECT_FALSE(json::parse_value("{} x").has_value());
    EXPECT_FALSE(json::parse_value("").has_value());
    EXPECT_FALSE(json::parse_value("{\"a\":1,}").has_value());
    EXPECT_TRUE(json::parse_value(std::string(127, '[') + std::string(127, ']')).has_value());
    EXPECT_FALSE(json::parse_value(std::string(128, '[') + std::string(128, ']')).has_value());
    EXPECT_FALSE(json::parse_value(std::string(100000, '[')).has_value());  // no stack to exhaust
    EXPECT_EQ(json::to_string(*json::parse_value("{\"a\":1,\"a\":2}")), "{\"a\":2}");
    EXPECT_EQ(json::to_string(*json::parse_value("[1.0, -0, 18446744073709551615, -9223372036854775808, 1.5e300]")),
              "[1.0,-0.0,18446744073709551615,-9223372036854775808,1.5e300]");
}

TEST(RelayedHeaders, GroupedWithoutFramingCodingOrBrokenNames) {
    http::Headers up{{"Set-Cookie", "a"},
                     {"Content-Length", "9"},
                     {"X-T", "1"},
                     {"set-cookie", "b"},
                     {"Connection", "x-hop"},
                     {"X-Hop", "h"},
                     {"Content-Encoding", "br"},
                     {"Transfer-Encoding", "chunked"},
                     {"", "empty"},
                     {"Bad Name", "v"},
                     {"X-Ok", "fine"}};
    EXPECT_EQ(relayed_answer_headers(up),
              (http::Headers{{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"X-T", "1"}, {"X-Ok", "fine"}}));
}

TEST(UpstreamUrl, KeepsTheBaseOrigin) {
    EXPECT_EQ(*single_upstream_url("http://up:1//", "/v1/x?q=1"), "http://up:1/v1/x?q=1");
    EXPECT_EQ(*single_upstream_url("http://up:1/base", "http://other:2/v1?k"), "http://up:1/base/v1?k");
    EXPECT_EQ(*single_upstream_url("http://up:1", "//other/x"), "http://up:1//other/x");
    for (const char* bad : {"@evil/x", "evil:80", "*", ":80@evil/", "x"})
        EXPECT_FALSE(single_upstream_url("http://up:1", bad).has_value()) << bad;
    EXPECT_FALSE(single_upstream_url("http://up", ":80@evil/").has_value());
}

}  // namespace
}  // namespace nimbrel::proxy
