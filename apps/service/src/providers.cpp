/*
 * Builds the registry the gateway routes through: each of the three hosted OpenAI-compatible
 * providers is added under its fixed name when an API key comes from its environment variable or,
 * failing that, from the configuration; Ollama is added from a base URL instead of a key.
 */
#include "nimbrel/service/providers.hpp"

#include "nimbrel/logging/logging.hpp"

namespace nimbrel::service {

std::shared_ptr<const proxy::ProviderRegistry> build_provider_registry(const config::ProviderConfig& providers,
                                                                       const EnvSnapshot& env) {
    auto registry = std::make_shared<proxy::ProviderRegistry>();

    struct Keyed {
        const char* key;
        std::string_view base_url;
        const char* env_var;
        // Refers into `providers`, which outlives this table.
        const std::optional<std::string>& configured;
    };
    const Keyed keyed[] = {
        {"openai", kOpenAiBaseUrl, "NIMBREL_OPENAI_API_KEY", providers.openai_api_key},
        {"groq", kGroqBaseUrl, "NIMBREL_GROQ_API_KEY", providers.groq_api_key},
        {"openrouter", kOpenRouterBaseUrl, "NIMBREL_OPENROUTER_API_KEY", providers.openrouter_api_key},
    };
    for (const auto& p : keyed) {
        // A set variable wins even when empty.
        std::optional<std::string> api_key = env.get(p.env_var);
        // For example, NIMBREL_GROQ_API_KEY set to "" beside a configured groq key registers groq
        // with the empty key.
        if (!api_key) api_key = p.configured;
        if (!api_key) continue;
        registry->insert(p.key,
                         proxy::OpenAiCompatibleProvider::create(p.key, std::string(p.base_url), std::move(api_key)));
    }

    std::optional<std::string> ollama = env.get("NIMBREL_OLLAMA_BASE_URL");
    if (!ollama) ollama = providers.ollama_base_url;
    if (ollama) {
        // Ollama is registered with no API key.
        registry->insert("ollama", std::make_shared<proxy::OpenAiCompatibleProvider>("ollama", std::move(*ollama),
                                                                                     std::nullopt, true));
    }

    // Null rather than an empty registry, so the caller has a single check for no providers.
    if (registry->empty()) {
        logging::info("nimbrel_service",
                      "no provider configuration found (env vars or config.json) — using single-upstream fallback "
                      "only (NIMBREL_UPSTREAM_BASE_URL)");
        return nullptr;
    }
    return registry;
}

}  // namespace nimbrel::service
