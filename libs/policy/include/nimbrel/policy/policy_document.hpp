#pragma once
// The policy document: governed applications, upload rules by file
// extension, per-category behaviour, custom keywords and rules. It lives
// only in memory; every start begins with PolicyConfig::default_policy().
// All types are plain values: a copy is a deep copy.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/action.hpp"
#include "nimbrel/common/finding_category.hpp"
#include "nimbrel/json/error.hpp"
#include "nimbrel/policy/rules.hpp"

namespace nimbrel::policy {

using common::Action;
using common::FindingCategory;

// What happens to an uploaded file by its extension.
enum class UploadAction : std::uint8_t { Allow, Inspect, Block };

inline constexpr std::array<std::string_view, 3> kUploadActionNames = {"allow", "inspect", "block"};

std::string_view upload_action_name(UploadAction a);
inline std::string_view to_text(UploadAction a) { return upload_action_name(a); }
std::optional<UploadAction> upload_action_from_text(std::string_view text);

// Four coverage switches; carried and written back, acted on by nothing.
struct CapabilityPolicy {
    bool browser = true;
    bool desktop_ai = false;
    bool api_proxy = true;
    bool office_upload = true;

    bool operator==(const CapabilityPolicy&) const = default;
};

struct ApplicationPolicy {
    std::string id;                          // required
    std::vector<std::string> match_domains;  // host names
    bool enabled = false;                    // required
    bool upload = true;
    bool prompt_scan = true;
    bool response_scan = true;
    // The CONNECT proxy intercepts the application's domains only when set.
    bool connect_proxy = false;

    bool operator==(const ApplicationPolicy&) const = default;
};

// Maps keyed by category; written in byte order of the category texts.
using DetectorMap = std::map<FindingCategory, bool>;
using ActionMap = std::map<FindingCategory, Action>;
// Keys stored exactly as written; written in byte order.
using UploadMap = std::map<std::string, UploadAction>;

// Each of the seven categories mapped to true.
DetectorMap default_detectors();
// Secret, Pii, Financial, Internal, CustomKeyword Redact; PromptInjection Block; Toxicity Warn.
ActionMap default_actions();

struct SecurityPolicy {
    Action default_action = Action::Allow;  // required inside a security object
    // A category not in the map counts as switched on.
    DetectorMap detectors = default_detectors();
    // A category not in the map takes default_action.
    ActionMap actions = default_actions();
    // Replaces Redact for an upload whose content cannot be rewritten.
    Action unmaskable_file_action = Action::Block;
    // End of an inspection pause in whole Unix seconds; none means no pause.
    std::optional<std::int64_t> paused_until_unix_secs;

    static SecurityPolicy default_policy() { return SecurityPolicy{}; }

    bool operator==(const SecurityPolicy&) const = default;
};

struct CustomKeywordRule {
    std::string pattern;            // required; any text, the empty one included
    Action action = Action::Allow;  // required
    bool case_sensitive = false;

    bool operator==(const CustomKeywordRule&) const = default;
};

struct PolicyConfig {
    CapabilityPolicy capabilities;
    std::vector<ApplicationPolicy> applications;
    UploadMap uploads;
    SecurityPolicy security;
    std::vector<CustomKeywordRule> custom_keywords;
    std::vector<Rule> rules;

    // The built-in policy: default capabilities and security, everything else empty.
    static PolicyConfig default_policy() { return PolicyConfig{}; }

    // Appends the compact JSON: all six keys in declaration order, maps in
    // byte order of their keys, "paused_until_unix_secs" left out when absent.
    // Fails only when the sink can take no more bytes.
    Status serialize(std::string& sink) const;
    std::string to_json() const;

    // Reads a policy from the first complete JSON value of `bytes`; what
    // follows it is never looked at. Fails with the place and path.
    static std::expected<PolicyConfig, json::LocatedError> deserialize(std::string_view bytes);

    bool operator==(const PolicyConfig&) const = default;
};

}  // namespace nimbrel::policy
