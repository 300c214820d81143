/*
 * Maps upload actions to and from their names by position in kUploadActionNames, and builds the
 * default detector map (every category enabled) and default per-category action map. It also wraps
 * PolicyConfig's JSON writing and reading. serialize turns allocation and length failures into a
 * failed Status instead of an exception. deserialize reads the document with a nesting depth limit
 * of 128, which bounds how deeply conditions can nest.
 */
#include "nimbrel/policy/policy_document.hpp"

namespace nimbrel::policy {

std::string_view upload_action_name(UploadAction a) {
    const auto i = static_cast<std::size_t>(a);
    // Values outside the name table give "?".
    return i < kUploadActionNames.size() ? kUploadActionNames[i] : std::string_view("?");
}

std::optional<UploadAction> upload_action_from_text(std::string_view text) {
    // The comparison is exact and case-sensitive.
    for (std::size_t i = 0; i < kUploadActionNames.size(); ++i)
        if (kUploadActionNames[i] == text) return static_cast<UploadAction>(i);
    return std::nullopt;
}

DetectorMap default_detectors() {
    DetectorMap m;
    for (auto c : common::kAllFindingCategories) m.emplace(c, true);
    return m;
}

ActionMap default_actions() {
    // Categories missing from this map fall back to the policy's default action.
    return {
        {FindingCategory::Secret, Action::Redact},   {FindingCategory::PromptInjection, Action::Block},
        {FindingCategory::Pii, Action::Redact},      {FindingCategory::Financial, Action::Redact},
        {FindingCategory::Internal, Action::Redact}, {FindingCategory::CustomKeyword, Action::Redact},
        {FindingCategory::Toxicity, Action::Warn},
    };
}

}  // namespace nimbrel::policy

#include <new>
#include <stdexcept>

#include "nimbrel/policy/policy_json.hpp"

namespace nimbrel::policy {

Status PolicyConfig::serialize(std::string& sink) const {
    // Only these two exceptions are converted to a failure, and sink is not restored, so output
    // appended before a failure stays in it.
    try {
        json::write_value(sink, *this);
    } catch (const std::bad_alloc&) {
        return fail("policy serialization: out of memory");
    } catch (const std::length_error&) {
        return fail("policy serialization: output too large");
    }
    return {};
}

std::string PolicyConfig::to_json() const { return json::to_json(*this); }

std::expected<PolicyConfig, json::LocatedError> PolicyConfig::deserialize(std::string_view bytes) {
    json::ReadOptions opts;
    opts.depth_limit = 128;
    opts.require_end = false;
    return json::read_document<PolicyConfig>(bytes, opts);
}

}  // namespace nimbrel::policy
