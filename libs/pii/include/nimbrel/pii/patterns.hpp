#pragma once
// The identifier detector's pattern table, in scan order, each entry with the
// pattern text as the rule states it. The tests prove each engine form
// against a backtracking engine with true Unicode semantics.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "nimbrel/pattern/pattern.hpp"

namespace nimbrel::pii {

struct PiiPatternEntry {
    std::string_view name;    // which rule, for messages
    std::string_view source;  // as the rule states it
    // Empty: the pattern layer takes `source` as written. Otherwise the
    // pattern is split into forms whose match starts are disjoint (a "\b" in
    // front of a character that may or may not be a word character cannot
    // become one consumed neighbour); their merged matches are the source's.
    std::vector<std::string_view> forms;
};

// The 28 patterns in scan order.
std::span<const PiiPatternEntry> pii_pattern_table();

// One compiled entry: a single pattern or the merge of its split forms.
class PiiPattern {
public:
    // Stops the program when a form does not compile: the table is fixed, so
    // that is a defect of the build, not of the input.
    static PiiPattern compile_or_die(const PiiPatternEntry& entry);

    // Every match, left to right, without overlap; `fn(Span)` returns false
    // to stop.
    template <class Fn>
    void for_each(std::string_view text, Fn&& fn) const {
        if (forms_.size() == 1) {
            forms_[0].for_each(text, fn);
            return;
        }
        for_each_merged(text, [&](pattern::Span s) { return fn(s); });
    }

    std::vector<pattern::Span> find_all(std::string_view text) const;

    // The compiled forms whose merged matches are this pattern's.
    std::span<const pattern::Pattern> forms() const { return forms_; }

private:
    explicit PiiPattern(std::vector<pattern::Pattern> forms) : forms_(std::move(forms)) {}

    template <class Fn>
    void for_each_merged(std::string_view text, Fn&& fn) const;

    std::vector<pattern::Pattern> forms_;
};

template <class Fn>
void PiiPattern::for_each_merged(std::string_view text, Fn&& fn) const {
    // Each form's next match is kept until a chosen match passes over its
    // start, so every form scans the text about once.
    struct Next {
        std::optional<pattern::Span> span;
        bool searched = false;
    };
    std::vector<Next> next(forms_.size());
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t best = forms_.size();
        for (std::size_t i = 0; i < forms_.size(); ++i) {
            Next& n = next[i];
            if (!n.searched || (n.span && n.span->begin < from)) {
                n.span = forms_[i].find(text, from);
                n.searched = true;
            }
            if (n.span && (best == forms_.size() || n.span->begin < next[best].span->begin)) best = i;
        }
        if (best == forms_.size()) return;
        const pattern::Span m = *next[best].span;
        if (!fn(m)) return;
        from = m.end;
        if (m.end == m.begin) {
            // Resume one code point further on (none of these patterns can
            // match empty text, but never loop if one could).
            ++from;
            while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
        }
    }
}

}  // namespace nimbrel::pii
