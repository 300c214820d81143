// Risk score: weighted points per finding, decaying for repeats of a
// category, plus points for the circumstances; the band comes from the sum.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "nimbrel/base/text.hpp"
#include "nimbrel/policy/evaluation.hpp"

namespace nimbrel::policy {

namespace {

// Weight used for any category that has no entry in config.weights.
constexpr std::uint32_t kMissingWeight = 20;

float severity_factor(std::string_view severity) {
    // ASCII-only case folding, so "critical" and "Critical" both match "CRITICAL". Any other text,
    // including empty, gives 0.75.
    std::string upper(severity);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "CRITICAL") return 1.25f;
    if (upper == "HIGH") return 1.0f;
    if (upper == "LOW") return 0.5f;
    return 0.75f;
}

// Rounds halves away from zero and converts with saturation; NaN gives 0.
std::int32_t to_points(float v) {
    if (std::isnan(v)) return 0;
    float r = std::round(v);
    // 2147483648.0f is 2^31, the first value past the int32 range.
    if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

// Takes the unclamped sum, so a sum of 140 is Critical and a negative sum is Low. The thresholds
// are the same as in risk_band_for_score.
RiskBand band_for_sum(std::int64_t sum) {
    if (sum < 25) return RiskBand::Low;
    if (sum < 50) return RiskBand::Medium;
    if (sum < 75) return RiskBand::High;
    return RiskBand::Critical;
}

}  // namespace

RiskWeights default_risk_weights() {
    return {
        {FindingCategory::Pii, 25},           {FindingCategory::Secret, 40},    {FindingCategory::PromptInjection, 45},
        {FindingCategory::CustomKeyword, 20}, {FindingCategory::Financial, 35}, {FindingCategory::Internal, 20},
        {FindingCategory::Toxicity, 45},
    };
}

RiskAssessment compute_risk(const RiskScoringConfig& config, const std::vector<Finding>& findings,
                            const RiskContext& context) {
    RiskAssessment out;
    // One counter per category, indexed by the enum value, so repeat decay applies within a
    // category and never across categories.
    std::uint64_t seen[common::kAllFindingCategories.size()] = {};
    for (const auto& f : findings) {
        auto w = config.weights.find(f.category);
        float weight = static_cast<float>(w == config.weights.end() ? kMissingWeight : w->second);
        std::uint64_t& n = seen[static_cast<std::size_t>(f.category)];
        // n is read before it is incremented, so the first finding of a category has decay 1. With
        // repeat_decay 0.5, a CRITICAL Secret (1.25*40 = 50) scores 50, then 50/1.5 = 33, then
        // 50/2 = 25.
        float decay = 1.0f / (static_cast<float>(n) * config.repeat_decay + 1.0f);
        ++n;
        std::int32_t points = to_points(decay * (severity_factor(f.severity) * weight));
        std::string reason(common::category_name(f.category));
        reason += " finding (";
        reason += f.severity;
        reason += "): ";
        reason += f.match_name;
        out.risk_reasons.emplace_back(std::move(reason), points);
    }
    if (context.public_ai_app) {
        out.risk_reasons.emplace_back("destination is a public/ungoverned AI application",
                                      static_cast<std::int32_t>(std::min<std::uint64_t>(
                                          config.public_ai_app_points, std::numeric_limits<std::int32_t>::max())));
    }
    // Summed in 64 bits so two uint32 counts cannot wrap, then capped at the uint32 maximum. Two
    // counts of 4,000,000,000 give 4294967295.
    std::uint64_t v = std::uint64_t{context.device_violations} + context.user_violations;
    if (v > std::numeric_limits<std::uint32_t>::max()) v = std::numeric_limits<std::uint32_t>::max();
    if (v != 0) {
        std::uint64_t points =
            std::min<std::uint64_t>(config.prior_violation_cap, v * config.points_per_prior_violation);
        out.risk_reasons.emplace_back(
            std::to_string(v) + " prior violation(s) on this device/user",
            static_cast<std::int32_t>(std::min<std::uint64_t>(points, std::numeric_limits<std::int32_t>::max())));
    }
    if (context.source_sensitivity) {
        std::uint8_t s = *context.source_sensitivity;
        // For example, sensitivity 70 with a factor of 0.15 is 10.5, which rounds to 11. A result
        // of 0 adds no reason at all.
        std::int32_t points = to_points(static_cast<float>(s) * config.sensitivity_factor);
        if (points != 0)
            out.risk_reasons.emplace_back("source file sensitivity (" + std::to_string(s) + "/100)", points);
    }
    std::int64_t sum = 0;
    for (const auto& [_, points] : out.risk_reasons) sum += points;
    // The score is clamped to 0..100, but the band uses the raw sum.
    out.risk_score = static_cast<std::uint8_t>(std::clamp<std::int64_t>(sum, 0, 100));
    out.risk_band = band_for_sum(sum);
    return out;
}

}  // namespace nimbrel::policy
