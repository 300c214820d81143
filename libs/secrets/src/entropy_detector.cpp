#include "nimbrel/secrets/entropy_detector.hpp"

#include <array>
#include <cmath>
#include <unordered_map>

#include "nimbrel/base/text.hpp"

namespace nimbrel::secrets {
namespace {

constexpr std::array<pattern::PatternSpec, 2> kPatterns{{
    {R"(\b[0-9a-fA-F]{20,}\b)"},
    {R"([A-Za-z0-9+/=]{20,})"},
}};

constexpr std::string_view kReplacement = "[REDACTED_HIGH_ENTROPY]";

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
    : hex_(pattern::Pattern::compile_constant(kPatterns[0])), base64_(pattern::Pattern::compile_constant(kPatterns[1])) {}

std::vector<common::Finding> EntropyDetector::scan(std::string_view text) const {
    std::vector<common::Finding> out;
    std::vector<pattern::Span> hex_spans;
    hex_.for_each(text, [&](pattern::Span s) {
        hex_spans.push_back(s);
        std::string_view c = s.in(text);
        if (!c.empty() && shannon_entropy(c) >= kHexEntropyThreshold) out.push_back(finding("HIGH_ENTROPY_HEX", c));
        return true;
    });
    // Both lists are in text order and hex spans never overlap, so the only
    // span that can contain a run is the last one starting at or before it:
    // one pointer walks the spans once over the whole pass.
    std::size_t j = 0;
    base64_.for_each(text, [&](pattern::Span s) {
        while (j + 1 < hex_spans.size() && hex_spans[j + 1].begin <= s.begin) ++j;
        bool contained = j < hex_spans.size() && hex_spans[j].begin <= s.begin && hex_spans[j].end >= s.end;
        std::string_view c = s.in(text);
        if (!contained && !c.empty() && shannon_entropy(c) >= kBase64EntropyThreshold)
            out.push_back(finding("HIGH_ENTROPY_BASE64", c));
        return true;
    });
    return out;
}

}  // namespace nimbrel::secrets
