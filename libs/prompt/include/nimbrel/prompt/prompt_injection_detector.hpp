#pragma once
// Phrases by which a prompt tries to override the assistant's instructions,
// extract its hidden prompt or configuration, or switch it into an
// unrestricted role. Fourteen case-insensitive rules; every match is a HIGH
// PromptInjection finding without a replacement.
#include <span>
#include <string_view>
#include <vector>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/pattern/pattern.hpp"
#include "nimbrel/pattern/pattern_set.hpp"

namespace nimbrel::prompt {

struct InjectionRule {
    std::string_view name;
    pattern::PatternSpec pattern;
};

// The rules in table order.
std::span<const InjectionRule> injection_rules();

class PromptInjectionDetector {
public:
    PromptInjectionDetector();
    // Findings rule by rule, each rule's in text order. Thread-safe.
    std::vector<common::Finding> scan(std::string_view text) const;

private:
    std::vector<pattern::Pattern> patterns_;
    // Rules out, in one pass, the patterns with no match in the text.
    pattern::PatternSet prefilter_;
};

}  // namespace nimbrel::prompt
