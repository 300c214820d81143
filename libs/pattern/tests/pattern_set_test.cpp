/*
 * Tests PatternSet as a prefilter over kSpecs. Its candidates must include every pattern that can
 * match in a text, yet still rule some patterns out. It must answer every slot when it is
 * inactive, when the text exceeds max_text or while the bypass is on. The builder must map
 * patterns to slots, honour always() and reject bad slots, and four threads must reproduce a
 * single-threaded run.
 */
#include "nimbrel/pattern/pattern_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "nimbrel/pattern/testing/equivalence.hpp"
#include "nimbrel/pattern/testing/prefilter.hpp"

namespace nimbrel::pattern {
namespace {

// Patterns with leading and trailing neighbours, lookarounds, complemented
// classes inside brackets, anchors, case folding and non-ASCII classes.
const PatternSpec kSpecs[] = {
    {"\\bfoo\\b"},
    {"(?i)\\b(?:ab|cd)\\b"},
    {"(?<=[:=])\\d+"},
    {"(?<!\\w)é\\w*"},
    {"ab(?=\\s)"},
    {"x(?:a(?=\\s)|b(?!\\w))"},
    {"\\S+\\b", "\\S*\\w\\b"},
    {"x[^\\s\\w]y(?!\\S)"},
    {"[\\W]z"},
    {"(?m)^end$"},
    {"\\Astart"},
    {"finish\\z"},
    {"(?i)straße"},
    {"\\d{3}-\\d{4}"},
    {"(?i)\\bpass(?:word)?\\s*[:=]\\s*\\S*\\w\\b"},
    {"[^\\d\\s]{3}\\b"},
};

// Order matters: the tests take ps[i] to be slot i of the set, for example slot 13 for the
// \d{3}-\d{4} pattern.
std::vector<Pattern> compiled() {
    std::vector<Pattern> out;
    for (const auto& s : kSpecs) out.push_back(Pattern::compile_constant(s));
    return out;
}

PatternSet set_of(const std::vector<Pattern>& ps, PatternSet::Options o = {}) { return PatternSet::of(ps, o); }

// Every pattern that finds a match from some offset must be a candidate.
void expect_superset(const PatternSet& set, const std::vector<Pattern>& ps, const std::string& text) {
    const Candidates c = set.candidates(text);
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (c.contains(i)) continue;
        // Brute force over every start offset. The `<=` also tries the end of the text, so the
        // empty text gets one try and an empty match at the end counts. Each missed pattern is
        // reported once.
        for (std::size_t from = 0; from <= text.size(); ++from) {
            if (ps[i].find(text, from)) {
                ADD_FAILURE() << ps[i].source() << " matches " << testing::escape_for_display(text) << " from " << from
                              << " but was ruled out";
                break;
            }
        }
    }
}

TEST(PatternSet, CandidatesIncludeEveryPatternThatMatches) {
    const auto ps = compiled();
    const PatternSet set = set_of(ps);
    ASSERT_TRUE(set.active());
    // Edge cases: boundaries next to accented letters and a combining mark, NBSP and U+2028,
    // Arabic-Indic digits, folding of ß, CR line ends and stray bytes.
    std::vector<std::string> texts = {
        "",
        "foo",
        "xfoo",
        "foo bar",
        "é foo",
        "éfoo",
        "fooé",
        "foo\u0301",
        "AB",
        "cd.",
        "abcd",
        "a:12",
        "x=٣",
        "é",
        "aé",
        "éa b",
        "ab c",
        "ab",
        "ab\u00A0",
        "xa ",
        "xb",
        "xbé",
        "x.y",
        "x.y z",
        "x.yé",
        "x’y\u2028",
        "!z",
        "az",
        "\u00A0z",
        "end",
        "a\nend\nb",
        "end\r\n",
        "start",
        " start",
        "finish",
        "finish ",
        "STRAẞE",
        "straße",
        "555-1234",
        "٣٣٣-١٢٣٤",
        "pass = x.",
        "PASSWORD:é",
        "pwd=1",
        "abc",
        "a.bc d",
        "\xff foo \xc3",
        "\xed\xa0\x80z",
        "foo\xc3",
    };
    // Generated texts around each pattern's own literals.
    for (const auto& s : kSpecs) {
        testing::GeneratorOptions o;
        o.seed = 11 + s.source.size();
        o.count = 300;
        o.fragments = {" ", "é", "\u00A0", "x", "1", ":", "=", "\n"};
        for (auto& t : testing::generate_texts(s.source, o)) texts.push_back(std::move(t));
    }
    for (const auto& t : texts) expect_superset(set, ps, t);

    // The pass does rule things out (every pattern here needs a letter or a
    // digit).
    EXPECT_TRUE(set.candidates("-- --").none());
    // Slot 13 (\d{3}-\d{4}) matches here, while slot 0 needs foo, which the text lacks, so not
    // every slot is a candidate.
    const Candidates c = set.candidates("call 555-1234 now");
    EXPECT_FALSE(c.all());
    EXPECT_TRUE(c.contains(13));
    EXPECT_FALSE(c.contains(0));
}

// Where the set cannot answer, every slot is a candidate.
TEST(PatternSet, AnswersEverySlotWhenItCannotDecide) {
    const auto ps = compiled();
    // A memory cap of 1000 leaves the set inactive, and an inactive set answers every slot even
    // for text that nothing can match.
    const PatternSet tiny = set_of(ps, {.max_mem = 1000});
    EXPECT_FALSE(tiny.active());
    EXPECT_TRUE(tiny.candidates("-- --").all());

    EXPECT_TRUE(PatternSet().candidates("x").all());

    // "-- -- -- --" is 11 bytes, over the cap of 8, so every slot is answered; "-- --" is 5 bytes,
    // so the pass runs and rules everything out.
    const PatternSet capped = set_of(ps, {.max_text = 8});
    EXPECT_TRUE(capped.candidates("-- -- -- --").all());
    EXPECT_TRUE(capped.candidates("-- --").none());

    const PatternSet set = set_of(ps);
    {
        // The bypass lasts only for this block; its destructor turns the pass back on, which the
        // check after the block confirms.
        testing::PrefilterBypass bypass;
        EXPECT_TRUE(set.candidates("-- --").all());
    }
    EXPECT_TRUE(set.candidates("-- --").none());
}

TEST(PatternSet, SlotsWithoutPatternsAndSharedSlots) {
    const auto ps = compiled();
    // Slot 0 takes two patterns (a rule split into forms), slot 1 is kept out
    // of the set, slot 2 was given nothing.
    PatternSet::Builder b(3);
    // Slot 0 is a candidate when either foo or the digit pattern may match; always(1) keeps slot 1
    // a candidate whatever ps[1] finds; slot 2, with no pattern, is expected to be a candidate
    // too.
    b.add(0, ps[0]).add(0, ps[13]).add(1, ps[1]).always(1);
    const PatternSet set = b.build();
    ASSERT_TRUE(set.active());
    EXPECT_EQ(set.slots(), 3u);
    const Candidates none = set.candidates("-- --");
    EXPECT_FALSE(none.contains(0));
    EXPECT_TRUE(none.contains(1));
    EXPECT_TRUE(none.contains(2));
    EXPECT_TRUE(set.candidates("555-1234").contains(0));
    EXPECT_TRUE(set.candidates("a foo").contains(0));
    // Slot 3 of 3 throws out_of_range, and a slot count above kMaxSlots throws invalid_argument.
    EXPECT_THROW(b.add(3, ps[0]), std::out_of_range);
    EXPECT_THROW(PatternSet::Builder(Candidates::kMaxSlots + 1), std::invalid_argument);
}

TEST(PatternSet, ConcurrentPassesAgree) {
    const auto ps = compiled();
    const PatternSet set = set_of(ps);
    std::mt19937 rng(3);
    std::vector<std::string> texts;
    const char* pieces[] = {"foo ", "x.y ", "555-1234 ", "é", "a:1 ", "pass=x ", "ab ", "\n"};
    for (int i = 0; i < 200; ++i) {
        std::string t;
        for (int j = 0; j < 20; ++j) t += pieces[rng() % 8];
        texts.push_back(std::move(t));
    }
    std::vector<std::vector<bool>> expected;
    auto answer = [&](const std::string& t) {
        std::vector<bool> out;
        out.reserve(ps.size());
        const Candidates c = set.candidates(t);
        for (std::size_t i = 0; i < ps.size(); ++i) out.push_back(c.contains(i));
        return out;
    };
    expected.reserve(texts.size());
    // The reference answers come from this thread before any worker starts, so the workers only
    // read texts and expected.
    for (const auto& t : texts) expected.push_back(answer(t));
    std::vector<std::thread> threads;
    threads.reserve(4);
    // Uses int rather than bool because std::vector<bool> packs bits, so threads writing
    // neighbouring elements would race; with int each thread writes only its own element.
    std::vector<int> ok(4, 0);
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            bool same = true;
            for (std::size_t i = 0; i < texts.size(); ++i) same = same && answer(texts[i]) == expected[i];
            ok[k] = same;
        });
    for (auto& t : threads) t.join();
    for (int v : ok) EXPECT_TRUE(v);
}

}  // namespace
}  // namespace nimbrel::pattern
