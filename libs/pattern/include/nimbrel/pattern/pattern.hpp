#pragma once
// The shared pattern layer of the detectors.
//
// Detector patterns are written in Perl-style syntax with Unicode meanings:
// \w \s \d (and \W \S \D) are the Unicode classes of unicode_classes.hpp,
// \b is a Unicode word boundary, a leading (?i) folds case by Unicode simple
// case folding, (?m) makes ^ and $ line anchors where only LF ends a line,
// and matching is leftmost-first. Without (?m), $ means the end of the text.
// Positions are UTF-8 byte offsets on code-point boundaries.
//
// RE2 runs them (linear time, safe for concurrent searches). Because RE2 has
// no lookaround and only ASCII \b, each pattern is rewritten mechanically:
//   - Unicode classes become explicit code-point ranges;
//   - captures become non-capturing groups (a match is always reported whole);
//   - a \b at the very start becomes a consumed neighbour "(\A|[^\w])", and a
//     \b that ends the pattern (or ends an alternative of a final group) a
//     consumed "([^\w]|\z)"; the reported span excludes
//     the neighbour and the next search resumes at the span's end, that is
//     one code point before the end of what RE2 consumed (a search from an
//     offset steps back one code point so the neighbour can be seen);
//   - a lookbehind (?<=C) / (?<!C) at the very start and lookaheads (?=C) /
//     (?!C) that end the pattern (also at the end of each alternative of a
//     final group), where C is one character class, \A or \z, are turned
//     into consumed neighbours the same way.
// A \b is only a plain "previous character is not a word character" when the
// pattern's first character is a word character (likewise at the end). Where
// that does not hold, a table gives an engine form beside the original text:
// an equivalent pattern that does satisfy it, e.g. "\S*\w\b" for "\S+\b".
// The equivalence harness (nimbrel::pattern::testing) proves each pair.
// Anything else the rewrite cannot carry over faithfully (a \b or lookaround
// elsewhere, a leading boundary beside a bare top-level alternative, \B, \Z,
// backreferences) is refused by rewrite() with an error, never approximated.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace re2 {
class RE2;
}

namespace nimbrel::pattern {

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;

    std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
    bool operator==(const Span&) const = default;
};

// One table entry: the pattern as the detector's rule states it and, when
// the rewrite cannot take it as written, an equivalent form that it can.
struct PatternSpec {
    std::string_view source;
    std::string_view engine_form = {};

    std::string_view effective() const { return engine_form.empty() ? source : engine_form; }
};

// The RE2 form of a pattern and where its consumed neighbours are.
struct Rewritten {
    std::string re2;
    // The same with the leading neighbour unable to be the text start, for
    // searches that step back to offset 0 to see the character before.
    std::string re2_after_start;
    // Capture group (1-based) of the leading neighbour, 0 when none.
    int lead_group = 0;
    // Capture groups of the trailing neighbours, in pattern order.
    std::vector<int> trail_groups;
    // Every way through the pattern ends in a trailing neighbour, so a match
    // that stops short of the text end consumed exactly one code point past
    // its span: the span is known without asking RE2 for the groups.
    bool always_trailed = false;
    int group_count = 0;
    // A looser form for prefilters (PatternSet): each Unicode class widened
    // to its ASCII members plus every non-ASCII code point (narrowed to its
    // ASCII members inside a complemented class), so it matches wherever
    // `re2` does, and compiles many times faster.
    std::string prefilter;
};

// Fails on syntax the rewrite cannot carry over faithfully (a \b or a
// lookbehind that is not at the start, \B, \Z, backreferences).
Result<Rewritten> rewrite(std::string_view perl_pattern);

// A compiled pattern. Immutable and cheap to copy (the compiled form is
// shared); find and for_each may run on many threads at once.
class Pattern {
public:
    static Result<Pattern> compile(const PatternSpec& spec);
    static Result<Pattern> compile(std::string_view perl_pattern) { return compile(PatternSpec{perl_pattern}); }
    // For the detectors' constant tables, whose patterns always compile (a
    // test per table proves it): throws std::logic_error otherwise.
    static Pattern compile_constant(const PatternSpec& spec);

    // The leftmost-first match starting at or after byte `from`. Word
    // boundaries and lookarounds see the text before `from`.
    std::optional<Span> find(std::string_view text, std::size_t from = 0) const;

    // Every match, left to right, without overlap: each search resumes at
    // the end of the previous match (one code point further after an empty
    // one). `fn(Span)` returns false to stop early.
    template <class Fn>
    void for_each(std::string_view text, Fn&& fn) const {
        std::size_t from = 0;
        while (from <= text.size()) {
            auto m = find(text, from);
            if (!m) return;
            if (!fn(*m)) return;
            from = m->end > m->begin ? m->end : next_code_point(text, m->end);
        }
    }

    std::vector<Span> find_all(std::string_view text) const;

    const std::string& source() const;
    const std::string& re2_form() const;
    const std::string& prefilter_form() const;

private:
    struct Compiled;
    explicit Pattern(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
    static std::size_t next_code_point(std::string_view text, std::size_t pos);

    std::shared_ptr<const Compiled> c_;
};

// Runs every task once and returns when all have ended; a caller that has
// threads to spare spreads them over those. Pattern tables compile through
// one: each pattern takes milliseconds (Unicode classes), a table tens.
using RunAll = std::function<void(std::span<const std::function<void()>> tasks)>;

// Calls fn(0) … fn(count - 1): through `run_all` when given, else one after
// another on this thread.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& fn, const RunAll& run_all);

// make(0) … make(count - 1) in order, made through `run_all` when given.
template <class T, class Make>
std::vector<T> make_each(std::size_t count, Make&& make, const RunAll& run_all) {
    std::vector<std::optional<T>> slots(count);
    for_each_index(
        count, [&](std::size_t i) { slots[i].emplace(make(i)); }, run_all);
    std::vector<T> out;
    out.reserve(count);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}

// Compiles spec(0) … spec(count - 1), the program's own patterns (one that
// does not compile is a logic error), side by side through `run_all` when given.
std::vector<Pattern> compile_constants(std::size_t count, const std::function<const PatternSpec&(std::size_t)>& spec,
                                       const RunAll& run_all);

}  // namespace nimbrel::pattern
