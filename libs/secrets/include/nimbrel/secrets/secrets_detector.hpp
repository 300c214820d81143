#pragma once
// Credentials in text: cloud and AI-service keys, key/value secrets, tokens,
// private-key headers, database URLs and wallet addresses. Twelve fixed rules
// in scan order; every match becomes a Secret finding with the rule's
// replacement text.
#include <span>
#include <string_view>
#include <vector>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/pattern/pattern.hpp"
#include "nimbrel/pattern/pattern_set.hpp"

namespace nimbrel::secrets {

struct SecretRule {
    std::string_view name;
    std::string_view severity;
    std::string_view replacement;
    pattern::PatternSpec pattern;
};

// The rules in scan order (also what a later prefilter gates in one pass).
// Rule 1's name is the permanent-key name; the scan picks the temporary one.
std::span<const SecretRule> secret_rules();

inline constexpr std::string_view kAwsTemporaryKeyName = "AWS_ACCESS_KEY_TEMPORARY";

class SecretsDetector {
public:
    // Compiles the twelve patterns once.
    SecretsDetector();
    // The same, the patterns compiled side by side through `run_all`.
    explicit SecretsDetector(const pattern::RunAll& run_all);
    // Findings rule by rule, each rule's in text order. Thread-safe.
    std::vector<common::Finding> scan(std::string_view text) const;

private:
    std::vector<pattern::Pattern> patterns_;
    // Rules out, in one pass, the patterns with no match in the text.
    pattern::PatternSet prefilter_;
};

}  // namespace nimbrel::secrets
