/*
 * Turns findings into ordered snippet replacements and redacts a body with them: as JSON when it
 * reads as a document, otherwise as plain text.
 */
#include "nimbrel/inspector/redaction.hpp"

namespace nimbrel::inspector {

std::vector<Replacement> replacements_of(std::span<const common::Finding> findings) {
    std::vector<Replacement> out;
    out.reserve(findings.size());
    // Findings without a redacted replacement are skipped; the rest keep their order.
    for (const auto& f : findings)
        if (f.redacted_replacement) out.push_back({f.snippet, *f.redacted_replacement});
    return out;
}

std::string apply_redactions(std::string_view text, std::span<const common::Finding> findings) {
    auto replacements = replacements_of(findings);
    // Text that does not read as JSON yields no value here and falls through to plain-text
    // redaction.
    if (auto json = redact_json_text(text, replacements)) return std::move(*json);
    return redact_plain_text(text, replacements);
}

}  // namespace nimbrel::inspector
