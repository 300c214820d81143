#pragma once
// Redaction of inspected text: every snippet that a finding marks with a
// replacement is replaced by it. A text that is one JSON document is redacted
// inside its strings and written back as compact JSON, so a redacted API
// request body stays valid JSON; any other text is redacted as plain text.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/finding.hpp"

namespace nimbrel::inspector {

// One snippet and what replaces it, in the order of the findings.
struct Replacement {
    std::string_view snippet;
    std::string_view replacement;
};

// The sanitized form of `text`. Never fails.
std::string apply_redactions(std::string_view text, std::span<const common::Finding> findings);

// The replacements of the findings that carry one, in list order.
std::vector<Replacement> replacements_of(std::span<const common::Finding> findings);

// Plain-text redaction: for each replacement in order, every occurrence of
// its snippet in the current text (left to right, without overlap) is
// replaced. Empty snippets are skipped.
std::string redact_plain_text(std::string_view text, std::span<const Replacement> replacements);

// JSON redaction, or nullopt when `text` is not exactly one JSON document
// (nesting deeper than 127 levels included). Strings are redacted in their
// decoded form; a snippet that stands across JSON syntax, in escape
// sequences, in a number or in a key is found in the raw text and the string
// and number tokens it covers are redacted. Where a snippet covers no string
// or number at all, the raw text is redacted as plain text instead.
std::optional<std::string> redact_json_text(std::string_view text, std::span<const Replacement> replacements);

// The compact, normalised form of a JSON document (members in byte order of
// their keys), or nullopt when `text` is not one.
std::optional<std::string> normalize_json(std::string_view text);

}  // namespace nimbrel::inspector
