#include "nimbrel/secrets/secrets_detector.hpp"

#include <array>

namespace nimbrel::secrets {
namespace {

using common::kSeverityCritical;
using common::kSeverityHigh;

// Each pattern as the rule states it; where a rule ends in a run that may end
// in a non-word character before its final \b, the second text is the
// equivalent form the RE2 rewrite takes (the run's last character decides
// which side of the boundary must be a word character). The equivalence
// tests prove each pair.
constexpr std::array<SecretRule, 12> kRules{{
    {"AWS_ACCESS_KEY", kSeverityCritical, "[REDACTED_AWS_KEY]", {R"(\b((?:AKIA|ASIA)[A-Z0-9]{16})\b)"}},
    {"AWS_SECRET_ACCESS_KEY",
     kSeverityCritical,
     "[REDACTED_AWS_SECRET]",
     {R"((?i)\baws_secret_access_key\s*[:=]\s*\S+)"}},
    {"AWS_SESSION_TOKEN",
     kSeverityCritical,
     "[REDACTED_AWS_SESSION_TOKEN]",
     {R"((?i)\baws_session_token\s*[:=]\s*\S+)"}},
    {"OPENAI_API_KEY", kSeverityCritical, "[REDACTED_API_KEY]", {R"(\b(sk-[A-Za-z0-9]{32,})\b)"}},
    {"JWT_BEARER_TOKEN",
     kSeverityHigh,
     "[REDACTED_JWT]",
     {R"(\b(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})\b)",
      R"(\b(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{9,}(?:[A-Za-z0-9_](?!\w)|-(?=\w))))"}},
    {"PRIVATE_RSA_KEY",
     kSeverityCritical,
     "[REDACTED_PRIVATE_KEY]",
     {R"(-----BEGIN (?:(RSA|EC|OPENSSH) )?PRIVATE KEY-----)"}},
    {"ANTHROPIC_API_KEY",
     kSeverityCritical,
     "[REDACTED_API_KEY]",
     {R"(\bsk-ant-[A-Za-z0-9_-]{20,}\b)", R"(\bsk-ant-[A-Za-z0-9_-]{19,}(?:[A-Za-z0-9_](?!\w)|-(?=\w)))"}},
    {"GCP_API_KEY",
     kSeverityCritical,
     "[REDACTED_API_KEY]",
     {R"(\bAIza[0-9A-Za-z_-]{35}\b)", R"(\bAIza[0-9A-Za-z_-]{34}(?:[0-9A-Za-z_](?!\w)|-(?=\w)))"}},
    {"AZURE_SECRET",
     kSeverityHigh,
     "[REDACTED_SECRET]",
     {R"((?i)\b(?:azure|azuread|x-api-key|api_key|secret|client_secret)=\S+\b)",
      R"((?i)\b(?:azure|azuread|x-api-key|api_key|secret|client_secret)=\S*\w\b)"}},
    {"PASSWORD_CONTEXT",
     kSeverityHigh,
     "[REDACTED_PASSWORD]",
     {R"((?i)\b(?:password|passwd|pwd|secret)\s*(?:is|[=:])\s*\S+\b)",
      R"((?i)\b(?:password|passwd|pwd|secret)\s*(?:is|[=:])\s*\S*\w\b)"}},
    {"DB_CONNECTION_STRING",
     kSeverityCritical,
     "[REDACTED_DB_CONNECTION]",
     {R"(\b(?:mongodb|postgres|mysql|redis)://\S+\b)", R"(\b(?:mongodb|postgres|mysql|redis)://\S*\w\b)"}},
    {"CRYPTO_WALLET",
     kSeverityHigh,
     "[REDACTED_WALLET]",
     {R"(\b(?:bc1[a-z0-9]{38,58}|[13][a-km-zA-HJ-NP-Z1-9]{25,34})\b)"}},
}};

}  // namespace

std::span<const SecretRule> secret_rules() { return kRules; }

SecretsDetector::SecretsDetector() : SecretsDetector(pattern::RunAll{}) {}

SecretsDetector::SecretsDetector(const pattern::RunAll& run_all)
    : patterns_(pattern::compile_constants(
          kRules.size(), [](std::size_t i) -> const pattern::PatternSpec& { return kRules[i].pattern; }, run_all)) {
    prefilter_ = pattern::PatternSet::of(patterns_);
}

std::vector<common::Finding> SecretsDetector::scan(std::string_view text) const {
    std::vector<common::Finding> out;
    const pattern::Candidates candidates = prefilter_.candidates(text);
    for (std::size_t i = 0; i < kRules.size(); ++i) {
        if (!candidates.contains(i)) continue;
        const SecretRule& rule = kRules[i];
        patterns_[i].for_each(text, [&](pattern::Span s) {
            std::string_view snippet = s.in(text);
            if (snippet.empty()) return true;
            std::string_view name = rule.name;
            if (i == 0 && snippet.starts_with("ASIA")) name = kAwsTemporaryKeyName;
            out.push_back(common::Finding{common::FindingCategory::Secret, std::string(name), std::string(snippet),
                                          std::string(rule.severity), std::string(rule.replacement)});
            return true;
        });
    }
    return out;
}

}  // namespace nimbrel::secrets
