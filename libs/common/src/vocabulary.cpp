/*
 * Maps Action and FindingCategory values to their exact texts and back, indexing the name arrays
 * by the enum's underlying value. Lookup is a linear exact comparison, so any case variant fails.
 * parse_* wrap the lookup in the reader's "unknown variant" message, so hand parsing and JSON
 * reading report the same text.
 */
#include "nimbrel/common/action.hpp"
#include "nimbrel/common/finding_category.hpp"
#include "nimbrel/json/reader.hpp"
#include "nimbrel/json/writer.hpp"

namespace nimbrel::common {

std::string_view category_name(FindingCategory c) {
    const auto i = static_cast<std::size_t>(c);
    // A value outside the array, such as one cast from 7 or above, yields "?" instead of reading
    // past the end.
    return i < kFindingCategoryNames.size() ? kFindingCategoryNames[i] : std::string_view("?");
}

std::optional<FindingCategory> category_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kFindingCategoryNames.size(); ++i)
        if (kFindingCategoryNames[i] == text) return kAllFindingCategories[i];
    return std::nullopt;
}

Result<FindingCategory> parse_category(std::string_view text) {
    if (auto c = category_from_text(text)) return *c;
    return fail("unknown variant `" + std::string(text) + "`, expected " +
                json::expected_one_of(kFindingCategoryNames));
}

void write_category_json(std::string& out, FindingCategory c) { json::append_string(out, category_name(c)); }

std::string_view action_name(Action a) {
    const auto i = static_cast<std::size_t>(a);
    return i < kActionNames.size() ? kActionNames[i] : std::string_view("?");
}

std::optional<Action> action_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kActionNames.size(); ++i)
        if (kActionNames[i] == text) return kAllActions[i];
    return std::nullopt;
}

Result<Action> parse_action(std::string_view text) {
    if (auto a = action_from_text(text)) return *a;
    return fail("unknown variant `" + std::string(text) + "`, expected " + json::expected_one_of(kActionNames));
}

void write_action_json(std::string& out, Action a) { json::append_string(out, action_name(a)); }

}  // namespace nimbrel::common
