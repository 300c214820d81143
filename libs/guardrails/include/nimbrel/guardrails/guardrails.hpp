#pragma once
// Toxic language: eleven case-insensitive patterns in four groups. Each
// pattern reports at most its first match, as a Toxicity finding with the
// group's name and severity and no replacement.
#include <span>
#include <string_view>
#include <vector>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/pattern/pattern.hpp"
#include "nimbrel/pattern/pattern_set.hpp"

namespace nimbrel::guardrails {

struct ToxicityPattern {
    std::string_view group;  // the finding's match_name
    std::string_view severity;
    pattern::PatternSpec pattern;
};

// The patterns in scan order: threats, self-harm, harassment, profanity.
std::span<const ToxicityPattern> toxicity_patterns();

class Guardrails {
public:
    Guardrails();
    // The same, the patterns compiled side by side through `run_all`.
    explicit Guardrails(const pattern::RunAll& run_all);
    // At most one finding per pattern, in pattern order. Thread-safe.
    std::vector<common::Finding> scan(std::string_view text) const;

private:
    std::vector<pattern::Pattern> patterns_;
    // Rules out, in one pass, the patterns with no match in the text.
    pattern::PatternSet prefilter_;
};

}  // namespace nimbrel::guardrails
