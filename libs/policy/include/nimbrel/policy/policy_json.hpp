/*
 * Maps the policy types onto the generic JSON record machinery, so the policy reader and writer
 * need no per-type code. Enum types get their texts from the name arrays declared with them. Rule,
 * CapabilityPolicy, ApplicationPolicy, SecurityPolicy, CustomKeywordRule and PolicyConfig each
 * list their JSON keys and the members they bind to. Each key is marked required, optional
 * (field), or left out when empty (omit_if_none). Condition gets a hand-written codec whose
 * writing half calls Condition::serialize.
 */
#pragma once
// JSON traits of the policy types, for the policy reader and writer and for
// any document that embeds a part of a policy.
#include "nimbrel/common/vocabulary_json.hpp"
#include "nimbrel/json/record.hpp"
#include "nimbrel/policy/policy_document.hpp"
#include "nimbrel/policy/rules.hpp"

namespace nimbrel::json {

// Ties UploadAction to kUploadActionNames, whose three texts follow the order of the enumerators.
template <>
struct EnumNames<policy::UploadAction> {
    static constexpr auto& names = policy::kUploadActionNames;
};

template <>
struct EnumNames<policy::RiskBand> {
    static constexpr auto& names = policy::kRiskBandNames;
};

// Condition is not described by a field list. Writing goes straight to its own serialize, and
// reading is declared here for a separate definition.
template <>
struct Codec<policy::Condition> {
    static void read(Reader& r, policy::Condition& out);
    static void write(std::string& out, const policy::Condition& c) { c.serialize(out); }
};

template <>
struct RecordTraits<policy::Rule> {
    using T = policy::Rule;
    static constexpr std::string_view name = "Rule";
    // All three keys of a rule must be present.
    static constexpr auto fields = std::make_tuple(required("name", &T::name), required("condition", &T::condition),
                                                   required("action", &T::action));
};

template <>
struct RecordTraits<policy::CapabilityPolicy> {
    using T = policy::CapabilityPolicy;
    static constexpr std::string_view name = "CapabilityPolicy";
    // All four switches are optional keys.
    static constexpr auto fields =
        std::make_tuple(field("browser", &T::browser), field("desktop_ai", &T::desktop_ai),
                        field("api_proxy", &T::api_proxy), field("office_upload", &T::office_upload));
};

template <>
struct RecordTraits<policy::ApplicationPolicy> {
    using T = policy::ApplicationPolicy;
    static constexpr std::string_view name = "ApplicationPolicy";
    // Only id and enabled are required, which matches the required markings in ApplicationPolicy.
    static constexpr auto fields = std::make_tuple(
        required("id", &T::id), field("match_domains", &T::match_domains), required("enabled", &T::enabled),
        field("upload", &T::upload), field("prompt_scan", &T::prompt_scan), field("response_scan", &T::response_scan),
        field("connect_proxy", &T::connect_proxy));
};

template <>
struct RecordTraits<policy::SecurityPolicy> {
    using T = policy::SecurityPolicy;
    static constexpr std::string_view name = "SecurityPolicy";
    static constexpr auto fields =
        std::make_tuple(required("default_action", &T::default_action), field("detectors", &T::detectors),
                        field("actions", &T::actions), field("unmaskable_file_action", &T::unmaskable_file_action),
                        omit_if_none("paused_until_unix_secs", &T::paused_until_unix_secs));
};

template <>
struct RecordTraits<policy::CustomKeywordRule> {
    using T = policy::CustomKeywordRule;
    static constexpr std::string_view name = "CustomKeywordRule";
    static constexpr auto fields = std::make_tuple(required("pattern", &T::pattern), required("action", &T::action),
                                                   field("case_sensitive", &T::case_sensitive));
};

template <>
struct RecordTraits<policy::PolicyConfig> {
    using T = policy::PolicyConfig;
    static constexpr std::string_view name = "PolicyConfig";
    // The keys are listed in PolicyConfig's declaration order, the order that serialize promises
    // for its output.
    static constexpr auto fields = std::make_tuple(
        field("capabilities", &T::capabilities), field("applications", &T::applications), field("uploads", &T::uploads),
        field("security", &T::security), field("custom_keywords", &T::custom_keywords), field("rules", &T::rules));
};

}  // namespace nimbrel::json
