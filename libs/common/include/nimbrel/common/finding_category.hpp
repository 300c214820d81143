#pragma once
// The detector family of a finding. The texts are exact and case-sensitive
// everywhere: JSON values, map keys of the policy and display text.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"

namespace nimbrel::common {

enum class FindingCategory : std::uint8_t {
    Pii,
    Secret,
    PromptInjection,
    CustomKeyword,
    Financial,
    Internal,
    Toxicity,
};

// Every category in declaration order.
inline constexpr std::array<FindingCategory, 7> kAllFindingCategories = {
    FindingCategory::Pii,           FindingCategory::Secret,    FindingCategory::PromptInjection,
    FindingCategory::CustomKeyword, FindingCategory::Financial, FindingCategory::Internal,
    FindingCategory::Toxicity,
};

// The texts in declaration order (the order the reader's error lists them).
inline constexpr std::array<std::string_view, 7> kFindingCategoryNames = {
    "Pii", "Secret", "PromptInjection", "CustomKeyword", "Financial", "Internal", "Toxicity",
};

// Display and JSON text, e.g. "PromptInjection".
std::string_view category_name(FindingCategory c);
inline std::string_view to_text(FindingCategory c) { return category_name(c); }

// Exact, case-sensitive lookup of one of the seven texts.
std::optional<FindingCategory> category_from_text(std::string_view text);
// As category_from_text, failing with the reader's message
// "unknown variant `<text>`, expected one of `Pii`, ...".
Result<FindingCategory> parse_category(std::string_view text);

// Appends the category as a JSON string.
void write_category_json(std::string& out, FindingCategory c);

}  // namespace nimbrel::common
