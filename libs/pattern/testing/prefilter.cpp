/*
 * Builds the texts used to compare a detector's findings with and without the prefilter, in a
 * fixed order: each pattern's generated texts, then 300 random concatenations, then one
 * adversarial text of 256 KiB, so a given seed always yields the same list.
 */
#include "nimbrel/pattern/testing/prefilter.hpp"

#include "nimbrel/pattern/testing/equivalence.hpp"
#include "nimbrel/pattern/testing/linearity.hpp"

namespace nimbrel::pattern::testing {

std::vector<std::string> prefilter_texts(std::span<const PatternSpec> patterns, std::span<const std::string> fragments,
                                         std::size_t per_pattern, std::uint64_t seed) {
    std::vector<std::string> out;
    for (const PatternSpec& p : patterns) {
        GeneratorOptions o;
        // Offsetting the seed by the source length varies the texts between patterns; patterns
        // whose sources have equal length get the same seed.
        o.seed = seed + p.source.size();
        o.count = per_pattern;
        o.fragments.assign(fragments.begin(), fragments.end());
        for (auto& t : generate_texts(p.source, o)) out.push_back(std::move(t));
    }
    static const std::string_view kGlue[] = {" ",      "\n", "\xc3", "\xff", "\xe2\x82", "\u00e9", "\u00a0",
                                             "\u2028", "_",  "-",    "0",    "Z",        "\u0663"};
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    auto next = [&](std::size_t n) {
        // A linear congruential step; the returned value comes from the high bits left after the
        // shift, reduced below n.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>((state >> 33) % n);
    };
    for (int round = 0; round < 300; ++round) {
        std::string t;
        const std::size_t pieces = 1 + next(24);
        for (std::size_t i = 0; i < pieces; ++i) {
            // Without fragments every piece is glue, so next(fragments.size()) is never called
            // with zero.
            if (!fragments.empty() && next(2) == 0)
                t += fragments[next(fragments.size())];
            else
                t += kGlue[next(std::size(kGlue))];
        }
        out.push_back(std::move(t));
    }
    std::vector<std::string_view> near(fragments.begin(), fragments.end());
    out.push_back(adversarial_text(256 << 10, near));
    return out;
}

}  // namespace nimbrel::pattern::testing
