#pragma once
// The AI providers the gateway can route to, from the environment and the
// configuration's `providers` (a set environment variable wins, even empty).
#include <memory>
#include <string_view>

#include "nimbrel/base/env.hpp"
#include "nimbrel/config/agent_config.hpp"
#include "nimbrel/proxy/provider.hpp"

namespace nimbrel::service {

// Public API base URLs of the providers (build settings).
inline constexpr std::string_view kOpenAiBaseUrl = config::kDefaultUpstreamBaseUrl;
inline constexpr std::string_view kGroqBaseUrl = "https://api.groq.com/openai/v1";
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";

// None (with an INFO line) when no provider is configured.
std::shared_ptr<const proxy::ProviderRegistry> build_provider_registry(const config::ProviderConfig& providers,
                                                                       const EnvSnapshot& env);

}  // namespace nimbrel::service
