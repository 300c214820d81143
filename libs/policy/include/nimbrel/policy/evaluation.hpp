#pragma once
// Policy evaluation: the findings of one inspection become one action. The
// per-category actions (custom keywords bring their own), a risk score with
// its band and the policy's rules all contribute; the strongest action wins.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/policy/policy_document.hpp"

namespace nimbrel::policy {

using common::Finding;

using RiskWeights = std::map<FindingCategory, std::uint32_t>;

// Pii 25, Secret 40, PromptInjection 45, CustomKeyword 20, Financial 35,
// Internal 20, Toxicity 45.
RiskWeights default_risk_weights();

struct RiskScoringConfig {
    RiskWeights weights = default_risk_weights();  // a missing category weighs 20
    std::uint32_t public_ai_app_points = 10;
    std::uint32_t points_per_prior_violation = 3;
    std::uint32_t prior_violation_cap = 15;
    float sensitivity_factor = 0.15f;
    float repeat_decay = 0.5f;

    static RiskScoringConfig default_config() { return RiskScoringConfig{}; }
};

// What is known about the circumstances of the text. Inspections pass the
// empty context.
struct RiskContext {
    std::uint32_t device_violations = 0;
    std::uint32_t user_violations = 0;
    std::optional<std::uint8_t> source_sensitivity;  // 0 to 100
    bool public_ai_app = false;
};

struct RiskAssessment {
    // Reasons with their points, in the order they were added.
    std::vector<std::pair<std::string, std::int32_t>> risk_reasons;
    std::uint8_t risk_score = 0;  // 0 to 100
    RiskBand risk_band = RiskBand::Low;
};

struct PolicyDecision {
    std::vector<std::pair<std::string, std::int32_t>> risk_reasons;
    std::uint8_t risk_score = 0;
    RiskBand risk_band = RiskBand::Low;
    std::vector<std::string> matched_rules;  // names, in rule order
    Action action = Action::Allow;
};

// The engine's working form of a policy, immutable once built.
struct CompiledPolicy {
    PolicyConfig policy;
    std::vector<Rule> rules;  // a copy of the policy's rules, read by rule evaluation
    RiskScoringConfig risk;
};

CompiledPolicy compile_policy(PolicyConfig policy);

RiskAssessment compute_risk(const RiskScoringConfig& config, const std::vector<Finding>& findings,
                            const RiskContext& context);

bool evaluate_condition(const Condition& condition, const std::vector<Finding>& findings, const RiskContext& context,
                        const RiskAssessment& assessment);

// The rules whose condition holds, in rule order.
std::vector<const Rule*> evaluate_rules(const std::vector<Rule>& rules, const std::vector<Finding>& findings,
                                        const RiskContext& context, const RiskAssessment& assessment);

PolicyDecision evaluate_policy(const CompiledPolicy& compiled, const std::vector<Finding>& findings,
                               const RiskContext& context);

// evaluate_policy with the empty context, reduced to its action.
Action decide_action(const CompiledPolicy& compiled, const std::vector<Finding>& findings);

}  // namespace nimbrel::policy
