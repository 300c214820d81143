#include "nimbrel/pii/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::pii {
namespace {

constexpr std::string_view kPassport[] = {"passport"};
const std::string kMatch = "A1234567";

// Text made of `before`, the match, `after`; returns the match's offsets.
struct Text {
    std::string text;
    std::size_t start, end;
};
Text around(const std::string& before, const std::string& after) {
    return {before + kMatch + after, before.size(), before.size() + kMatch.size()};
}

TEST(Context, KeywordDistanceEdges) {
    struct Row {
        const char* name;
        std::string before, after;
        bool expected;
    };
    // Padding mixes one- and two-byte characters; the margin is counted in bytes.
    const std::string pad32 = std::string(16, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 32 bytes
    const std::vector<Row> rows = {
        {"keyword first byte 40 before", "passport" + pad32, "", true},
        {"keyword first byte 41 before", "passport" + pad32 + "x", "", false},
        {"keyword last byte 40 after", "", pad32 + "passport", true},
        {"keyword last byte 41 after", "", pad32 + "xpassport", false},
        {"keyword inside the match's neighbour", "passport", "", true},
        {"keyword upper case", "PASSPORT ", "", true},
        {"keyword upper case with non-ascii", "PASSPORT \u00c9: ", "", true},
        {"keyword inside a word", "", " mypassports", true},
        {"no keyword", "travel ", " docs", false},
        {"empty surroundings", "", "", false},
    };
    for (const Row& r : rows) {
        const Text t = around(r.before, r.after);
        EXPECT_EQ(has_context(t.text, t.start, t.end, kPassport), r.expected) << r.name;
    }
}

TEST(Context, KeywordInsideTheMatchCounts) {
    constexpr std::string_view kKeys[] = {"mbi"};
    const std::string text = "xx MBI123 yy";
    EXPECT_TRUE(has_context(text, 3, 9, kKeys));
}

TEST(Context, WindowWidensToWholeCharacters) {
    // 'é' occupies bytes 0-1 and 'ü' bytes 51-52; the match is bytes 41-49.
    const std::string text =
        "\u00e9" + std::string(38, 'a') + "X" + "123456789" + "b" + "\u00fc" + std::string(10, 'c');
    const std::size_t start = 41, end = 50;
    ASSERT_EQ(text.substr(start, end - start), "123456789");
    // start - 40 = 1 falls inside 'é': the window starts at 0.
    EXPECT_EQ(context_window(text, start, end).first, 0u);
    // end + 40 = 90 lies past the text: clipped.
    EXPECT_EQ(context_window(text, start, end).second, text.size());

    // end + 40 falls on the second byte of a two-byte character: the window
    // ends after it.
    const std::string right = std::string(10, 'a') + std::string(39, 'b') + "\u00fc" + "tail";
    EXPECT_EQ(context_window(right, 0, 10), (std::pair<std::size_t, std::size_t>{0, 51}));
    // A three-byte character straddling the left edge by two bytes.
    const std::string left = "\u20ac" + std::string(39, 'a') + "MATCH";
    EXPECT_EQ(context_window(left, 42, 47).first, 0u);
    EXPECT_EQ(context_window(left, 43, 47).first, 3u);
}

TEST(Context, StraddlingCharacterIsLowerCasedWhole) {
    // The window's left edge cuts 'Ä'; widened, the window is well-formed and
    // the keyword right after it is found.
    constexpr std::string_view kKeys[] = {"\u00e4passport"};
    const std::string text = "\u00c4passport" + std::string(31, 'x') + "A1234567";
    const std::size_t start = text.size() - 8;
    ASSERT_EQ(start - 40, 1u);
    EXPECT_TRUE(has_context(text, start, text.size(), kKeys));
}

TEST(Context, FullUnicodeLowerCasing) {
    // Full lower-casing of U+0130 gives "i" and a combining dot, so the plain
    // keyword does not match; the Kelvin sign lowers to ASCII "k".
    constexpr std::string_view kKeys[] = {"dob", "kin"};
    EXPECT_TRUE(has_context("\u212aIN 12", 4, 6, kKeys));
    EXPECT_TRUE(has_context("D\u00d6B DOB 12", 9, 11, kKeys));
    constexpr std::string_view kHic[] = {"hic"};
    EXPECT_FALSE(has_context("H\u0130C 12", 5, 7, kHic));
}

// may_have_context may only say "no" where has_context says "no" for every
// span: checked span by span on short texts around the fold's edges.
TEST(Context, TextWithoutKeywordsHasNoContextAnywhere) {
    constexpr std::string_view kKeys[] = {"dob", "born:", "d.o.b"};
    struct Row {
        const char* name;
        std::string text;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"digits only", "12/05/1990 123-45-6789", false},
        {"keyword at the start", "dob 12/05/1990", true},
        {"keyword at the end", "12/05/1990 dob", true},
        {"keyword is the whole text", "dob", true},
        {"keyword upper case", "12/05/1990 DoB", true},
        {"keyword inside a word", "xdobx 1", true},
        {"keyword cut at the end", "12/05/1990 do", false},
        {"punctuation in the keyword", "BORN: 1", true},
        {"near miss of the punctuation", "born; 1 d.o,b", false},
        {"letters only near the keyword", "dbo bod odb", false},
        {"Kelvin sign, which lowers to ASCII", "\u212a 1", true},
        {"any non-ASCII byte", "12 \u00e9 12", true},
        {"stray continuation byte", "12 \x80 12", true},
        {"empty", "", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(may_have_context(r.text, kKeys), r.expected) << r.name;
        if (r.expected) continue;
        for (std::size_t b = 0; b <= r.text.size(); ++b)
            for (std::size_t e = b; e <= r.text.size(); ++e)
                ASSERT_FALSE(has_context(r.text, b, e, kKeys)) << r.name << " " << b << "-" << e;
    }
    // Several lists in one pass: each list's bit on its own, a keyword that
    // begins in a block of digits and ends in the next, and a non-ASCII byte
    // after some lists were found.
    constexpr std::string_view kMedicare[] = {"medicare", "mbi"};
    constexpr std::string_view kDriver[] = {"dl#", "license"};
    const std::span<const std::string_view> lists[] = {kKeys, kMedicare, kDriver};
    const std::string digits(60, '7');
    EXPECT_EQ(lists_with_possible_context(digits + digits, lists), 0u);
    EXPECT_EQ(lists_with_possible_context(digits + "Medi" + digits.substr(0, 0) + "care" + digits, lists), 2u);
    EXPECT_EQ(lists_with_possible_context(std::string(62, '1') + "dl#" + digits, lists), 4u);
    EXPECT_EQ(lists_with_possible_context(std::string(62, '1') + "dl" + digits, lists), 0u);
    EXPECT_EQ(lists_with_possible_context("MBI d.o.b " + digits, lists), 3u);
    EXPECT_EQ(lists_with_possible_context("mbi " + digits + "\u00e9", lists), 7u);
    EXPECT_EQ(lists_with_possible_context("", lists), 0u);
    constexpr std::string_view kEmpty[] = {""};
    EXPECT_TRUE(may_have_context("123", kEmpty));
    constexpr std::string_view kNonAscii[] = {"n\u00e9"};
    EXPECT_TRUE(may_have_context("123", kNonAscii));
}

}  // namespace
}  // namespace nimbrel::pii
