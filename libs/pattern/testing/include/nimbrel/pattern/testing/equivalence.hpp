#pragma once
// Test support: proves that a table pattern's RE2 form matches exactly what
// the pattern as written means. The reference is PCRE2 (UTF, UCP), a
// backtracking engine with real lookarounds, running the pattern with \b as
// lookarounds over the same word class and \w \s \d as the same explicit
// classes. Texts come from a seeded generator rich in accented letters,
// combining marks, non-ASCII digits, NBSP, NEL, U+2028, typographic
// apostrophes, CR/LF and pieces of the pattern's own literals.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/pattern/pattern.hpp"

namespace nimbrel::pattern::testing {

// The pattern with true Unicode semantics, compiled by PCRE2.
class ReferenceMatcher {
public:
    static Result<ReferenceMatcher> compile(std::string_view perl_pattern);
    // Successive non-overlapping matches, as Pattern::find_all defines them,
    // but with lookbehinds that see the whole text.
    Result<std::vector<Span>> find_all(std::string_view text) const;
    const std::string& translated() const { return translated_; }

private:
    struct Code;
    std::shared_ptr<Code> code_;
    std::string translated_;
};

struct GeneratorOptions {
    std::uint64_t seed = 1;
    std::size_t count = 5000;
    // Typical matches and near-matches; the literal words of the pattern
    // are added by the generator itself.
    std::vector<std::string> fragments;
    std::size_t max_pieces = 10;
};

std::vector<std::string> generate_texts(std::string_view pattern_source, const GeneratorOptions& options);

struct Mismatch {
    std::string text;
    std::vector<Span> expected;
    std::vector<Span> actual;
    std::string describe() const;
};

struct EquivalenceReport {
    std::size_t texts = 0;
    std::size_t texts_with_matches = 0;
    std::vector<Mismatch> mismatches;  // the first few only
};

// Compiles the pattern's source text with the reference engine and the
// pattern itself through Pattern, runs both over generated texts (plus `extra_texts`) and reports differences.
Result<EquivalenceReport> check_equivalence(const PatternSpec& spec, const GeneratorOptions& options,
                                            const std::vector<std::string>& extra_texts = {});

// A readable form of a text: non-ASCII and control characters as \u{..}.
std::string escape_for_display(std::string_view text);

}  // namespace nimbrel::pattern::testing
