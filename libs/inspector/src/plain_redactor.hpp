#pragma once
// Sequential snippet replacement with a one-pass fast path.
//
// The defined result is sequential: for each replacement in order, every
// occurrence of its snippet in the current text is replaced, left to right,
// without overlap. Done literally that costs one pass over the text per
// finding, which is quadratic for a large body with many findings. When no
// replacement text can create or hold an occurrence of any snippet, every
// occurrence that a later pass sees was already in the original text and
// untouched by earlier passes, so one multi-pattern pass over the original
// text (Aho-Corasick) plus an interval set reproduces the sequential result
// byte for byte. Otherwise the literal sequential passes run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/inspector/redaction.hpp"

namespace nimbrel::inspector::detail {

// Aho-Corasick automaton over the distinct non-empty snippets. Snippets of
// more than kMaxTrieBytes in all (a detector can match a long run) build no
// automaton: find_all and any_in then report false and callers take the
// snippet-by-snippet path.
class SnippetMatcher {
public:
    static constexpr std::size_t kMaxTrieBytes = 256 * 1024;

    explicit SnippetMatcher(std::span<const Replacement> replacements);

    bool usable() const { return usable_; }

    std::size_t pattern_count() const { return lengths_.size(); }
    // Pattern id of a replacement; -1 for an empty snippet.
    int pattern_of(std::size_t replacement) const { return pattern_of_[replacement]; }
    std::size_t length_of(int pattern) const { return lengths_[static_cast<std::size_t>(pattern)]; }
    // The first replacement with the pattern's snippet. Pattern ids rise with it.
    std::size_t first_replacement(int pattern) const { return first_replacement_[static_cast<std::size_t>(pattern)]; }

    struct Occurrence {
        int pattern;
        std::size_t begin;
        auto operator<=>(const Occurrence&) const = default;
    };
    // Every occurrence (overlapping ones included) of every pattern, sorted
    // by pattern, then position. False when there are more than `cap` in
    // all; `out` is then unspecified.
    bool find_all(std::string_view text, std::vector<Occurrence>& out, std::size_t cap) const;
    // The positions of one pattern within a result of find_all.
    static std::span<const Occurrence> of_pattern(const std::vector<Occurrence>& all, int pattern);
    // Whether any pattern occurs in `text` (true when the matcher is not usable).
    bool any_in(std::string_view text) const;

private:
    struct Node {
        std::vector<std::pair<unsigned char, std::int32_t>> next;  // sorted by byte
        std::int32_t fail = 0;
        std::int32_t output = -1;       // pattern ending exactly here
        std::int32_t output_link = -1;  // nearest node on the fail chain with an output
    };
    std::int32_t child(std::int32_t node, unsigned char c) const;
    std::int32_t step(std::int32_t state, unsigned char c) const;
    void flatten();
    void build_dense();

    // A full transition table (failure links folded in) over the classes of
    // bytes that occur in snippets, while states x classes stays within this.
    // Digit-heavy text keeps the automaton away from its root, where the
    // sparse form would search edges and follow failure links at every byte.
    // Past a million entries (4 MiB, the snippets of many long findings in
    // prose) building the table costs more than it saves: the automaton
    // then stays near its root, where the sparse form is quick.
    static constexpr std::size_t kMaxDenseEntries = std::size_t{1} << 20;

    std::vector<Node> nodes_;  // while building
    // The finished automaton: edges of node n at [edge_begin_[n], edge_begin_[n + 1]),
    // sorted by byte, and a full table for the root, where most bytes land.
    std::vector<std::uint32_t> edge_begin_;
    std::vector<unsigned char> edge_byte_;
    std::vector<std::int32_t> edge_target_;
    std::vector<std::int32_t> fail_, output_, output_link_;
    std::vector<std::uint8_t> emits_;  // 1 where some occurrence ends
    std::int32_t root_[256] = {};
    std::unique_ptr<std::int32_t[]> dense_;  // state * classes_ + class
    std::size_t classes_ = 0;                // 0: no dense table
    std::array<std::uint8_t, 256> class_of_{};
    std::vector<std::size_t> lengths_;
    std::vector<std::size_t> first_replacement_;
    std::vector<int> pattern_of_;
    bool usable_ = true;
};

class PlainRedactor {
public:
    explicit PlainRedactor(std::span<const Replacement> replacements);

    std::string apply(std::string_view text) const;
    bool uses_fast_path() const { return fast_; }
    const SnippetMatcher& matcher() const { return matcher_; }

private:
    std::string apply_fast(std::string_view text, bool& ok) const;

    std::span<const Replacement> replacements_;
    SnippetMatcher matcher_;
    bool fast_ = false;
};

// The literal definition: one pass per replacement.
std::string redact_sequential(std::string_view text, std::span<const Replacement> replacements);

}  // namespace nimbrel::inspector::detail
