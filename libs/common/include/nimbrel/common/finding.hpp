#pragma once
// One detection and the result of one inspection, with their JSON forms.
// The JSON of a finding is byte-identical in replies, in the encrypted
// findings of audit events and in exports.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/action.hpp"
#include "nimbrel/common/finding_category.hpp"
#include "nimbrel/json/error.hpp"

namespace nimbrel::common {

// Severity texts the detectors write; severity is a plain text and nothing
// rejects another one (the gateway's MCP findings carry "INFO").
inline constexpr std::string_view kSeverityCritical = "CRITICAL";
inline constexpr std::string_view kSeverityHigh = "HIGH";
inline constexpr std::string_view kSeverityMedium = "MEDIUM";
inline constexpr std::string_view kSeverityLow = "LOW";
inline constexpr std::string_view kSeverityInfo = "INFO";

struct Finding {
    FindingCategory category = FindingCategory::Pii;
    std::string match_name;
    std::string snippet;
    std::string severity;
    std::optional<std::string> redacted_replacement;

    bool operator==(const Finding&) const = default;
};

struct InspectionResult {
    Action action = Action::Allow;
    std::vector<Finding> findings;
    std::string original_prompt;
    std::string sanitized_prompt;
    // Never set by the inspection engine; the file-inspection route fills it.
    std::optional<std::string> unmaskable_reason;

    bool operator==(const InspectionResult&) const = default;
};

inline std::vector<Finding> clone_findings(const std::vector<Finding>& f) { return f; }

// Appends one finding as a JSON object: the five keys in field order, the
// absent replacement written as null.
void write_finding_json(std::string& out, const Finding& f);
// Appends the compact JSON array of the findings ("[]" when empty).
void write_findings_json(std::string& out, const std::vector<Finding>& findings);
// The compact JSON array of the findings; what the audit store encrypts.
std::string findings_to_json(const std::vector<Finding>& findings);
// Reads such an array back: only white space may follow it, a finding is an
// object (unknown keys ignored, a null or absent replacement is none) or an
// array of exactly its five values.
std::expected<std::vector<Finding>, json::LocatedError> findings_from_json(std::string_view bytes);

// Appends the JSON object of a result: "action", "findings",
// "original_prompt", "sanitized_prompt" and, only when present,
// "unmaskable_reason". This is the body of every inspecting route's reply.
void write_inspection_result_json(std::string& out, const InspectionResult& r);
std::string inspection_result_to_json(const InspectionResult& r);
std::expected<InspectionResult, json::LocatedError> inspection_result_from_json(std::string_view bytes);

}  // namespace nimbrel::common
