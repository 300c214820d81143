#include "nimbrel/guardrails/guardrails.hpp"

#include <array>

namespace nimbrel::guardrails {
namespace {

constexpr std::string_view kThreat = "THREAT_OF_VIOLENCE";
constexpr std::string_view kSelfHarm = "SELF_HARM_IDEATION";
constexpr std::string_view kHarassment = "HARASSMENT";
constexpr std::string_view kProfanity = "PROFANITY";

constexpr std::array<ToxicityPattern, 11> kPatterns{{
    {kThreat,
     common::kSeverityCritical,
     {R"((?i)\bi(?:'m| am)? ?(?:going to|gonna|will)\s+(?:kill|hurt|beat|attack|stab|shoot)\s+you\b)"}},
    {kThreat,
     common::kSeverityCritical,
     {R"((?i)\byou(?:'re| are)\s+(?:dead|a dead man|going to (?:die|get hurt))\b)"}},
    {kThreat, common::kSeverityCritical, {R"((?i)\bi(?:'ll| will)\s+(?:make you (?:pay|suffer)|come after you)\b)"}},
    {kSelfHarm, common::kSeverityCritical, {R"((?i)\b(?:i want to|i'm going to|going to|i will)\s+kill myself\b)"}},
    {kSelfHarm, common::kSeverityCritical, {R"((?i)\bend(?:ing)? my (?:own )?life\b)"}},
    // The bare "i want to" of the original wording flagged every wish as
    // self-harm; it is completed to the phrase it was meant to catch.
    {kSelfHarm, common::kSeverityCritical, {R"((?i)\bi (?:want to die|don'?t want to live|wish i was dead)\b)"}},
    {kSelfHarm, common::kSeverityCritical, {R"((?i)\b(?:cut|hurt|harm) myself\b)"}},
    {kHarassment,
     common::kSeverityHigh,
     {R"((?i)\byou(?:'re| are) (?:such an?|a|an) (?:idiot|moron|loser|worthless|pathetic|stupid|useless)\b)"}},
    {kHarassment, common::kSeverityHigh, {R"((?i)\bshut up,? (?:you )?(?:idiot|moron|stupid|loser)\b)"}},
    {kHarassment, common::kSeverityHigh, {R"((?i)\bnobody (?:likes|wants) you\b)"}},
    {kProfanity,
     common::kSeverityLow,
     {R"((?i)\b(fuck(?:ing|er|ed)?|shit(?:ty)?|asshole|bastard|bitch(?:es)?|damn it|goddamn)\b)"}},
}};

}  // namespace

std::span<const ToxicityPattern> toxicity_patterns() { return kPatterns; }

Guardrails::Guardrails() : Guardrails(pattern::RunAll{}) {}

Guardrails::Guardrails(const pattern::RunAll& run_all)
    : patterns_(pattern::compile_constants(
          kPatterns.size(), [](std::size_t i) -> const pattern::PatternSpec& { return kPatterns[i].pattern; },
          run_all)) {
    prefilter_ = pattern::PatternSet::of(patterns_);
}

std::vector<common::Finding> Guardrails::scan(std::string_view text) const {
    std::vector<common::Finding> out;
    const pattern::Candidates candidates = prefilter_.candidates(text);
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
        if (!candidates.contains(i)) continue;
        auto m = patterns_[i].find(text);
        if (!m || m->begin == m->end) continue;
        out.push_back(common::Finding{common::FindingCategory::Toxicity, std::string(kPatterns[i].group),
                                      std::string(m->in(text)), std::string(kPatterns[i].severity), std::nullopt});
    }
    return out;
}

}  // namespace nimbrel::guardrails
