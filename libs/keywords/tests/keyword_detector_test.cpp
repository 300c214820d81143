/*
 * Tests scan_custom_keywords and keyword_replacement through table rows and a timing check. kw
 * builds a rule that ignores case unless told otherwise, and snippets reduces the findings to
 * their matched input text, so each row compares one list. The rows cover whole-word boundaries,
 * case folding that changes lengths, rule order and duplicate rules. The timing check runs the
 * scan on text built to defeat naive search.
 */
#include <gtest/gtest.h>

#include "nimbrel/keywords/keyword_detector.hpp"
#include "nimbrel/pattern/testing/linearity.hpp"

namespace nimbrel::keywords {
namespace {

using policy::CustomKeywordRule;

CustomKeywordRule kw(std::string p, bool cs = false) {
    CustomKeywordRule r;
    r.pattern = std::move(p);
    r.action = common::Action::Block;
    r.case_sensitive = cs;
    return r;
}

std::vector<std::string> snippets(std::string_view text, std::vector<CustomKeywordRule> rules) {
    std::vector<std::string> out;
    for (auto& f : scan_custom_keywords(text, rules)) out.push_back(f.snippet);
    return out;
}

TEST(CustomKeywords, FindingFields) {
    auto f = scan_custom_keywords("Project FALCON launch", std::vector{kw("falcon")});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].category, common::FindingCategory::CustomKeyword);
    EXPECT_EQ(f[0].match_name, "falcon");
    EXPECT_EQ(f[0].snippet, "FALCON");
    EXPECT_EQ(f[0].severity, "MEDIUM");
    EXPECT_EQ(f[0].redacted_replacement, "[REDACTED_FALCON]");
}

TEST(CustomKeywords, Cases) {
    struct Row {
        std::string text;
        CustomKeywordRule rule;
        std::vector<std::string> expected;
    };
    // In "aaa aa" the hit at 0 touches an a and is rejected; the search resumes at 2 and finds the
    // second word at 4. STRASSE lower-cases to strasse, which is not straße, so only the last word
    // matches.
    const Row rows[] = {
        {"falconry", kw("falcon"), {}},
        {"my_falcon", kw("falcon"), {}},
        {"falcon2", kw("falcon"), {}},
        {"falcon-team", kw("falcon"), {"falcon"}},
        {"(falcon)", kw("falcon"), {"falcon"}},
        {"Falcon falcon FALCON", kw("Falcon", true), {"Falcon"}},
        {"aaa aa", kw("aa"), {"aa"}},
        {"x x", kw("x"), {"x", "x"}},
        {"a !! b", kw("!!"), {"!!"}},
        {"a!! b", kw("!!"), {}},
        {"ab!!", kw("!!"), {}},
        // Neighbours by this detector's own rule: letters and numbers of any
        // kind and "_" join, combining marks and punctuation do not.
        {"éfalcon", kw("falcon"), {}},
        {"falcon٣", kw("falcon"), {}},
        {"falconⅫ", kw("falcon"), {}},
        {"falcon²", kw("falcon"), {}},
        {"falcon\u0301", kw("falcon"), {"falcon"}},
        {"’falcon’\u00A0", kw("falcon"), {"falcon"}},
        {"STRASSE und Straße", kw("straße"), {"Straße"}},
        // The capital I with dot above lower-cases to two characters: the
        // snippet is still the input text of the match.
        {"İİ FALCON", kw("falcon"), {"FALCON"}},
        {"İ", kw("i"), {"İ"}},
        // Final sigma: text and keyword lower-case alike.
        {"στην ΟΔΟΣ.", kw("ΟΔΟΣ"), {"ΟΔΟΣ"}},
        {"", kw("x"), {}},
        {"anything", kw(""), {}},
    };
    for (const auto& r : rows) EXPECT_EQ(snippets(r.text, {r.rule}), r.expected) << r.text << " / " << r.rule.pattern;
}

TEST(CustomKeywords, ListOrderThenTextOrderAndDuplicatesReportTwice) {
    // Findings come rule by rule: the first beta rule reports both occurrences, then alpha reports
    // its one, then the duplicate beta rule reports both again.
    auto f = scan_custom_keywords("beta alpha beta", std::vector{kw("beta"), kw("alpha"), kw("beta")});
    std::vector<std::string> names;
    names.reserve(f.size());
    for (auto& x : f) names.push_back(x.match_name + "@" + x.snippet);
    EXPECT_EQ(names, (std::vector<std::string>{"beta@beta", "beta@beta", "alpha@alpha", "beta@beta", "beta@beta"}));
}

TEST(CustomKeywords, Replacement) {
    // Only spaces become underscores, so the tab stays; full upper-casing turns ß into SS.
    EXPECT_EQ(keyword_replacement("project x"), "[REDACTED_PROJECT_X]");
    EXPECT_EQ(keyword_replacement("a\tb"), "[REDACTED_A\tB]");
    EXPECT_EQ(keyword_replacement("straße"), "[REDACTED_STRASSE]");
    EXPECT_EQ(keyword_replacement("Falcon"), "[REDACTED_FALCON]");
}

TEST(CustomKeywords, ScanStaysLinearOnHostileText) {
    // A needle that almost matches everywhere defeats naive search.
    std::vector<CustomKeywordRule> rules{kw(std::string(300, 'a') + "b"), kw("aaab", true), kw("0123456789abcdefX"),
                                         kw("é a"), kw("aaaa")};
    const std::string_view near[] = {"aaaa", "İ", "ΣΣ", "AAAA"};
    std::size_t sink = 0;
    double ratio = pattern::testing::linear_time_ratio(
        [&](std::string_view t) { sink += scan_custom_keywords(t, rules).size(); }, near);
    RecordProperty("time_ratio_8MiB_to_1MiB", std::to_string(ratio));
    EXPECT_LT(ratio, pattern::testing::kLinearRatioLimit) << "8 MiB took " << ratio << " times as long as 1 MiB";
    // sink adds up the findings of every run, so this fails if the scans found nothing at all.
    EXPECT_GT(sink, 0u);
}

}  // namespace
}  // namespace nimbrel::keywords
