// Proves every identifier pattern's engine form (or merged split forms)
// against the pattern as written, run by a backtracking engine with true
// Unicode semantics, over generated texts full of tricky neighbours.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "nimbrel/pattern/testing/equivalence.hpp"
#include "nimbrel/pattern/testing/prefilter.hpp"
#include "nimbrel/pii/patterns.hpp"
#include "nimbrel/pii/pii_detector.hpp"

namespace nimbrel::pii {
namespace {

namespace pt = pattern::testing;

// A two-line sample; the MRZ fragments join its lines with \n or \r\n, surround them with line
// breaks, alter the first line or give the second alone, so both matching and near-missing texts
// are produced.
const std::string kMrz1 = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<";
const std::string kMrz2 = "L898902C36UTO7408122F1204159ZE184226B<<<<<10";

// Typical matches and near-misses per pattern, glued together by the
// generator with accented letters, marks, other digits and white space.
const std::map<std::string_view, std::vector<std::string>>& fragments() {
    // Keys must equal each table entry's name: the first test fails on a missing key and at()
    // throws in the later ones. Each list mixes matches with near misses such as one digit short,
    // the wrong case or a lone separator.
    static const std::map<std::string_view, std::vector<std::string>> f = {
        {"email address", {"john.doe@example.com", "a@b.c", "x%y@z-q.io", "@", ".com", "K@ſ.kk"}},
        {"phone number",
         {"(555) 123-4567", "+1 555 123 4567", "555.123.4567", "+44-20-7946-0958", "1(555)123-4567", "x(555) 123-4567",
          "a+1 555-123-4567", "123 4567", "+", "(", ")"}},
        {"PAN", {"ABCDE1234F", "ABCDE12345", "abcde1234f"}},
        {"Aadhaar number", {"9999 4105 7058", "2345 6789 0123 4567", "234567890123", "1234 5678", " 1234"}},
        {"social security number", {"123-45-6789", "12-345-6789"}},
        {"payment card",
         {"4111 1111 1111 1111", "4111-1111-1111-1111", "4111111111111", "5555555555554444", "3782 822463 10005",
          "6011 0000 0000 0000", "6500000000000000", " 1234"}},
        {"IBAN", {"GB82WEST12345698765432", "DE89370400440532013000", "GB82 WEST", "12345"}},
        {"ABA routing number", {"021000021", "123456789", "9000000000", "0"}},
        {"internal host name",
         {"https://wiki.internal.com", "http://-x.corp.io", "a-b.company.net", "-x.corp.com", "corp.co", "x.internal.",
          "INTERNAL.IO", "a.corp.com-x.corp.com", "-", "."}},
        {"passport IN", {"A1234567", "A12 34567", "A0234560"}},
        {"passport US letter", {"A12345678", "A1234567"}},
        {"passport US digits", {"123456789", "12345678"}},
        {"passport GB", {"AB1234567", "AB123456"}},
        {"passport KR letter", {"M123A4567", "d123z4567"}},
        {"passport KR digits", {"m12345678", "S1234567"}},
        {"passport CA", {"ab123456", "AB1234567"}},
        {"passport AU", {"a1234567", "A12345678"}},
        {"MRZ",
         {kMrz1 + "\n" + kMrz2, kMrz1 + "\r\n" + kMrz2, "\n" + kMrz1 + "\n" + kMrz2 + "\n",
          "PXUTOA<<B" + std::string(30, '<') + "\n" + kMrz2, kMrz1 + "\n" + kMrz2 + "\r", kMrz2, "\n", "\r\n"}},
        {"GSTIN", {"27AAPFU0939F1ZV", "27AAPFU0939F1Z", "29AAGCB7383J1Z4"}},
        {"date of birth, month word", {"5 MAR 1990", "12  jan  2000", "1 ab 1990"}},
        {"date of birth, numeric", {"12/05/1990", "1-2-1990", "123/4/5678"}},
        {"date of birth, year first", {"1990-03-05", "1990-3-05"}},
        {"EIN", {"12-3456789", "12-345678"}},
        {"driver licence, letters", {"D1234567", "AB123456789012", "ABC12345"}},
        {"driver licence, digits", {"1234567", "123456789", "1234567890"}},
        {"MBI with hyphens", {"1EG4-TE5-MK73", "1EG4-TE5-MK7"}},
        {"MBI without hyphens", {"1EG4TE5MK73", "1EG4TE5MK7"}},
        {"street address",
         {"1600 Pennsylvania Avenue", "10 Downing St.", "10 Downing St.London", "12B Main Street", "5 a b c d e Rd",
          "7 Elm Ln.", "9 x. y Way"}},
    };
    return f;
}

// 28 is also kPatternCount in the detector, which aborts at construction on any other table size,
// so the two must change together.
TEST(PiiPatterns, TableHoldsTwentyEightPatternsWithFragments) {
    ASSERT_EQ(pii_pattern_table().size(), 28u);
    for (const PiiPatternEntry& e : pii_pattern_table()) {
        EXPECT_TRUE(fragments().contains(e.name)) << e.name;
    }
}

// For each pattern, the reference matcher compiled from the written source and the engine's
// compiled form must return identical span lists on every text.
TEST(PiiPatterns, EveryPatternMatchesItsReferenceSemantics) {
    for (const PiiPatternEntry& e : pii_pattern_table()) {
        SCOPED_TRACE(std::string(e.name));
        auto reference = pt::ReferenceMatcher::compile(e.source);
        ASSERT_TRUE(reference) << reference.error().full_text();
        const PiiPattern engine = PiiPattern::compile_or_die(e);

        pt::GeneratorOptions options;
        // The seed depends on the source length so each pattern gets a different but reproducible
        // set of texts.
        options.seed = 0x5eed + e.source.size();
        options.count = 4000;
        options.fragments = fragments().at(e.name);
        std::vector<std::string> texts = pt::generate_texts(e.source, options);
        // The fragments alone and side by side.
        for (const std::string& a : options.fragments) {
            texts.push_back(a);
            for (const std::string& b : options.fragments) texts.push_back(a + b);
        }

        std::size_t with_matches = 0, mismatches = 0;
        for (const std::string& text : texts) {
            const auto reference_matches = reference->find_all(text);
            ASSERT_TRUE(reference_matches) << reference_matches.error().full_text();
            const std::vector<pattern::Span>& expected = *reference_matches;
            const auto actual = engine.find_all(text);
            // Counts texts where the reference found a match; more than one in twenty must, or
            // agreement could come from texts that match nothing.
            with_matches += expected.empty() ? 0 : 1;
            if (expected == actual) continue;
            // Only the first three mismatches are printed, keeping the output readable; every one
            // is still counted for the check below.
            if (++mismatches <= 3) {
                ADD_FAILURE() << "text " << pt::escape_for_display(text) << ": expected " << expected.size()
                              << " matches, got " << actual.size() << (expected.empty() ? "" : ", first expected ")
                              << (expected.empty() ? "" : pt::escape_for_display(expected[0].in(text)))
                              << (actual.empty() ? "" : ", first actual ")
                              << (actual.empty() ? "" : pt::escape_for_display(actual[0].in(text)));
            }
        }
        EXPECT_EQ(mismatches, 0u);
        // The generated texts must exercise the pattern, not just miss it.
        EXPECT_GT(with_matches, texts.size() / 20) << "too few texts with matches";
    }
}

// The split forms are there for a reason: taken as written, these three
// patterns would not match what they mean.
TEST(PiiPatterns, SplitFormsAreNeeded) {
    // Only entries with split forms are checked: the bare source, run through check_equivalence
    // with seed 7, must produce at least one mismatch.
    for (const PiiPatternEntry& e : pii_pattern_table()) {
        if (e.forms.empty()) continue;
        SCOPED_TRACE(std::string(e.name));
        pt::GeneratorOptions options;
        options.seed = 7;
        options.count = 4000;
        options.fragments = fragments().at(e.name);
        auto naive = pt::check_equivalence(pattern::PatternSpec{e.source}, options);
        ASSERT_TRUE(naive) << naive.error().full_text();
        EXPECT_FALSE(naive->mismatches.empty());
    }
}

// Findings with the prefilter are those without it, over every pattern's
// generated texts with the context keywords mixed in.
TEST(PiiPrefilter, SameFindingsOnGeneratedTexts) {
    // Each generated text is scanned twice, normally and with the prefilter bypassed, and the
    // finding lists must be equal, so the prefilter and the keyword shortcuts in scan neither drop
    // nor add a finding.
    const PiiDetector d;
    std::size_t total = 0, with_findings = 0;
    for (const PiiPatternEntry& e : pii_pattern_table()) {
        SCOPED_TRACE(std::string(e.name));
        pt::GeneratorOptions options;
        options.seed = 0xf11e + e.source.size();
        options.count = 500;
        options.fragments = fragments().at(e.name);
        // The keyword fragments let the rules that report only beside a keyword fire, so the
        // shortcut that skips them on keyword-free text is compared on texts where they do report.
        for (const char* k : {"passport ", "dob ", "ein ", "driver ", "medicare ", "\n"})
            options.fragments.push_back(k);
        for (const std::string& text : pt::generate_texts(e.source, options)) {
            const auto filtered = d.scan(text);
            std::vector<common::Finding> full;
            {
                // The bypass lasts only for this block, so the first scan above ran with the
                // prefilter on.
                pt::PrefilterBypass bypass;
                full = d.scan(text);
            }
            ASSERT_TRUE(filtered == full) << pt::escape_for_display(text);
            ++total;
            with_findings += full.empty() ? 0 : 1;
        }
    }
    // More than a tenth of all texts must yield findings, so the equality is tested on non-empty
    // results too.
    EXPECT_GT(with_findings, total / 10);
}

}  // namespace
}  // namespace nimbrel::pii
