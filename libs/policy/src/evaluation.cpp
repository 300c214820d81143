// Policy evaluation: per-category actions, then the risk score, then the
// rules; the strongest action wins.
#include <algorithm>
#include <type_traits>
#include <variant>

#include "nimbrel/policy/evaluation.hpp"

namespace nimbrel::policy {

// The rules are copied before the policy is moved into the result, so the compiled policy and the
// rule list each hold their own copy. Risk scoring always gets
// RiskScoringConfig::default_config(), whatever the policy contains.
CompiledPolicy compile_policy(PolicyConfig policy) {
    std::vector<Rule> rules(policy.rules);
    return CompiledPolicy{std::move(policy), std::move(rules), RiskScoringConfig::default_config()};
}

// Recurses once per level of And, Or or Not, so the call depth follows the nesting depth of the
// condition.
bool evaluate_condition(const Condition& condition, const std::vector<Finding>& findings, const RiskContext& context,
                        const RiskAssessment& assessment) {
    return std::visit(
        [&](const auto& c) -> bool {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cond::CategoryDetected>) {
                return std::any_of(findings.begin(), findings.end(),
                                   [&](const Finding& f) { return f.category == c.category; });
            } else if constexpr (std::is_same_v<T, cond::CategoryCountAtLeast>) {
                // Counts every finding of the category. A count of 0 therefore holds even with no
                // findings.
                auto n = std::count_if(findings.begin(), findings.end(),
                                       [&](const Finding& f) { return f.category == c.category; });
                return static_cast<std::uint64_t>(n) >= c.count;
            } else if constexpr (std::is_same_v<T, cond::PublicAiApp>) {
                return context.public_ai_app;
            } else if constexpr (std::is_same_v<T, cond::RiskScoreAtLeast>) {
                // risk_score is clamped to 0..100 by compute_risk, so a threshold above 100 never
                // holds.
                return assessment.risk_score >= c.score;
            } else if constexpr (std::is_same_v<T, cond::RiskBandAtLeast>) {
                // Compares by enum order Low < Medium < High < Critical. For example, a Medium
                // assessment meets Low and Medium but not High.
                return assessment.risk_band >= c.band;
            } else if constexpr (std::is_same_v<T, cond::DeviceViolationsAtLeast>) {
                return context.device_violations >= c.count;
            } else if constexpr (std::is_same_v<T, cond::UserViolationsAtLeast>) {
                return context.user_violations >= c.count;
            } else if constexpr (std::is_same_v<T, cond::And>) {
                // Stops at the first member that fails, so later members are not evaluated.
                for (const auto& inner : c.conditions)
                    if (!evaluate_condition(inner, findings, context, assessment)) return false;
                return true;
            } else if constexpr (std::is_same_v<T, cond::Or>) {
                // Stops at the first member that holds.
                for (const auto& inner : c.conditions)
                    if (evaluate_condition(inner, findings, context, assessment)) return true;
                return false;
            } else {
                // Any variant added without a branch above fails to compile here instead of
                // falling through.
                static_assert(std::is_same_v<T, cond::Not>);
                return !evaluate_condition(c.inner.get(), findings, context, assessment);
            }
        },
        condition.value);
}

// Returns pointers into rules in their original order. They stay valid only while that vector is
// neither destroyed nor reallocated.
std::vector<const Rule*> evaluate_rules(const std::vector<Rule>& rules, const std::vector<Finding>& findings,
                                        const RiskContext& context, const RiskAssessment& assessment) {
    std::vector<const Rule*> held;
    for (const auto& rule : rules)
        if (evaluate_condition(rule.condition, findings, context, assessment)) held.push_back(&rule);
    return held;
}

namespace {

// For a keyword finding, the first keyword entry whose pattern equals match_name byte for byte
// decides the action, even when it is weaker than the category's action. Otherwise the category's
// mapped action applies, and failing that the default action.
Action finding_action(const SecurityPolicy& security, const std::vector<CustomKeywordRule>& keywords,
                      const Finding& f) {
    if (f.category == FindingCategory::CustomKeyword) {
        auto kw = std::find_if(keywords.begin(), keywords.end(),
                               [&](const CustomKeywordRule& k) { return k.pattern == f.match_name; });
        if (kw != keywords.end()) return kw->action;
    }
    auto a = security.actions.find(f.category);
    return a == security.actions.end() ? security.default_action : a->second;
}

// A category absent from the detectors map counts as enabled.
bool category_enabled(const SecurityPolicy& security, FindingCategory c) {
    auto d = security.detectors.find(c);
    return d == security.detectors.end() || d->second;
}

}  // namespace

// Actions accumulate through common::combine: first one per enabled finding, then one per matched
// rule. Since every step combines with the running action, a weak rule cannot lower what the
// findings already require.
PolicyDecision evaluate_policy(const CompiledPolicy& compiled, const std::vector<Finding>& findings,
                               const RiskContext& context) {
    const auto& security = compiled.policy.security;
    Action action = Action::Allow;
    for (const auto& f : findings) {
        // A disabled category calls for no action, but still counts below.
        if (!category_enabled(security, f.category)) continue;
        action = common::combine(action, finding_action(security, compiled.policy.custom_keywords, f));
    }
    // The risk is computed from all findings, disabled categories included, and before the rules,
    // because score and band conditions read it.
    RiskAssessment risk = compute_risk(compiled.risk, findings, context);
    PolicyDecision out;
    for (const Rule* rule : evaluate_rules(compiled.rules, findings, context, risk)) {
        out.matched_rules.push_back(rule->name);
        action = common::combine(action, rule->action);
    }
    // risk is not used after this point, so its reasons are moved instead of copied.
    out.risk_reasons = std::move(risk.risk_reasons);
    out.risk_score = risk.risk_score;
    out.risk_band = risk.risk_band;
    out.action = action;
    return out;
}

Action decide_action(const CompiledPolicy& compiled, const std::vector<Finding>& findings) {
    // An empty RiskContext means no public AI app and no prior violations, so conditions on those
    // never hold here.
    return evaluate_policy(compiled, findings, RiskContext{}).action;
}

}  // namespace nimbrel::policy
