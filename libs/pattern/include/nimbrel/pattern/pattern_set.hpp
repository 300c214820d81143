#pragma once
// A one-pass prefilter for a detector's patterns.
//
// A detector that runs each of its patterns as a full scan of the text pays
// for every pattern even on a clean text. A PatternSet runs all of them as
// one RE2::Set (unanchored, UTF-8, the options of each Pattern's own RE2),
// in one pass, and says which patterns can match somewhere in the text; the
// detector then scans with only those.
//
// The answer is a superset: a pattern it leaves out has no match in the text
// from any offset. Pattern::find only ever searches its RE2 form (or, after
// a step back to the text start, the form whose leading neighbour cannot be
// the start, which matches less) over a suffix of the text with the whole
// text as context, so each match it can report is a match of the RE2 form
// somewhere in the whole text. The set holds each pattern's prefilter form
// (Rewritten::prefilter), which matches wherever the RE2 form does: its
// Unicode classes are widened, which makes the set compile in about a
// millisecond instead of doubling the detectors' start-up. When the set
// cannot answer (it did not compile, or its DFA ran out of memory on this
// text) every pattern is a candidate, so nothing is ever missed.
//
// Immutable once built, cheap to copy; candidates() may run on many threads
// at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "nimbrel/pattern/pattern.hpp"

namespace nimbrel::pattern {

// Which slots of a PatternSet may match a text.
class Candidates {
public:
    static constexpr std::size_t kMaxSlots = 256;

    // Every slot (also those past the set's size).
    static Candidates every() {
        Candidates c;
        c.all_ = true;
        return c;
    }

    bool contains(std::size_t slot) const {
        return all_ || slot >= kMaxSlots || ((bits_[slot / 64] >> (slot % 64)) & 1u) != 0;
    }
    // The pass could not rule anything out.
    bool all() const { return all_; }
    bool none() const;

private:
    friend class PatternSet;
    void set(std::size_t slot) { bits_[slot / 64] |= std::uint64_t{1} << (slot % 64); }

    std::array<std::uint64_t, kMaxSlots / 64> bits_{};
    bool all_ = false;
};

class PatternSet {
public:
    struct Options {
        // RE2 budget for the set's program and its DFA cache together (the
        // cache is emptied and refilled when full). Measured: 8 MiB keeps the
        // identifier set's cache warm on random alphanumeric text, 2 MiB
        // does not; twice that for a margin.
        std::int64_t max_mem = 16 << 20;
        // Texts longer than this skip the pass (every slot): on long texts
        // the pass saves little and its DFA may thrash. 0: no limit.
        std::size_t max_text = 0;
    };

    class Builder {
    public:
        // Slots 0 .. slots-1 (at most Candidates::kMaxSlots).
        explicit Builder(std::size_t slots);
        // The slot may match wherever `p` can. A slot may take several
        // patterns, for a rule whose matches are the union of theirs.
        Builder& add(std::size_t slot, const Pattern& p);
        // The slot is always a candidate; what was added to it stays out of
        // the set. Also what a slot that was given no pattern is.
        Builder& always(std::size_t slot);
        // Never fails: a set that does not compile (too little memory, say)
        // answers "every slot" and reports !active().
        PatternSet build(const Options& options) const;
        PatternSet build() const { return build(Options{}); }

    private:
        std::size_t slots_;
        std::vector<std::vector<std::string>> forms_;
        std::vector<bool> always_;
    };

    // A set that answers "every slot".
    PatternSet() = default;

    // Slot i for patterns[i]: the prefilter of a detector whose rules are
    // one pattern each.
    static PatternSet of(std::span<const Pattern> patterns, const Options& options);
    static PatternSet of(std::span<const Pattern> patterns);

    // One pass over `text`.
    Candidates candidates(std::string_view text) const;

    std::size_t slots() const;
    // The set compiled; otherwise it always answers "every slot".
    bool active() const;

private:
    struct Compiled;
    explicit PatternSet(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
    std::shared_ptr<const Compiled> c_;
};

// Whether the test switch of nimbrel::pattern::testing turned prefilters off.
// A detector's own shortcuts that rule patterns out for a text follow it too,
// so the tests that compare findings with and without prefilters cover them.
bool prefilter_bypassed();

}  // namespace nimbrel::pattern
