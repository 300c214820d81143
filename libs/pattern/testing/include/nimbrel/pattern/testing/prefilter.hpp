#pragma once
// Test support for the detectors' prefilters: a process-wide switch that
// turns every PatternSet's pass off (each then answers "every slot"), texts
// to compare a detector's findings with and without it, and the comparison.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/pattern/pattern.hpp"
#include "nimbrel/pattern/testing/equivalence.hpp"

namespace nimbrel::pattern::testing {

void set_prefilter_bypass(bool bypass);

// Sets the bypass for the life of the object, then clears it.
class PrefilterBypass {
public:
    PrefilterBypass() { set_prefilter_bypass(true); }
    ~PrefilterBypass() { set_prefilter_bypass(false); }
    PrefilterBypass(const PrefilterBypass&) = delete;
    PrefilterBypass& operator=(const PrefilterBypass&) = delete;
};

// For each pattern, `per_pattern` generated texts around its literals and
// `fragments`; then random glue of the fragments with stray bytes and
// non-ASCII text; then one adversarial text of 256 KiB.
std::vector<std::string> prefilter_texts(std::span<const PatternSpec> patterns, std::span<const std::string> fragments,
                                         std::size_t per_pattern, std::uint64_t seed = 1);

struct PrefilterComparison {
    std::optional<std::string> mismatch;  // the first text whose findings differ
    std::size_t texts = 0;
    std::size_t texts_with_findings = 0;
};

// scan(text) with the prefilter and without it, over every text.
template <class Scan>
PrefilterComparison compare_with_and_without_prefilter(Scan&& scan, const std::vector<std::string>& texts) {
    PrefilterComparison out;
    for (const std::string& text : texts) {
        auto filtered = scan(text);
        decltype(filtered) full;
        {
            PrefilterBypass bypass;
            full = scan(text);
        }
        ++out.texts;
        if (!full.empty()) ++out.texts_with_findings;
        if (!(filtered == full)) {
            out.mismatch = text;
            return out;
        }
    }
    return out;
}

// Empty when the findings agree on every text and at least a tenth of the
// texts have some (so the comparison is not vacuous); otherwise what failed.
template <class Scan>
std::string prefilter_disagreement(Scan&& scan, const std::vector<std::string>& texts) {
    const PrefilterComparison r = compare_with_and_without_prefilter(scan, texts);
    if (r.mismatch) return "findings differ on: " + escape_for_display(std::string_view(*r.mismatch).substr(0, 300));
    if (r.texts_with_findings <= r.texts / 10)
        return "only " + std::to_string(r.texts_with_findings) + " of " + std::to_string(r.texts) +
               " texts have findings";
    return {};
}

}  // namespace nimbrel::pattern::testing
