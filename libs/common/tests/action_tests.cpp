/*
 * Unit tests of Action combination and enforcement and of the exact text round trip of both enums.
 * Combination is checked against strength rather than declaration order: Audit is declared after
 * Block, yet Audit with Warn gives Warn.
 */
#include <gtest/gtest.h>

#include "nimbrel/common/action.hpp"
#include "nimbrel/common/finding_category.hpp"

namespace nimbrel::common {
namespace {

TEST(Action, CombinationFollowsStrengthNotDeclarationOrder) {
    struct Case {
        Action a, b, want;
    } cases[] = {
        {Action::Audit, Action::Warn, Action::Warn},
        {Action::Warn, Action::Audit, Action::Warn},
        {Action::Redact, Action::RequireApproval, Action::RequireApproval},
        {Action::Allow, Action::Allow, Action::Allow},
        {Action::Allow, Action::Audit, Action::Audit},
    };
    for (const auto& c : cases) EXPECT_EQ(combine(c.a, c.b), c.want) << action_name(c.a) << "+" << action_name(c.b);
    // Block must win from either side against every action, itself included.
    for (auto a : kAllActions) {
        EXPECT_EQ(combine(a, Action::Block), Action::Block);
        EXPECT_EQ(combine(Action::Block, a), Action::Block);
    }
}

TEST(Action, EnforcementTreatsRequireApprovalAsBlock) {
    // For enforcement, RequireApproval is handled as Block, while other actions map to themselves.
    EXPECT_EQ(enforcement_action(Action::RequireApproval), Action::Block);
    EXPECT_EQ(enforcement_action(Action::Audit), Action::Audit);
    EXPECT_EQ(enforcement_action(Action::Block), Action::Block);
    EXPECT_TRUE(is_blocking(Action::RequireApproval));
    EXPECT_FALSE(is_blocking(Action::Redact));
}

TEST(Vocabulary, TextsAreExactAndRoundTrip) {
    for (auto a : kAllActions) EXPECT_EQ(action_from_text(action_name(a)), a);
    for (auto c : kAllFindingCategories) EXPECT_EQ(category_from_text(category_name(c)), c);
    // Lower-case and upper-case spellings must fail, so the texts stay exact.
    EXPECT_FALSE(action_from_text("block"));
    EXPECT_FALSE(category_from_text("secret"));
    EXPECT_FALSE(category_from_text("SECRET"));
    EXPECT_EQ(category_name(FindingCategory::PromptInjection), "PromptInjection");
}

}  // namespace
}  // namespace nimbrel::common
