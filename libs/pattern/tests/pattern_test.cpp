/*
 * Tests for the pattern layer: the Unicode class predicates, the `rewrite` step that turns a
 * source pattern into an engine form or refuses it, the match semantics of a compiled Pattern,
 * searches from an offset, and shared use of one compiled Pattern across threads. The equivalence
 * harness is also checked: it must flag a wrong form and pass a right one on generated texts. Most
 * matching cases go through `matches`, so a case is just a pattern, a text and the expected
 * matched substrings.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <optional>
#include <thread>
#include <vector>

#include "nimbrel/base/text.hpp"
#include "nimbrel/pattern/pattern.hpp"
#include "nimbrel/pattern/testing/equivalence.hpp"
#include "nimbrel/pattern/unicode_classes.hpp"

namespace nimbrel::pattern {
namespace {

// Compiles the pattern and collects the text of every match from find_all. A compile failure fails
// the test with the error text and returns an empty list.
std::vector<std::string> matches(std::string_view pattern, std::string_view text) {
    auto p = Pattern::compile(pattern);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().full_text());
    std::vector<std::string> out;
    if (!p) return out;
    for (auto s : p->find_all(text)) out.emplace_back(s.in(text));
    return out;
}

TEST(UnicodeClasses, WordWhiteSpaceAndDigitFollowTheUnicodeProperties) {
    // Word characters include titlecase letters, digits of other scripts, combining marks, the two
    // joiners, connector punctuation, letter numbers and ideographs.
    for (char32_t cp : {U'a', U'Z', U'_', U'é', U'ǅ', U'٣', U'\u0301', U'\u200D', U'\u200C', U'\u203F', U'Ⅻ', U'中'})
        EXPECT_TRUE(is_word_char(cp)) << static_cast<unsigned>(cp);
    // Apostrophes, hyphen, period, superscript and fraction digits, emoji and the line separator
    // are not word characters.
    for (char32_t cp : {U' ', U'\u00A0', U'’', U'\'', U'-', U'.', U'²', U'½', U'😀', U'\u2028'})
        EXPECT_FALSE(is_word_char(cp)) << static_cast<unsigned>(cp);
    for (char32_t cp : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u2028', U'\u2029', U'\u3000'})
        EXPECT_TRUE(is_white_space(cp)) << static_cast<unsigned>(cp);
    // Zero-width space, the Mongolian vowel separator and the byte-order mark are format
    // characters, not white space.
    for (char32_t cp : {U'\u200B', U'\u180E', U'\uFEFF', U'a'}) EXPECT_FALSE(is_white_space(cp));
    EXPECT_TRUE(is_decimal_digit(U'٣'));
    EXPECT_TRUE(is_decimal_digit(U'\uFF11'));
    // A superscript digit is a number but not a decimal digit, so \d must not match it.
    EXPECT_FALSE(is_decimal_digit(U'²'));
}

// Case-insensitive patterns fold the explicit classes too; the classes must
// already be closed under folding so that folding cannot change them.
TEST(UnicodeClasses, ClassesAreClosedUnderSimpleCaseFolding) {
    // Checks every code point, surrogates included, but only those whose default simple fold
    // differs from themselves. ASSERT stops at the first mismatch instead of flooding the log.
    for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
        UChar32 f = u_foldCase(cp, U_FOLD_CASE_DEFAULT);
        if (f == cp) continue;
        ASSERT_EQ(is_word_char(cp), is_word_char(f)) << cp;
        ASSERT_EQ(is_white_space(cp), is_white_space(f)) << cp;
        ASSERT_EQ(is_decimal_digit(cp), is_decimal_digit(f)) << cp;
    }
}

TEST(Rewrite, RefusesWhatItCannotCarryOver) {
    // Each refused pattern places an assertion or back-reference where the rewrite cannot carry it
    // over. The accepted ones below keep their assertions at the pattern's ends or at the end of
    // every alternative.
    for (const char* p : {"a\\bb", "a\\Bb", "(a)\\1", "a\\Z", "a(?<=b)c", "x(?!ab)", "\\bfoo|bar", "a(?=\\w)b",
                          "(?:a(?!\\w)|b)c", "(?:a\\b)+", "a\\b[x]"})
        EXPECT_FALSE(rewrite(p).has_value()) << p;
    // A malformed class fails at compile time, not in rewrite.
    EXPECT_FALSE(Pattern::compile("[a-").has_value());
    EXPECT_TRUE(rewrite("\\b(?:foo|bar)\\b").has_value());
    EXPECT_TRUE(rewrite("a(?=x)|b(?!\\d)").has_value());
    EXPECT_TRUE(rewrite("(?:a\\b|b(?=\\s))").has_value());
}

TEST(Rewrite, MarksNeighbourGroupsAndDropsCaptures) {
    // The two \b become neighbour groups, 1 in front and 2 behind. The user's capture (ab|cd)
    // becomes (?:ab|cd), so group_count counts only the neighbour groups. The flag stays at the
    // front.
    auto r = rewrite("(?i)\\b(ab|cd)\\b");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->lead_group, 1);
    EXPECT_EQ(r->trail_groups, std::vector<int>{2});
    EXPECT_EQ(r->group_count, 2);
    EXPECT_EQ(r->re2.substr(0, 4), "(?i)");
    EXPECT_NE(r->re2.find("(?:ab|cd)"), std::string::npos);
}

TEST(Rewrite, KnowsWhenEveryMatchEndsInANeighbour) {
    // True only when every alternative ends in a boundary or lookahead. "a(?=x)|b" fails on its
    // bare b. "ab\\\\b" is an escaped backslash followed by a literal b, so it has no boundary at
    // all.
    const std::pair<const char*, bool> cases[] = {
        {"\\bab\\b", true},
        {"(?i)\\b(?:ab|cd)\\b", true},
        {"x(?:a(?=\\s)|b(?!\\w))", true},
        {"x(?:a(?=\\s)|(?:b|c)\\b)", true},
        {"a(?=x)|b", false},
        {"(?:a\\b|b)", false},
        {"\\bab", false},
        {"ab\\\\b", false},
    };
    for (auto [p, expected] : cases) {
        auto r = rewrite(p);
        ASSERT_TRUE(r) << p << ": " << r.error().full_text();
        EXPECT_EQ(r->always_trailed, expected) << p;
    }
}

// One table row: a pattern, a text and the matched substrings expected, in order.
struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::string> expected;
};

TEST(Pattern, UnicodeSemantics) {
    const Case cases[] = {
        // Word boundaries see letters, marks and digits of every script.
        {"\\bkey\\b", "key", {"key"}},
        {"\\bkey\\b", "ékey", {}},
        {"\\bkey\\b", "ǅkey", {}},
        {"\\bkey\\b", "٣key", {}},
        {"\\bkey\\b", "_key", {}},
        {"\\bkey\\b", "keý", {}},
        {"\\bkey\\b", "key\u0301", {}},
        {"\\bkey\\b", "\u00A0key\u00A0", {"key"}},
        {"\\bkey\\b", "’key’", {"key"}},
        {"\\bkey\\b", "key key,key", {"key", "key", "key"}},
        {"\\bkey\\b", "keykey key", {"key"}},
        {"\\s+", "a\u00A0\u0085\u2028b", {"\u00A0\u0085\u2028"}},
        {"\\S+", "ab’c\u00A0d", {"ab’c", "d"}},
        {"\\d+", "x٣٤5", {"٣٤5"}},
        {"[\\s,]+", "a ,\u00A0b", {" ,\u00A0"}},
        {"[^\\s]+", "a\u2028b", {"a", "b"}},
        // Complemented classes inside a bracket.
        {"[\\W]+", "ab, c\u00A0é", {", ", "\u00A0"}},
        {"[\\S\\s]+", "a b", {"a b"}},
        {"[\\D]+", "a٣b", {"a", "b"}},
        // Simple case folding: long s and the Kelvin sign fold to ASCII.
        {"(?i)sk", "ſ\u212A SK sk", {"ſ\u212A", "SK", "sk"}},
        {"sk", "SK", {}},
        {"(?i)[a-z]+", "Kſ", {"Kſ"}},
        // Only LF ends a line in multi-line mode.
        {"(?m)^foo$", "foo\r\nfoo\nfoo\u2028foo", {"foo"}},
        {"(?m)^a", "a\na\ra", {"a", "a"}},
        {"a$", "a\n", {}},
        // Leftmost-first, not leftmost-longest; greedy with give-back.
        {"a|ab", "ab", {"a"}},
        {"\\b[a-z]+\\b", "abc1 def", {"def"}},
        // Successive matches never overlap.
        {"aa", "aaaaa", {"aa", "aa"}},
        // Lookarounds at the edges.
        {"(?<!\\w)\\(x\\)", "(x) a(x)", {"(x)"}},
        {"(?<=\\w)-", "-a-", {"-"}},
        {"(?<=\\W|\\A)-+", "-- a-", {"--"}},
        {"(?<!\\w)-+", "-- a-", {"--"}},
        {"x(?=\\d)", "xa x1 x٣", {"x", "x"}},
        {"x(?!\\w)", "xa x", {"x"}},
        {"x(?:a(?=\\s)|b(?!\\w))", "xa xb xbb", {"xa", "xb"}},
    };
    // Each case compares the whole match list, so a missing, extra or overlapping match fails. The
    // pattern and text are printed on failure.
    for (const auto& c : cases) EXPECT_EQ(matches(c.pattern, c.text), c.expected) << c.pattern << " on " << c.text;
}

// "é" is two bytes, so the matches are: an empty match at 0, then a step of one code point to byte
// 2 (not byte 1, mid-character), then "x" at [2,3), then the empty match at the end, 3.
TEST(Pattern, EmptyMatchesAdvanceOneCodePoint) {
    auto p = Pattern::compile("x*");
    ASSERT_TRUE(p);
    std::string t = "éx";
    auto all = p->find_all(t);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (Span{0, 0}));
    EXPECT_EQ(all[1], (Span{2, 3}));
    EXPECT_EQ(all[2], (Span{3, 3}));
}

// From offset 2 in "éfoo", the byte before is inside é, a word character, so there is no boundary.
// From 1 in " foo", the space gives [1,4). Offset 4 of "foo" is the end.
TEST(Pattern, SearchFromAnOffsetStillSeesTheCharacterBefore) {
    auto p = Pattern::compile("\\bfoo\\b");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->find("éfoo", 2).has_value());
    auto m = p->find(" foo", 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Span{1, 4}));
    EXPECT_FALSE(p->find("foo", 4).has_value());
}

TEST(Pattern, FirstSearchesSteppingBackToTheStartAgreeAcrossThreads) {
    // The form for a search that steps back to offset 0 is made at the first
    // such search; threads meeting there at once all get it, made once.
    for (int round = 0; round < 20; ++round) {
        auto p = Pattern::compile("\\b\\d{3}\\b");
        ASSERT_TRUE(p);
        std::vector<std::optional<Span>> got(4);
        {
            std::vector<std::jthread> threads;
            threads.reserve(got.size());
            // Each thread writes only its own element. The jthreads join as the block closes, so
            // `got` is complete before it is read.
            for (auto& g : got) threads.emplace_back([&] { g = p->find(" 123 x", 1); });
        }
        for (const auto& g : got) EXPECT_EQ(g, (Span{1, 4}));
        // The text start is no neighbour for a search from further on.
        EXPECT_FALSE(p->find("123 x", 1).has_value());
        EXPECT_EQ(p->find("x 123", 1), (Span{2, 5}));
    }
}

TEST(Pattern, ConcurrentSearchesAgree) {
    auto p = Pattern::compile("(?i)\\b(?:secret|token)\\s*[:=]\\s*\\S*\\w\\b");
    ASSERT_TRUE(p);
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "x secret = v" + std::to_string(i) + ". token:" + "é ";
    auto expected = p->find_all(text);
    // Each repetition yields two matches. "secret = v<i>" ends by giving back the '.' so that \w\b
    // holds, and "token:é" ends on é, a word character, before the space. So 2000 × 2 = 4000.
    ASSERT_EQ(expected.size(), 4000u);
    std::vector<std::thread> threads;
    // Not vector<bool>: its elements share words, so the threads' writes would race.
    std::vector<int> ok(4, 0);
    threads.reserve(4);
    // Each thread compares a full scan with the single-threaded result and stores only its own
    // int.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { ok[t] = p->find_all(text) == expected; });
    for (auto& th : threads) th.join();
    for (int b : ok) EXPECT_TRUE(b);
}

// The harness must catch a rewrite that is wrong, and pass a right one.
TEST(EquivalenceHarness, CatchesANaiveTrailingBoundaryAndPassesTheEngineForm) {
    // The fragments are the snippets the generated texts are built around; 3000 texts are checked.
    testing::GeneratorOptions o;
    o.count = 3000;
    o.fragments = {"ab=x.", "ab=x!", "ab=.!", "ab=é."};
    // With one string, the harness derives the engine form itself and must report mismatches. With
    // a second string, that string is the form checked against the source. It must agree on every
    // text and match in over 100 of them, so the pass is not vacuous.
    auto naive = testing::check_equivalence(PatternSpec{"\\bab=\\S+\\b"}, o);
    ASSERT_TRUE(naive) << naive.error().full_text();
    EXPECT_FALSE(naive->mismatches.empty());
    auto good = testing::check_equivalence(PatternSpec{"\\bab=\\S+\\b", "\\bab=\\S*\\w\\b"}, o);
    ASSERT_TRUE(good) << good.error().full_text();
    EXPECT_GT(good->texts_with_matches, 100u);
    for (auto& m : good->mismatches) ADD_FAILURE() << m.describe();
}

TEST(EquivalenceHarness, GeneralPatternsAgree) {
    const char* patterns[] = {
        "(?i)\\bfoo\\s+bar\\b", "\\b\\d{3}\\b", "(?i)\\b(?:ab|abc)d?\\b", "(?m)^\\w+$", "(?<!\\w)[+-]?\\d+",
    };
    testing::GeneratorOptions o;
    o.count = 3000;
    o.fragments = {"123", "4567", "abcd", "-12", "foo bar"};
    // Each pattern must agree with the reference and match in more than 50 texts, so agreement is
    // not just both sides finding nothing.
    for (const char* p : patterns) {
        auto r = testing::check_equivalence(PatternSpec{p}, o);
        ASSERT_TRUE(r) << r.error().full_text();
        EXPECT_GT(r->texts_with_matches, 50u) << p;
        for (auto& m : r->mismatches) ADD_FAILURE() << p << ": " << m.describe();
    }
}

}  // namespace
}  // namespace nimbrel::pattern
