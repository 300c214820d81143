/*
 * Plugs the action, category and finding types into the generic JSON reader and writer by
 * specializing its trait templates, so documents that embed them need no hand-written parsing.
 * Enum texts come from the same name arrays that the vocabulary's own name and parse functions
 * use, so both paths accept and print identical spellings.
 */
#pragma once
// JSON traits of the inspection vocabulary, for documents that embed
// actions, categories or findings (policy, audit rows, request bodies).
#include "nimbrel/common/action.hpp"
#include "nimbrel/common/finding.hpp"
#include "nimbrel/common/finding_category.hpp"
#include "nimbrel/json/record.hpp"

namespace nimbrel::json {

template <>
struct EnumNames<common::Action> {
    static constexpr auto& names = common::kActionNames;
};

template <>
struct EnumNames<common::FindingCategory> {
    static constexpr auto& names = common::kFindingCategoryNames;
};

template <>
struct RecordTraits<common::Finding> {
    using F = common::Finding;
    static constexpr std::string_view name = "Finding";
    // Per the tests, an object may leave redacted_replacement out, while the array form must carry
    // all five elements in this order.
    static constexpr auto fields =
        std::make_tuple(required("category", &F::category), required("match_name", &F::match_name),
                        required("snippet", &F::snippet), required("severity", &F::severity),
                        field("redacted_replacement", &F::redacted_replacement, Presence::ObjectOnly));
};

template <>
struct RecordTraits<common::InspectionResult> {
    using R = common::InspectionResult;
    static constexpr std::string_view name = "InspectionResult";
    // unmaskable_reason is left out when empty, which matches the hand writer, so json::to_json
    // and inspection_result_to_json give the same bytes.
    static constexpr auto fields = std::make_tuple(required("action", &R::action), required("findings", &R::findings),
                                                   required("original_prompt", &R::original_prompt),
                                                   required("sanitized_prompt", &R::sanitized_prompt),
                                                   omit_if_none("unmaskable_reason", &R::unmaskable_reason));
};

}  // namespace nimbrel::json
