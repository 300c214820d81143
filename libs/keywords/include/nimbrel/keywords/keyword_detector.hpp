#pragma once
// Custom keywords of the policy, found as whole words by plain substring
// search (no pattern syntax, so a keyword is never slow or invalid).
#include <span>
#include <string_view>
#include <vector>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/policy/policy_document.hpp"

namespace nimbrel::keywords {

// Findings keyword by keyword in list order and, within one keyword, in text
// order; CustomKeyword, "MEDIUM", match_name the keyword as configured.
// A keyword that is not case-sensitive is compared after full Unicode
// lower-casing of text and keyword; its snippet is then the input characters
// whose lower-case forms make up the occurrence. An occurrence touching a
// letter, a number or "_" on either side is not a whole word. Thread-safe.
std::vector<common::Finding> scan_custom_keywords(std::string_view text,
                                                  std::span<const policy::CustomKeywordRule> keywords);

// "[REDACTED_" + the keyword upper-cased (full mapping), spaces as "_", "]".
std::string keyword_replacement(std::string_view keyword);

}  // namespace nimbrel::keywords
