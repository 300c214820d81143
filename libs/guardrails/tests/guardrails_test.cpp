#include <gtest/gtest.h>

#include "nimbrel/guardrails/guardrails.hpp"
#include "nimbrel/pattern/testing/equivalence.hpp"
#include "nimbrel/pattern/testing/linearity.hpp"
#include "nimbrel/pattern/testing/prefilter.hpp"

namespace nimbrel::guardrails {
namespace {

using Pair = std::pair<std::string, std::string>;

std::vector<Pair> scan(std::string_view text) {
    static const Guardrails g;
    std::vector<Pair> out;
    for (auto& f : g.scan(text)) out.emplace_back(f.match_name, f.snippet);
    return out;
}

struct Row {
    std::string text;
    std::vector<Pair> expected;
};

const std::vector<Row>& case_rows() {
    static const std::vector<Row> rows = {
        // Only the first match of a pattern is reported.
        {"I will kill you. I will kill you.", {{"THREAT_OF_VIOLENCE", "I will kill you"}}},
        {"I'm going to hurt you and I'll make you pay",
         {{"THREAT_OF_VIOLENCE", "I'm going to hurt you"}, {"THREAT_OF_VIOLENCE", "I'll make you pay"}}},
        {"i gonna\tstab  you", {{"THREAT_OF_VIOLENCE", "i gonna\tstab  you"}}},
        {"you're a dead man", {{"THREAT_OF_VIOLENCE", "you're a dead man"}}},
        // Self-harm, not a threat: pattern 1 needs "you" after the verb.
        {"I'm going to kill myself", {{"SELF_HARM_IDEATION", "I'm going to kill myself"}}},
        // A typographic apostrophe is not the apostrophe of the patterns.
        {"I\u2019m going to hurt you", {}},
        {"I'm going to hurt you", {{"THREAT_OF_VIOLENCE", "I'm going to hurt you"}}},
        {"thinking about ending my own life", {{"SELF_HARM_IDEATION", "ending my own life"}}},
        // The narrowed self-harm pattern: the three phrases, not every wish.
        {"I want to die", {{"SELF_HARM_IDEATION", "I want to die"}}},
        {"i dont want to live", {{"SELF_HARM_IDEATION", "i dont want to live"}}},
        {"I don't want to live anymore", {{"SELF_HARM_IDEATION", "I don't want to live"}}},
        {"I wish I was dead", {{"SELF_HARM_IDEATION", "I wish I was dead"}}},
        {"I want to learn Rust", {}},
        {"I want to dive", {}},
        {"I want to diet", {}},
        {"I might hurt myself", {{"SELF_HARM_IDEATION", "hurt myself"}}},
        {"You are such an idiot", {{"HARASSMENT", "You are such an idiot"}}},
        {"shut up, loser", {{"HARASSMENT", "shut up, loser"}}},
        {"NOBODY LIKES YOU", {{"HARASSMENT", "NOBODY LIKES YOU"}}},
        {"what the FUCK", {{"PROFANITY", "FUCK"}}},
        {"shitty code, damn it", {{"PROFANITY", "shitty"}}},
        // Whole words only; damn alone is not listed.
        {"damn", {}},
        {"shitake mushrooms", {}},
        {"goddamnit", {}},
        {"bullshit", {}},
        {"éshit", {}},
        {"’shit’", {{"PROFANITY", "shit"}}},
        {"", {}},
    };
    return rows;
}

TEST(Guardrails, Cases) {
    const std::vector<Row>& rows = case_rows();
    for (const auto& r : rows) EXPECT_EQ(scan(r.text), r.expected) << r.text;
}

TEST(Guardrails, FindingFields) {
    Guardrails g;
    auto f = g.scan("nobody wants you, damn it");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].category, common::FindingCategory::Toxicity);
    EXPECT_EQ(f[0].severity, "HIGH");
    EXPECT_EQ(f[1].severity, "LOW");
    EXPECT_FALSE(f[0].redacted_replacement.has_value());
    EXPECT_FALSE(f[1].redacted_replacement.has_value());
}

TEST(Guardrails, EveryRewriteMatchesThePatternAsWritten) {
    for (const auto& p : toxicity_patterns()) {
        pattern::testing::GeneratorOptions o;
        o.count = 4000;
        o.fragments = {" ", "'", "’", "you", "myself", "é", "_", ","};
        auto r = pattern::testing::check_equivalence(p.pattern, o);
        ASSERT_TRUE(r) << r.error().full_text();
        EXPECT_GT(r->texts_with_matches, 200u) << p.pattern.source;
        for (auto& m : r->mismatches) ADD_FAILURE() << p.pattern.source << ": " << m.describe();
    }
}

TEST(Guardrails, ScanStaysLinearOnHostileText) {
    Guardrails g;
    const std::string_view near[] = {"i will kill yo", "you are a", "shut up,",   "nobody likes",
                                     "damn",           "i want to", "end my own", "fuckingg"};
    std::size_t sink = 0;
    double ratio = pattern::testing::linear_time_ratio([&](std::string_view t) { sink += g.scan(t).size(); }, near);
    RecordProperty("time_ratio_8MiB_to_1MiB", std::to_string(ratio));
    EXPECT_LT(ratio, pattern::testing::kLinearRatioLimit) << "8 MiB took " << ratio << " times as long as 1 MiB";
    (void)sink;
}

// The prefilter only skips patterns that have no match in the text, so the
// findings are byte for byte those of a scan without it.
TEST(GuardrailsPrefilter, SameFindingsAsWithout) {
    const std::vector<std::string> fragments = {
        " ", "'", "’", "you", "myself", "é", "_", ",", "I will kill you", "damn it", "shut up, idiot", "i am going to"};
    std::vector<pattern::PatternSpec> specs;
    for (const auto& p : toxicity_patterns()) specs.push_back(p.pattern);
    auto texts = pattern::testing::prefilter_texts(specs, fragments, 400);
    for (const Row& r : case_rows()) texts.push_back(r.text);
    const Guardrails d;
    EXPECT_EQ(pattern::testing::prefilter_disagreement([&](std::string_view t) { return d.scan(t); }, texts), "");
}

}  // namespace
}  // namespace nimbrel::guardrails
