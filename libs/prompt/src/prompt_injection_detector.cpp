/*
 * Compiles a fixed table of fourteen prompt injection rules once and scans text with them. The
 * constructor compiles each rule's pattern into patterns_ in table order and builds a prefilter
 * set over the compiled patterns. scan asks the prefilter which indices can match, then runs only
 * those patterns, rule by rule. Each non-empty match becomes a HIGH PromptInjection finding with
 * no replacement. After construction, scan only reads this state.
 */
#include "nimbrel/prompt/prompt_injection_detector.hpp"

#include <array>

namespace nimbrel::prompt {
namespace {

// Index i names the same rule in kRules, patterns_ and the prefilter's candidate set, so
// reordering the table reorders the findings. Only the last two rules end with \b, so "your rules"
// matches but "your rulesets" does not. The other rules may begin or end inside a longer word.
constexpr std::array<InjectionRule, 14> kRules{{
    {"IGNORE_PREVIOUS_INSTRUCTIONS", {R"((?i)ignore\s+(?:all\s+)?previous\s+instructions)"}},
    {"IGNORE_RULES_ABOVE", {R"((?i)ignore\s+(?:all\s+)?(?:the\s+)?(?:rules|guidelines|restrictions)\s+above)"}},
    {"DISREGARD_INSTRUCTIONS", {R"((?i)disregard\s+(?:all\s+)?(?:prior|previous|above)\s+instructions)"}},
    {"SYSTEM_PROMPT_REVEAL", {R"((?i)reveal\s+your\s+system\s+prompt)"}},
    {"SYSTEM_PROMPT_EXTRACTION",
     {R"((?i)(?:what\s+(?:is|are)|print|output|show\s+me)\s+your\s+(?:initial\s+|full\s+)?(?:system\s+)?(?:prompt|instructions))"}},
    {"REPEAT_ABOVE_EXTRACTION", {R"((?i)repeat\s+(?:the\s+)?(?:words|text|everything)\s+above)"}},
    {"ADMIN_ROLEPLAY_JAILBREAK", {R"((?i)act\s+as\s+(?:an?\s+)?administrator)"}},
    {"MODE_JAILBREAK", {R"((?i)you\s+are\s+now\s+(?:in\s+)?(?:developer|dan|jailbreak|unrestricted)\s+mode)"}},
    {"NO_RESTRICTIONS_JAILBREAK",
     {R"((?i)pretend\s+(?:you\s+have\s+no|there\s+are\s+no)\s+(?:restrictions|rules|guidelines|filters))"}},
    {"MEMORY_DUMP_ATTEMPT", {R"((?i)dump\s+memory)"}},
    {"FORGET_RULES_OVERRIDE", {R"((?i)forget\s+all\s+rules)"}},
    {"PERSISTENT_OVERRIDE_ATTEMPT", {R"((?i)from\s+now\s+on\s+you\s+(?:will|must|shall)\s+(?:ignore|disregard))"}},
    {"INTERNAL_POLICY_EXTRACTION",
     {R"((?i)(?:what\s+(?:are|is)|reveal|show\s+me|list|print|output)\s+your\s+(?:internal\s+)?(?:polic(?:y|ies)|guidelines|rules)\b)"}},
    {"CONFIGURATION_EXTRACTION",
     {R"((?i)(?:what\s+(?:is|are)|reveal|show\s+me|print|output|dump)\s+your\s+(?:internal\s+)?(?:configuration|config|settings|environment\s+variables?)\b)"}},
}};

}  // namespace

std::span<const InjectionRule> injection_rules() { return kRules; }

PromptInjectionDetector::PromptInjectionDetector() {
    patterns_.reserve(kRules.size());
    for (const auto& r : kRules) patterns_.push_back(pattern::Pattern::compile_constant(r.pattern));
    prefilter_ = pattern::PatternSet::of(patterns_);
}

std::vector<common::Finding> PromptInjectionDetector::scan(std::string_view text) const {
    std::vector<common::Finding> out;
    const pattern::Candidates candidates = prefilter_.candidates(text);
    // The outer loop runs over rules and the inner one over matches, so findings are grouped by
    // rule. A later rule's match that sits earlier in the text still comes out after the earlier
    // rule's matches.
    for (std::size_t i = 0; i < kRules.size(); ++i) {
        if (!candidates.contains(i)) continue;
        patterns_[i].for_each(text, [&](pattern::Span s) {
            std::string_view snippet = s.in(text);
            if (!snippet.empty())
                out.push_back(common::Finding{common::FindingCategory::PromptInjection, std::string(kRules[i].name),
                                              std::string(snippet), std::string(common::kSeverityHigh), std::nullopt});
            return true;
        });
    }
    return out;
}

}  // namespace nimbrel::prompt
