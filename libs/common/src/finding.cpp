/*
 * Writes findings and inspection results as compact JSON by hand, and reads them back through the
 * generic record reader driven by the traits in vocabulary_json. The write_* functions append to a
 * caller's buffer, so a whole result is built in one string; the *_to_json functions only wrap
 * them. Keys come out in a fixed order with no spaces. A test compares these bytes with the
 * generic writer's, so key order and omission here must stay in step with the traits.
 */
#include "nimbrel/common/finding.hpp"

#include "nimbrel/common/vocabulary_json.hpp"
#include "nimbrel/json/writer.hpp"

namespace nimbrel::common {

void write_finding_json(std::string& out, const Finding& f) {
    out.append("{\"category\":");
    write_category_json(out, f.category);
    out.append(",\"match_name\":");
    json::append_string(out, f.match_name);
    out.append(",\"snippet\":");
    json::append_string(out, f.snippet);
    out.append(",\"severity\":");
    json::append_string(out, f.severity);
    // redacted_replacement is always written, as null when empty, unlike unmaskable_reason below,
    // which is left out.
    out.append(",\"redacted_replacement\":");
    if (f.redacted_replacement)
        json::append_string(out, *f.redacted_replacement);
    else
        out.append("null");
    out.push_back('}');
}

void write_findings_json(std::string& out, const std::vector<Finding>& findings) {
    out.push_back('[');
    // The flag puts a comma only between elements, so an empty vector gives "[]".
    bool first = true;
    for (const auto& f : findings) {
        if (!first) out.push_back(',');
        first = false;
        write_finding_json(out, f);
    }
    out.push_back(']');
}

std::string findings_to_json(const std::vector<Finding>& findings) {
    std::string out;
    write_findings_json(out, findings);
    return out;
}

std::expected<std::vector<Finding>, json::LocatedError> findings_from_json(std::string_view bytes) {
    // The traits-driven reader accepts the object form with keys in any order and unknown keys
    // ignored, as well as the five-element array form.
    return json::read_document<std::vector<Finding>>(bytes);
}

std::expected<InspectionResult, json::LocatedError> inspection_result_from_json(std::string_view bytes) {
    return json::read_document<InspectionResult>(bytes);
}

void write_inspection_result_json(std::string& out, const InspectionResult& r) {
    out.append("{\"action\":");
    write_action_json(out, r.action);
    out.append(",\"findings\":");
    write_findings_json(out, r.findings);
    out.append(",\"original_prompt\":");
    json::append_string(out, r.original_prompt);
    out.append(",\"sanitized_prompt\":");
    json::append_string(out, r.sanitized_prompt);
    // The key appears only when a reason is set, and then always last.
    if (r.unmaskable_reason) {
        out.append(",\"unmaskable_reason\":");
        json::append_string(out, *r.unmaskable_reason);
    }
    out.push_back('}');
}

std::string inspection_result_to_json(const InspectionResult& r) {
    std::string out;
    write_inspection_result_json(out, r);
    return out;
}

}  // namespace nimbrel::common
