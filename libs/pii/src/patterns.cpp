/*
 * Holds the identifier detector's fixed pattern table and compiles its entries into PiiPattern
 * objects. An entry without forms compiles its source. An entry with forms compiles only the
 * forms, whose matches PiiPattern merges by earliest start. The table is built once, on first use,
 * and lives for the rest of the program, so the span from pii_pattern_table stays valid. A form
 * that fails to compile prints the entry's name and error, then aborts.
 */
#include "nimbrel/pii/patterns.hpp"

#include <cstdio>
#include <cstdlib>

namespace nimbrel::pii {
namespace {

// Scan order. The split forms: the phone number's leading "\b" stands before
// a digit, "+" or "(", the internal host name's before a word character or
// (without a scheme) "-"; each gets one form for a non-word neighbour in
// front (first character a word character) and one for a word character in
// front (first character "+", "(" or "-"), each keeping the source's order
// of alternatives. The street address ends in "\.?\b", written as two final
// lookaheads in the order a backtracking engine tries them.
const std::vector<PiiPatternEntry>& table() {
    // A worked case for the phone split: in " (555) 123-4567" there is no \b before "(" since both
    // neighbours are non-word, so the source starts at "555". The first form gives that same
    // match. In "x(555) 123-4567" the \b holds before "(", and the second form's (?<=\w)\( covers
    // it.
    static const std::vector<PiiPatternEntry> t = {
        {"email address", R"((?i)[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})", {}},
        {"phone number",
         R"(\b(?:\+?\d{1,3}[-.\s]?)?\(?\d{3}\)?[-.\s]\d{3}[-.\s]\d{4}\b)",
         {
             R"(\b(?:\d{1,3}[-.\s]?\(?)?\d{3}\)?[-.\s]\d{3}[-.\s]\d{4}\b)",
             R"((?<=\w)(?:\+\d{1,3}[-.\s]?\(?|\()\d{3}\)?[-.\s]\d{3}[-.\s]\d{4}\b)",
         }},
        {"PAN", R"(\b[A-Z]{5}[0-9]{4}[A-Z]{1}\b)", {}},
        {"Aadhaar number", R"(\b[2-9]\d{3}\s?\d{4}\s?\d{4}(?:\s\d{4})*\b)", {}},
        {"social security number", R"(\b\d{3}-\d{2}-\d{4}\b)", {}},
        {"payment card",
         R"(\b(?:4[0-9]{3}(?:[ -]?[0-9]{4}){3}|4[0-9]{12}|5[1-5][0-9]{2}(?:[ -]?[0-9]{4}){3}|3[47][0-9]{2}(?:[ -]?[0-9]{6})(?:[ -]?[0-9]{5})|6(?:011|5[0-9]{2})(?:[ -]?[0-9]{4}){3})\b)",
         {}},
        {"IBAN", R"(\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\b)", {}},
        {"ABA routing number", R"(\b[0123678]\d{8}\b)", {}},
        {"internal host name",
         R"((?i)\b(?:https?://)?(?:[\w-]+\.)?(?:internal|corp|company)\.[a-z]{2,}\b)",
         {
             R"((?i)\b(?:https?://(?:[\w-]+\.)?|(?:\w[\w-]*\.)?)(?:internal|corp|company)\.[a-z]{2,}\b)",
             R"((?i)(?<=\w)-[\w-]*\.(?:internal|corp|company)\.[a-z]{2,}\b)",
         }},
        {"passport IN", R"(\b[A-Z][1-9]\d\s?\d{4}[1-9]\b)", {}},
        {"passport US letter", R"(\b[A-Z][0-9]{8}\b)", {}},
        {"passport US digits", R"(\b[0-9]{9}\b)", {}},
        {"passport GB", R"(\b[A-Z]{2}\d{7}\b)", {}},
        {"passport KR letter", R"(\b[MSRODmsrod]\d{3}[A-Za-z]\d{4}\b)", {}},
        {"passport KR digits", R"(\b[MSRODmsrod]\d{8}\b)", {}},
        {"passport CA", R"((?i)\b[A-Z]{2}\d{6}\b)", {}},
        {"passport AU", R"((?i)\b[A-Z]\d{7}\b)", {}},
        {"MRZ",
         R"((?m)^(P[A-Z<][A-Z]{3}[A-Z<]{30,42})\r?\n([A-Z0-9<]{9}[0-9][A-Z<]{3}[0-9]{6}[0-9][MFX<][0-9]{6}[0-9][A-Z0-9<]{14}[0-9<][0-9])$)",
         {}},
        {"GSTIN", R"(\b\d{2}[A-Z]{5}\d{4}[A-Z][0-9A-Z]Z[0-9A-Z]\b)", {}},
        {"date of birth, month word", R"((?i)\b\d{1,2}\s+[A-Z]{3}\s+\d{4}\b)", {}},
        {"date of birth, numeric", R"(\b\d{1,2}[/-]\d{1,2}[/-]\d{4}\b)", {}},
        {"date of birth, year first", R"(\b\d{4}-\d{2}-\d{2}\b)", {}},
        {"EIN", R"(\b\d{2}-\d{7}\b)", {}},
        {"driver licence, letters", R"(\b[A-Z]{1,2}\d{5,12}\b)", {}},
        {"driver licence, digits", R"(\b\d{7,9}\b)", {}},
        {"MBI with hyphens",
         R"(\b[0-9][ACDEFGHJKMNPQRTUVWXY][0-9ACDEFGHJKMNPQRTUVWXY][0-9]-[ACDEFGHJKMNPQRTUVWXY][0-9ACDEFGHJKMNPQRTUVWXY][0-9]-[ACDEFGHJKMNPQRTUVWXY][ACDEFGHJKMNPQRTUVWXY][0-9][0-9]\b)",
         {}},
        {"MBI without hyphens",
         R"(\b[0-9][ACDEFGHJKMNPQRTUVWXY][0-9ACDEFGHJKMNPQRTUVWXY][0-9][ACDEFGHJKMNPQRTUVWXY][0-9ACDEFGHJKMNPQRTUVWXY][0-9][ACDEFGHJKMNPQRTUVWXY][ACDEFGHJKMNPQRTUVWXY][0-9][0-9]\b)",
         {}},
        {"street address",
         R"((?i)\b\d{1,6}[A-Za-z]?\s+(?:[A-Za-z]+\.?\s+){1,4}(?:Street|St|Avenue|Ave|Road|Rd|Boulevard|Blvd|Drive|Dr|Lane|Ln|Court|Ct|Way|Place|Pl|Terrace|Ter|Circle|Cir|Parkway|Pkwy|Highway|Hwy)\.?\b)",
         {
             R"((?i)\b\d{1,6}[A-Za-z]?\s+(?:[A-Za-z]+\.?\s+){1,4}(?:Street|St|Avenue|Ave|Road|Rd|Boulevard|Blvd|Drive|Dr|Lane|Ln|Court|Ct|Way|Place|Pl|Terrace|Ter|Circle|Cir|Parkway|Pkwy|Highway|Hwy)(?:\.(?=\w)|(?!\w)))",
         }},
    };
    return t;
}

}  // namespace

// The span views the function-local static vector, so it never dangles.
std::span<const PiiPatternEntry> pii_pattern_table() { return table(); }

PiiPattern PiiPattern::compile_or_die(const PiiPatternEntry& entry) {
    std::vector<pattern::Pattern> forms;
    // The string_view name is not null-terminated, so it is printed with an explicit length.
    auto add = [&](std::string_view text) {
        auto p = pattern::Pattern::compile(pattern::PatternSpec{text});
        if (!p) {
            std::fprintf(stderr, "fatal: identifier pattern (%.*s) does not compile: %s\n",
                         static_cast<int>(entry.name.size()), entry.name.data(), p.error().full_text().c_str());
            std::abort();
        }
        forms.push_back(std::move(*p));
    };
    // When forms exist, the source itself is never compiled; its matches come only from the forms.
    if (entry.forms.empty()) {
        add(entry.source);
    } else {
        // Form order is kept. On equal starts the merge keeps the form with the lower index.
        for (std::string_view f : entry.forms) add(f);
    }
    return PiiPattern(std::move(forms));
}

// The callback always returns true, so every match is collected. A single form goes straight to
// Pattern::for_each; several go through the merge.
std::vector<pattern::Span> PiiPattern::find_all(std::string_view text) const {
    std::vector<pattern::Span> out;
    for_each(text, [&](pattern::Span s) {
        out.push_back(s);
        return true;
    });
    return out;
}

}  // namespace nimbrel::pii
