/*
 * Tests risk scoring, single-condition evaluation and whole-policy decisions through
 * compile_policy, evaluate_policy and decide_action. finding builds a finding that defaults to
 * HIGH severity with match name "RULE", and points_of extracts the point value of each risk reason
 * in order. Most tests are case tables whose expected numbers are worked out by hand from the
 * weights, severity factors, decay and context points of the default RiskScoringConfig.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel/policy/evaluation.hpp"

namespace nimbrel::policy {
namespace {

using C = FindingCategory;

// Only category, match name and severity vary. The other two fields are fixed text.
Finding finding(C category, std::string severity = "HIGH", std::string match_name = "RULE") {
    return Finding{category, std::move(match_name), "snippet", std::move(severity), std::string("[REDACTED_X]")};
}

std::vector<std::int32_t> points_of(const RiskAssessment& a) {
    std::vector<std::int32_t> out;
    out.reserve(a.risk_reasons.size());
    for (const auto& r : a.risk_reasons) out.push_back(r.second);
    return out;
}

// Five identical findings show the repeat decay. For a CRITICAL Secret the points are 50, 50/1.5 =
// 33.3 → 33, 50/2 = 25, 50/2.5 = 20, and 50/3 = 16.7 → 17.
TEST(RiskScore, PointsTableRowByRow) {
    struct Row {
        C category;
        const char* severity;
        std::vector<std::int32_t> points;
    };
    const Row rows[] = {
        {C::Secret, "CRITICAL", {50, 33, 25, 20, 17}},   {C::Secret, "MEDIUM", {30, 20, 15, 12, 10}},
        {C::Pii, "HIGH", {25, 17, 13, 10, 8}},           {C::PromptInjection, "HIGH", {45, 30, 23, 18, 15}},
        {C::Toxicity, "CRITICAL", {56, 38, 28, 23, 19}}, {C::Financial, "HIGH", {35, 23, 18, 14, 12}},
        {C::CustomKeyword, "MEDIUM", {15, 10, 8, 6, 5}},
    };
    for (const auto& row : rows) {
        std::vector<Finding> f(5, finding(row.category, row.severity));
        // The default config with an empty context, so the only reasons are the five findings.
        EXPECT_EQ(points_of(compute_risk(RiskScoringConfig{}, f, {})), row.points)
            << common::category_name(row.category) << " " << row.severity;
    }
}

TEST(RiskScore, SeverityFactorsReasonsAndDecayPerCategory) {
    // Mixed-case severities match their factor, while "INFO" and "" both fall back to 0.75. The
    // reason text keeps the severity exactly as given.
    std::vector<Finding> f = {finding(C::Secret, "critical", "AWS_ACCESS_KEY"), finding(C::Pii, "Critical"),
                              finding(C::Secret, "LOW"), finding(C::Internal, "INFO"), finding(C::Pii, "")};
    auto a = compute_risk(RiskScoringConfig{}, f, {});
    // Secret 1.25*40; Pii 1.25*25 = 31.25; second Secret 0.5*40/1.5; Internal
    // 0.75*20; second Pii 0.75*25/1.5 = 12.5 -> 13.
    EXPECT_EQ(points_of(a), (std::vector<std::int32_t>{50, 31, 13, 15, 13}));
    EXPECT_EQ(a.risk_reasons[0].first, "Secret finding (critical): AWS_ACCESS_KEY");
    EXPECT_EQ(a.risk_reasons[3].first, "Internal finding (INFO): RULE");
    // 50 + 31 + 13 + 15 + 13 = 122, which is clamped to a score of 100. The band, read from the
    // raw sum, is Critical.
    EXPECT_EQ(a.risk_score, 100);
    EXPECT_EQ(a.risk_band, RiskBand::Critical);

    RiskScoringConfig no_weights;
    no_weights.weights.clear();
    // With no weights, every category weighs 20, so a HIGH Secret scores 1.0 * 20 = 20 instead of
    // 40.
    EXPECT_EQ(points_of(compute_risk(no_weights, {finding(C::Secret, "HIGH")}, {})), (std::vector<std::int32_t>{20}));
}

TEST(RiskScore, BandsAndClamping) {
    struct Case {
        std::vector<Finding> findings;
        std::uint8_t score;
        RiskBand band;
    };
    // Cases sit on the band edges. Secret HIGH 40 + Internal LOW 10 = 50 is High. Three HIGH Pii
    // give 25 + 16.7→17 + 12.5→13 = 55. Toxicity CRITICAL 56.25→56, plus Pii LOW 12.5→13, plus a
    // second Pii LOW 8.3→8, makes 77, which is Critical. Three CRITICAL Secrets give 108, clamped
    // to 100.
    const Case cases[] = {
        {{}, 0, RiskBand::Low},
        {{finding(C::Pii, "LOW"), finding(C::Internal, "LOW")}, 23, RiskBand::Low},  // 12.5->13 + 10
        {{finding(C::Pii, "HIGH")}, 25, RiskBand::Medium},
        {{finding(C::Secret, "HIGH"), finding(C::Internal, "LOW")}, 50, RiskBand::High},
        {{finding(C::Pii, "HIGH"), finding(C::Pii, "HIGH"), finding(C::Pii, "HIGH")}, 55, RiskBand::High},
        {{finding(C::Secret, "CRITICAL")}, 50, RiskBand::High},
        {{finding(C::Toxicity, "CRITICAL"), finding(C::Pii, "LOW"), finding(C::Pii, "LOW")}, 77, RiskBand::Critical},
        {std::vector<Finding>(3, finding(C::Secret, "CRITICAL")), 100, RiskBand::Critical},
    };
    for (const auto& c : cases) {
        auto a = compute_risk(RiskScoringConfig{}, c.findings, {});
        EXPECT_EQ(a.risk_score, c.score) << c.findings.size();
        EXPECT_EQ(a.risk_band, c.band) << c.findings.size();
    }
}

TEST(RiskScore, ContextReasons) {
    RiskContext ctx;
    ctx.public_ai_app = true;
    // Together the counts exceed uint32. The text shows the capped count, while the points stop at
    // the cap of 15.
    ctx.device_violations = 4'000'000'000u;
    ctx.user_violations = 4'000'000'000u;
    ctx.source_sensitivity = 70;  // 10.5 -> 11
    auto a = compute_risk(RiskScoringConfig{}, {}, ctx);
    ASSERT_EQ(a.risk_reasons.size(), 3u);
    EXPECT_EQ(a.risk_reasons[0],
              (std::pair<std::string, std::int32_t>{"destination is a public/ungoverned AI application", 10}));
    EXPECT_EQ(a.risk_reasons[1],
              (std::pair<std::string, std::int32_t>{"4294967295 prior violation(s) on this device/user", 15}));
    EXPECT_EQ(a.risk_reasons[2], (std::pair<std::string, std::int32_t>{"source file sensitivity (70/100)", 11}));
    // 10 + 15 + 11 = 36.
    EXPECT_EQ(a.risk_score, 36);

    RiskContext small;
    small.user_violations = 2;
    small.source_sensitivity = 3;  // 0.45 rounds to 0: no reason
    auto b = compute_risk(RiskScoringConfig{}, {}, small);
    ASSERT_EQ(b.risk_reasons.size(), 1u);
    // The expected 6 for two violations implies 3 points per violation under the default config.
    EXPECT_EQ(b.risk_reasons[0].second, 6);
}

PolicyConfig policy_with(std::vector<Rule> rules = {}) {
    PolicyConfig p;
    p.rules = std::move(rules);
    return p;
}

// The assessment is passed in directly, not computed from the findings, so score and band cases
// test against a fixed score of 40 and band Medium.
TEST(Conditions, EveryVariant) {
    std::vector<Finding> two_secrets = {finding(C::Secret), finding(C::Secret), finding(C::Pii)};
    RiskAssessment medium;
    medium.risk_score = 40;
    medium.risk_band = RiskBand::Medium;
    RiskContext ctx;
    ctx.device_violations = 3;
    ctx.user_violations = 1;
    ctx.public_ai_app = true;
    struct Case {
        const char* name;
        Condition condition;
        bool holds;
    };
    const std::vector<Case> cases = {
        {"detected", Condition::category_detected(C::Secret), true},
        {"not detected", Condition::category_detected(C::Toxicity), false},
        {"count reached", Condition::category_count_at_least(C::Secret, 2), true},
        {"count missed", Condition::category_count_at_least(C::Secret, 3), false},
        {"count zero", Condition::category_count_at_least(C::Toxicity, 0), true},
        {"public app", Condition::public_ai_app(), true},
        {"score reached", Condition::risk_score_at_least(40), true},
        {"score missed", Condition::risk_score_at_least(41), false},
        {"band equal", Condition::risk_band_at_least(RiskBand::Medium), true},
        {"band lower", Condition::risk_band_at_least(RiskBand::Low), true},
        {"band higher", Condition::risk_band_at_least(RiskBand::High), false},
        {"device reached", Condition::device_violations_at_least(3), true},
        {"device missed", Condition::device_violations_at_least(4), false},
        {"user reached", Condition::user_violations_at_least(1), true},
        {"user missed", Condition::user_violations_at_least(2), false},
        {"empty and", Condition::all_of({}), true},
        {"empty or", Condition::any_of({}), false},
        {"and one false", Condition::all_of({Condition::public_ai_app(), Condition::category_detected(C::Toxicity)}),
         false},
        {"or one true", Condition::any_of({Condition::category_detected(C::Toxicity), Condition::public_ai_app()}),
         true},
        {"not", Condition::negate(Condition::public_ai_app()), false},
        {"double not", Condition::negate(Condition::negate(Condition::public_ai_app())), true},
        {"nested", Condition::negate(Condition::any_of({Condition::all_of({}), Condition::any_of({})})), false},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluate_condition(c.condition, two_secrets, ctx, medium), c.holds) << c.name;

    // The engine's empty context.
    RiskAssessment none;
    // A default RiskContext has no public app and zero violations, so "at least 0" holds and "at
    // least 1" does not.
    EXPECT_FALSE(evaluate_condition(Condition::public_ai_app(), {}, {}, none));
    EXPECT_TRUE(evaluate_condition(Condition::device_violations_at_least(0), {}, {}, none));
    EXPECT_TRUE(evaluate_condition(Condition::user_violations_at_least(0), {}, {}, none));
    EXPECT_FALSE(evaluate_condition(Condition::user_violations_at_least(1), {}, {}, none));
    EXPECT_TRUE(evaluate_condition(Condition::risk_score_at_least(0), {}, {}, none));
    // Five critical secrets sum to 145, but the score is clamped to 100, so a threshold of 255
    // fails.
    EXPECT_FALSE(evaluate_condition(
        Condition::risk_score_at_least(255), std::vector<Finding>(5, finding(C::Secret, "CRITICAL")), {},
        compute_risk(RiskScoringConfig{}, std::vector<Finding>(5, finding(C::Secret, "CRITICAL")), {})));
}

// The keyword entries show the lookup rules. The first "falcon" entry wins over the later Block
// entry. "eagle" gives Allow even though the category maps to Redact. "hawk", which has no entry,
// gets the category action. "Falcon" does not match because patterns compare case-sensitively.
TEST(Decision, PerCategoryAndKeywordActions) {
    PolicyConfig p;
    p.security.default_action = Action::Audit;
    p.security.actions = {{C::Secret, Action::Block}, {C::Pii, Action::Warn}, {C::CustomKeyword, Action::Redact}};
    p.custom_keywords = {
        {"falcon", Action::Warn, false}, {"falcon", Action::Block, true}, {"eagle", Action::Allow, false}};
    auto kw = [](const char* name) { return finding(C::CustomKeyword, "MEDIUM", name); };
    struct Case {
        const char* name;
        std::vector<Finding> findings;
        Action want;
    };
    const std::vector<Case> cases = {
        {"no findings", {}, Action::Allow},
        {"mapped category", {finding(C::Pii)}, Action::Warn},
        {"unmapped category takes default", {finding(C::Toxicity)}, Action::Audit},
        {"strongest wins", {finding(C::Pii), finding(C::Secret), finding(C::Toxicity)}, Action::Block},
        {"first keyword entry of a pattern", {kw("falcon")}, Action::Warn},
        {"keyword action below category action", {kw("eagle")}, Action::Allow},
        {"keyword without entry takes category action", {kw("hawk")}, Action::Redact},
        {"keyword pattern compared byte for byte", {kw("Falcon")}, Action::Redact},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_action(compile_policy(p), c.findings), c.want) << c.name;

    // Without a CustomKeyword mapping, a keyword that has no entry falls through to the default
    // action, Audit.
    p.security.actions.erase(C::CustomKeyword);
    EXPECT_EQ(decide_action(compile_policy(p), {kw("hawk")}), Action::Audit);
}

TEST(Decision, DisabledCategoriesStillScoreAndMatchRules) {
    PolicyConfig p = policy_with({{"secret seen", Condition::category_detected(C::Secret), Action::Warn}});
    p.security.detectors[C::Secret] = false;
    p.security.actions[C::Secret] = Action::Block;
    // The disabled detector suppresses the category's Block. The finding still scores 50 and still
    // matches the rule, so Warn is what comes out.
    auto d = evaluate_policy(compile_policy(p), {finding(C::Secret, "CRITICAL")}, {});
    EXPECT_EQ(d.action, Action::Warn);
    EXPECT_EQ(d.risk_score, 50);
    EXPECT_EQ(d.matched_rules, (std::vector<std::string>{"secret seen"}));
}

TEST(Decision, RulesRaiseButNeverLower) {
    auto decide = [](std::vector<Rule> rules, const std::vector<Finding>& f) {
        PolicyConfig p = policy_with(std::move(rules));
        return evaluate_policy(compile_policy(p), f, {});
    };
    std::vector<Finding> one_critical = {finding(C::Secret, "CRITICAL")};
    // One critical secret scores 50, band high: the band rule blocks although the category says Redact.
    auto d = decide({{"high band", Condition::risk_band_at_least(RiskBand::High), Action::Block}}, one_critical);
    EXPECT_EQ(d.action, Action::Block);
    // The rule's Audit is weaker than Redact, so it leaves the action at Redact.
    EXPECT_EQ(decide({{"weak", Condition::all_of({}), Action::Audit}}, one_critical).action, Action::Redact);
    // Rules that hold without findings.
    const Condition without_findings[] = {
        Condition::risk_band_at_least(RiskBand::Low), Condition::category_count_at_least(C::Pii, 0),
        Condition::negate(Condition::category_detected(C::Secret)), Condition::all_of({})};
    // Each of these holds with no findings: band Low at score 0, a count of 0, the negation of a
    // category that is absent, and an empty And. Each raises Allow to RequireApproval.
    for (const auto& c : without_findings)
        EXPECT_EQ(decide({{"r", c, Action::RequireApproval}}, {}).action, Action::RequireApproval);
    // Every rule is evaluated and reported in order; the strongest action counts.
    auto all = decide({{"a", Condition::all_of({}), Action::Block},
                       {"b", Condition::any_of({}), Action::Block},
                       {"c", Condition::category_detected(C::Secret), Action::Warn}},
                      one_critical);
    // "b" is an empty Or, which never holds, so only "a" and "c" are reported, in rule order.
    EXPECT_EQ(all.matched_rules, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(all.action, Action::Block);
    // The empty context has no public app, so the rule does not hold and the category's Redact
    // stands.
    EXPECT_EQ(decide({{"r", Condition::public_ai_app(), Action::Block}}, one_critical).action, Action::Redact);
}

TEST(Decision, CompiledPolicyCopiesRulesAndDefaultRisk) {
    PolicyConfig p = policy_with({{"r", Condition::public_ai_app(), Action::Block}});
    CompiledPolicy c = compile_policy(p);
    EXPECT_EQ(c.policy, p);
    // The compiled rules equal the policy's rules, and the risk config is the default one, with 10
    // points for a public app.
    EXPECT_EQ(c.rules, p.rules);
    EXPECT_EQ(c.risk.weights, default_risk_weights());
    EXPECT_EQ(c.risk.public_ai_app_points, 10u);
}

}  // namespace
}  // namespace nimbrel::policy
