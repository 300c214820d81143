/*
 * Picks an upstream provider for a request and builds requests for providers that speak the OpenAI
 * wire format. provider_key yields a lowercase key from an explicit provider name or, failing
 * that, from prefixes and substrings of the model name. ProviderRegistry::resolve looks that key
 * up in its entries. join_base_url and build_request then assemble the upstream URL, the JSON
 * content type, an optional bearer key and the serialized body.
 */
#include "nimbrel/proxy/provider.hpp"

#include <fmt/format.h>

#include "nimbrel/base/text.hpp"

namespace nimbrel::proxy {

namespace {

bool starts(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

}  // namespace

// An explicit provider wins even when the registry has no such key. The model checks run in order
// and the first match decides, so "o3-mini" gives "openai". A model that matches nothing,
// including an empty one, also falls back to "openai".
std::string provider_key(const std::optional<std::string_view>& explicit_provider, std::string_view model) {
    if (explicit_provider) return unicode_lower(*explicit_provider);
    const std::string m = unicode_lower(model);
    if (starts(m, "gpt")) return "openai";
    if (starts(m, "o1") || starts(m, "o3")) return "openai";
    if (starts(m, "claude")) return "anthropic";
    if (starts(m, "gemini")) return "gemini";
    if (starts(m, "grok")) return "grok";
    if (starts(m, "sonar") || has(m, "perplexity")) return "perplexity";
    if (starts(m, "deepseek")) return "deepseek";
    if (starts(m, "mistral") || starts(m, "pixtral") || starts(m, "codestral")) return "mistral";
    if (starts(m, "command") || starts(m, "cohere")) return "cohere";
    if (has(m, "openrouter")) return "openrouter";
    if (starts(m, "llama") || has(m, "ollama")) return "ollama";
    return "openai";
}

std::shared_ptr<const Provider> ProviderRegistry::resolve(const std::optional<std::string_view>& explicit_provider,
                                                          std::string_view model) const {
    // A key with no registry entry yields null; callers treat null as "no provider".
    auto it = entries_.find(provider_key(explicit_provider, model));
    return it == entries_.end() ? nullptr : it->second;
}

std::string join_base_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string out(base);
    out += path;
    return out;
}

Result<UpstreamRequest> OpenAiCompatibleProvider::build_request(std::string_view path, const json::Value& body) const {
    UpstreamRequest r;
    r.url = join_base_url(base_url_, path);
    r.headers.emplace_back("Content-Type", "application/json");
    // When the key is optional, no Authorization header is sent even if a key is configured.
    if (!key_optional_) {
        if (!api_key_) return fail(fmt::format("provider '{}' requires an API key but none is configured", name_));
        r.headers.emplace_back("Authorization", "Bearer " + *api_key_);
    }
    r.body = json::to_string(body);
    return r;
}

}  // namespace nimbrel::proxy
