#include "nimbrel/secrets/entropy_detector.hpp"

#include <array>
#include <cmath>
#include <unordered_map>

#include "nimbrel/base/text.hpp"
#include "nimbrel/pattern/pattern_set.hpp"

namespace nimbrel::secrets {
namespace {

constexpr std::array<pattern::PatternSpec, 2> kPatterns{{
    {R"(\b[0-9a-fA-F]{20,}\b)"},
    {R"([A-Za-z0-9+/=]{20,})"},
}};

constexpr std::string_view kReplacement = "[REDACTED_HIGH_ENTROPY]";

// Both patterns match runs of at least kMinRun bytes of an ASCII class, and
// a match's span is such a run (the hex pattern's neighbours lie outside
// it), so no match starts before the first run of kMinRun class bytes at or
// after a search position: the search may begin there. Where no run is that
// long (prose, digit groups) a pass is then a byte-class scan, not a regex
// search.
constexpr std::size_t kMinRun = 20;

using ByteClass = std::array<bool, 256>;

ByteClass byte_class(std::string_view members) {
    ByteClass c{};
    for (char m : members) c[static_cast<unsigned char>(m)] = true;
    return c;
}

const ByteClass& hex_class() {
    static const ByteClass c = byte_class("0123456789abcdefABCDEF");
    return c;
}

const ByteClass& base64_class() {
    static const ByteClass c = byte_class("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
    return c;
}

// The first offset at or after `from` that begins kMinRun class bytes. The
// last byte a run from `start` needs is tested first, then back towards what
// is known: a byte outside the class moves the start past it, so on text of
// short runs most bytes are never looked at.
std::size_t next_run(std::string_view text, std::size_t from, const ByteClass& c) {
    std::size_t start = from;  // bytes [start, known) are class bytes
    std::size_t known = from;
    while (start <= text.size() && text.size() - start >= kMinRun) {
        const std::size_t last = start + kMinRun - 1;
        std::size_t k = last + 1;
        while (k > known && c[static_cast<unsigned char>(text[k - 1])]) --k;
        if (k == known) return start;
        start = k;
        known = last + 1;
    }
    return std::string_view::npos;
}

// Pattern::for_each, each search begun at the next long run. The test switch
// that turns prefilters off turns this off too, so tests compare both.
template <class Fn>
void for_each_run(const pattern::Pattern& p, const ByteClass& c, std::string_view text, Fn&& fn) {
    if (pattern::prefilter_bypassed()) {
        p.for_each(text, [&](pattern::Span s) {
            fn(s);
            return true;
        });
        return;
    }
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t at = next_run(text, from, c);
        if (at == std::string_view::npos) return;
        auto m = p.find(text, at);
        if (!m) return;
        fn(*m);
        // Matches are never empty (kMinRun bytes at least).
        from = m->end > m->begin ? m->end : m->end + 1;
    }
}

common::Finding finding(std::string_view name, std::string_view snippet) {
    return common::Finding{common::FindingCategory::Secret, std::string(name), std::string(snippet),
                           std::string(common::kSeverityMedium), std::string(kReplacement)};
}

}  // namespace

double shannon_entropy(std::string_view text) {
    std::array<std::size_t, 128> ascii{};
    std::unordered_map<char32_t, std::size_t> other;
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            // Candidates are ASCII: count bytes without decoding.
            ++ascii[byte];
            ++pos;
        } else {
            ++other[decode_utf8(text, pos)];
        }
        ++n;
    }
    if (n == 0) return 0.0;
    double h = 0.0;
    auto add = [&](std::size_t count) {
        if (count == 0) return;
        double p = static_cast<double>(count) / static_cast<double>(n);
        h -= p * std::log2(p);
    };
    for (std::size_t c : ascii) add(c);
    for (auto& [cp, c] : other) add(c);
    return h;
}

std::span<const pattern::PatternSpec> entropy_patterns() { return kPatterns; }

EntropyDetector::EntropyDetector()
    : hex_(pattern::Pattern::compile_constant(kPatterns[0])),
      base64_(pattern::Pattern::compile_constant(kPatterns[1])) {}

std::vector<common::Finding> EntropyDetector::scan(std::string_view text) const {
    std::vector<common::Finding> out;
    std::vector<pattern::Span> hex_spans;
    for_each_run(hex_, hex_class(), text, [&](pattern::Span s) {
        hex_spans.push_back(s);
        std::string_view c = s.in(text);
        if (!c.empty() && shannon_entropy(c) >= kHexEntropyThreshold) out.push_back(finding("HIGH_ENTROPY_HEX", c));
    });
    // Both lists are in text order and hex spans never overlap, so the only
    // span that can contain a run is the last one starting at or before it:
    // one pointer walks the spans once over the whole pass.
    std::size_t j = 0;
    for_each_run(base64_, base64_class(), text, [&](pattern::Span s) {
        while (j + 1 < hex_spans.size() && hex_spans[j + 1].begin <= s.begin) ++j;
        bool contained = j < hex_spans.size() && hex_spans[j].begin <= s.begin && hex_spans[j].end >= s.end;
        std::string_view c = s.in(text);
        if (!contained && !c.empty() && shannon_entropy(c) >= kBase64EntropyThreshold)
            out.push_back(finding("HIGH_ENTROPY_BASE64", c));
    });
    return out;
}

}  // namespace nimbrel::secrets
