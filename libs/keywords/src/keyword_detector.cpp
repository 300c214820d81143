#include "nimbrel/keywords/keyword_detector.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>

#include <optional>

#include "nimbrel/base/text.hpp"

namespace nimbrel::keywords {
namespace {

struct Lowered {
    std::string text;
    icu::Edits edits;
};

// Full lower-casing of the whole text, language-neutral (so the context rule
// for a final capital sigma applies), with the edits that map positions back.
Lowered lower(std::string_view s) {
    Lowered l;
    icu::StringByteSink<std::string> sink(&l.text);
    UErrorCode ec = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, &l.edits, ec);
    if (U_FAILURE(ec)) {
        // Valid UTF-8 never fails; keep the text as it is otherwise.
        l.text = std::string(s);
        l.edits.reset();
    }
    return l;
}

std::string upper(std::string_view s) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode ec = U_ZERO_ERROR;
    icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, ec);
    if (U_FAILURE(ec)) return std::string(s);
    return out;
}

// Letters and numbers in the Unicode sense, and the underscore.
bool joins_word(char32_t cp) {
    if (cp == U'_') return true;
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
    auto t = u_charType(static_cast<UChar32>(cp));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool whole_word(std::string_view s, std::size_t begin, std::size_t end) {
    if (begin > 0) {
        std::size_t p = begin - 1;
        while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        if (joins_word(decode_utf8(s, p))) return false;
    }
    if (end < s.size()) {
        std::size_t p = end;
        if (joins_word(decode_utf8(s, p))) return false;
    }
    return true;
}

// Knuth-Morris-Pratt over bytes: linear in text plus needle whatever the
// keyword, and byte matches of valid UTF-8 start on character boundaries.
class Needle {
public:
    explicit Needle(std::string_view n) : n_(n), fail_(n.size(), 0) {
        for (std::size_t i = 1, k = 0; i < n.size(); ++i) {
            while (k > 0 && n[i] != n[k]) k = fail_[k - 1];
            if (n[i] == n[k]) ++k;
            fail_[i] = k;
        }
    }

    // Leftmost occurrence at or after `from`.
    std::optional<std::size_t> find(std::string_view s, std::size_t from) const {
        std::size_t k = 0;
        for (std::size_t i = from; i < s.size(); ++i) {
            while (k > 0 && s[i] != n_[k]) k = fail_[k - 1];
            if (s[i] == n_[k]) ++k;
            if (k == n_.size()) return i + 1 - n_.size();
        }
        return std::nullopt;
    }

private:
    std::string_view n_;
    std::vector<std::size_t> fail_;
};

// Maps spans of the lower-cased text back to the input; a character whose
// lower-case form is only partly inside a span is taken whole. Queries must
// come in increasing order: the edit iterator then only moves forward, which
// keeps a scan linear however many characters changed.
class SourceMap {
public:
    explicit SourceMap(const icu::Edits& edits) : it_(edits.getFineIterator()) {}

    std::pair<std::size_t, std::size_t> map(std::size_t begin, std::size_t end) {
        std::size_t b = begin, e = end;
        UErrorCode ec = U_ZERO_ERROR;
        if (it_.findDestinationIndex(static_cast<int32_t>(begin), ec) && U_SUCCESS(ec))
            b = it_.hasChange() ? src() : src() + (begin - dst());
        ec = U_ZERO_ERROR;
        if (it_.findDestinationIndex(static_cast<int32_t>(end - 1), ec) && U_SUCCESS(ec))
            e = it_.hasChange() ? src() + static_cast<std::size_t>(it_.oldLength()) : src() + (end - dst());
        return {b, e};
    }

private:
    std::size_t src() const { return static_cast<std::size_t>(it_.sourceIndex()); }
    std::size_t dst() const { return static_cast<std::size_t>(it_.destinationIndex()); }

    icu::Edits::Iterator it_;
};

}  // namespace

std::string keyword_replacement(std::string_view keyword) {
    std::string inner = upper(keyword);
    for (char& c : inner)
        if (c == ' ') c = '_';
    return "[REDACTED_" + inner + "]";
}

std::vector<common::Finding> scan_custom_keywords(std::string_view text,
                                                  std::span<const policy::CustomKeywordRule> keywords) {
    std::vector<common::Finding> out;
    // The lower-cased text is the same for every keyword that ignores case.
    std::optional<Lowered> lowered;
    for (const auto& rule : keywords) {
        if (rule.pattern.empty()) continue;
        std::string needle_text = rule.case_sensitive ? rule.pattern : lower(rule.pattern).text;
        if (needle_text.empty()) continue;
        if (!rule.case_sensitive && !lowered) lowered = lower(text);
        std::string_view searched = rule.case_sensitive ? text : std::string_view(lowered->text);
        Needle needle(needle_text);
        std::optional<SourceMap> source_map;
        if (!rule.case_sensitive) source_map.emplace(lowered->edits);
        std::string replacement = keyword_replacement(rule.pattern);
        std::size_t pos = 0;
        while (auto at = needle.find(searched, pos)) {
            std::size_t begin = *at, end = *at + needle_text.size();
            // The next search starts after this occurrence even when it is
            // rejected, so occurrences never overlap.
            pos = end;
            if (!whole_word(searched, begin, end)) continue;
            if (source_map) std::tie(begin, end) = source_map->map(begin, end);
            if (end <= begin) continue;
            out.push_back(common::Finding{common::FindingCategory::CustomKeyword, rule.pattern,
                                          std::string(text.substr(begin, end - begin)),
                                          std::string(common::kSeverityMedium), replacement});
        }
    }
    return out;
}

}  // namespace nimbrel::keywords
