#pragma once
// Secrets no rule names: long hex or base64 runs whose characters are spread
// evenly enough to look random.
#include <span>
#include <string_view>
#include <vector>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/pattern/pattern.hpp"

namespace nimbrel::secrets {

// Shannon entropy in bits per code point; 0.0 for an empty text.
double shannon_entropy(std::string_view text);

inline constexpr double kHexEntropyThreshold = 3.0;
inline constexpr double kBase64EntropyThreshold = 4.5;

// The hex candidate pattern, then the base64 one.
std::span<const pattern::PatternSpec> entropy_patterns();

class EntropyDetector {
public:
    EntropyDetector();
    // All hex findings in text order, then all base64 findings. A base64 run
    // lying wholly inside a hex run is left to the hex pass. Thread-safe.
    std::vector<common::Finding> scan(std::string_view text) const;

private:
    pattern::Pattern hex_;
    pattern::Pattern base64_;
};

}  // namespace nimbrel::secrets
