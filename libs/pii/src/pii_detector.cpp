#include "nimbrel/pii/pii_detector.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/pattern/pattern_set.hpp"
#include "nimbrel/pii/context.hpp"
#include "nimbrel/pii/patterns.hpp"
#include "nimbrel/pii/validators.hpp"

namespace nimbrel::pii {
namespace {

using common::Finding;
using common::FindingCategory;

// Indices into the pattern table, in scan order.
enum PatternIndex : std::size_t {
    kEmail,
    kPhone,
    kPan,
    kAadhaar,
    kSsn,
    kCard,
    kIban,
    kAba,
    kInternal,
    kPassportFirst,
    kPassportLast = kPassportFirst + 7,
    kMrz,
    kGstin,
    kDobFirst,
    kDobLast = kDobFirst + 2,
    kEin,
    kDriverFirst,
    kDriverLast = kDriverFirst + 1,
    kMbiHyphens,
    kMbiCompact,
    kStreet,
    kPatternCount,
};

struct PassportEntry {
    std::string_view name;
    bool requires_context;
};
constexpr PassportEntry kPassports[] = {
    {"PASSPORT_NUMBER_IN", false}, {"PASSPORT_NUMBER_US", true}, {"PASSPORT_NUMBER_US", true},
    {"PASSPORT_NUMBER_GB", true},  {"PASSPORT_NUMBER_KR", true}, {"PASSPORT_NUMBER_KR", true},
    {"PASSPORT_NUMBER_CA", true},  {"PASSPORT_NUMBER_AU", true},
};
static_assert(std::size(kPassports) == kPassportLast - kPassportFirst + 1);

// Length of the second MRZ line; the pattern's second group is fixed-width
// and ends the match, so it is the match's last 44 bytes.
constexpr std::size_t kMrzLineLength = 44;

// Spans already reported by a step. Each pattern reports in text order, so
// the spans of the earlier patterns are one sorted run per pattern; they are
// merged into one sorted list between patterns and looked up by bisection,
// without a node allocation per match.
class SpanSet {
public:
    bool contains(pattern::Span s) const {
        auto key = [](const pattern::Span& x) { return std::pair(x.begin, x.end); };
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), s,
                                   [&](const pattern::Span& a, const pattern::Span& b) { return key(a) < key(b); });
        if (it != sorted_.end() && it->begin == s.begin && it->end == s.end) return true;
        // Within the current pattern a repeat could only follow itself.
        return !current_.empty() && current_.back().begin == s.begin && current_.back().end == s.end;
    }
    void insert(pattern::Span s) { current_.push_back(s); }
    // Ends one pattern's run.
    void next_pattern() {
        auto less = [](const pattern::Span& a, const pattern::Span& b) {
            return std::pair(a.begin, a.end) < std::pair(b.begin, b.end);
        };
        std::sort(current_.begin(), current_.end(), less);
        const auto mid = static_cast<std::ptrdiff_t>(sorted_.size());
        sorted_.insert(sorted_.end(), current_.begin(), current_.end());
        std::inplace_merge(sorted_.begin(), sorted_.begin() + mid, sorted_.end(), less);
        current_.clear();
    }

private:
    std::vector<pattern::Span> sorted_;
    std::vector<pattern::Span> current_;
};

// No ASCII letter and no non-ASCII byte: in 64-byte blocks, each tested
// without a branch.
bool letter_free(std::string_view text) {
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    auto hit = [&](std::size_t at) {
        const auto b = static_cast<unsigned char>(text[at]);
        return static_cast<unsigned>(static_cast<unsigned char>((b | 0x20) - 'a') < 26) | (b >> 7);
    };
    for (; i + kBlock <= text.size(); i += kBlock) {
        unsigned any = 0;
        for (std::size_t j = 0; j < kBlock; ++j) any |= hit(i + j);
        if (any != 0) return false;
    }
    for (; i < text.size(); ++i)
        if (hit(i) != 0) return false;
    return true;
}

class Scan {
public:
    explicit Scan(std::string_view text) : text_(text) {}

    void add(FindingCategory category, std::string_view name, pattern::Span span, std::string_view severity,
             std::string_view replacement) {
        out_.push_back(Finding{category, std::string(name), std::string(span.in(text_)), std::string(severity),
                               std::string(replacement)});
    }
    bool context(pattern::Span span, std::span<const std::string_view> keywords) const {
        return has_context(text_, span.begin, span.end, keywords);
    }
    std::vector<Finding> take() { return std::move(out_); }

private:
    std::string_view text_;
    std::vector<Finding> out_;
};

}  // namespace

struct PiiDetector::Compiled {
    std::vector<PiiPattern> patterns;
    // One pass that rules out the patterns with no match in the text (on a
    // clean prompt, all of them).
    pattern::PatternSet prefilter;
    // The same without the rules that need a keyword, for texts in which no
    // keyword can occur: those rules are skipped there anyway, and on digit
    // runs they are the patterns that match most, which the one pass would
    // spend most of its time on.
    pattern::PatternSet prefilter_without_context;

    explicit Compiled(const pattern::RunAll& run_all) {
        const auto table = pii_pattern_table();
        patterns = pattern::make_each<PiiPattern>(
            table.size(), [&](std::size_t i) { return PiiPattern::compile_or_die(table[i]); }, run_all);
        // The step code below indexes the table by position.
        if (patterns.size() != kPatternCount) std::abort();
        pattern::PatternSet::Builder b(patterns.size());
        pattern::PatternSet::Builder without(patterns.size());
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            for (const pattern::Pattern& form : patterns[i].forms()) {
                b.add(i, form);
                without.add(i, form);
            }
            if (needs_context(i)) without.always(i);
        }
        prefilter = b.build();
        prefilter_without_context = without.build();
    }

    static bool needs_context(std::size_t i) {
        if (i >= kPassportFirst && i <= kPassportLast) return kPassports[i - kPassportFirst].requires_context;
        return (i >= kDobFirst && i <= kDobLast) || i == kEin || (i >= kDriverFirst && i <= kDriverLast) ||
               i == kMbiCompact;
    }

    // Every match of one pattern, in text order.
    template <class Fn>
    void each(std::size_t index, std::string_view text, Fn&& fn) const {
        patterns[index].for_each(text, [&](pattern::Span s) {
            fn(s);
            return true;
        });
    }
};

PiiDetector::PiiDetector() : PiiDetector(pattern::RunAll{}) {}
PiiDetector::PiiDetector(const pattern::RunAll& run_all) : compiled_(std::make_shared<const Compiled>(run_all)) {}
PiiDetector::~PiiDetector() = default;
PiiDetector::PiiDetector(const PiiDetector&) = default;
PiiDetector& PiiDetector::operator=(const PiiDetector&) = default;
PiiDetector::PiiDetector(PiiDetector&&) noexcept = default;
PiiDetector& PiiDetector::operator=(PiiDetector&&) noexcept = default;

std::vector<Finding> PiiDetector::scan(std::string_view text) const {
    const Compiled& c = *compiled_;
    Scan scan(text);
    using enum FindingCategory;
    // A rule that reports a match only beside one of its keywords has nothing
    // to report on a text without any (most digit-heavy text), so its
    // patterns, often the ones with the most matches there, need not run.
    // The answer for every list comes from one pass, worked out the first
    // time a rule asks for it, or at once for a text without letters (where
    // the pass is cheap), so the prefilter can leave those rules out too.
    enum ContextList : std::size_t { kPassportContext, kDobContext, kEinContext, kDriverContext, kMedicareContext };
    const bool bypass = pattern::prefilter_bypassed();
    std::optional<std::uint32_t> context_lists;
    auto context_possible = [&](std::size_t list) {
        if (bypass) return true;
        if (!context_lists) {
            const std::span<const std::string_view> lists[] = {PASSPORT_KEYWORDS, DOB_KEYWORDS, EIN_KEYWORDS,
                                                               DRIVER_LICENSE_KEYWORDS, MEDICARE_KEYWORDS};
            context_lists = lists_with_possible_context(text, lists);
        }
        return ((*context_lists >> list) & 1u) != 0;
    };
    const pattern::PatternSet* prefilter = &c.prefilter;
    if (!bypass && letter_free(text) && !context_possible(kPassportContext) && !context_possible(kDobContext) &&
        !context_possible(kEinContext) && !context_possible(kDriverContext) && !context_possible(kMedicareContext))
        prefilter = &c.prefilter_without_context;
    const pattern::Candidates candidates = prefilter->candidates(text);
    auto each = [&](std::size_t index, auto&& fn) {
        if (candidates.contains(index)) c.each(index, text, fn);
    };

    auto always = [&](std::size_t index, FindingCategory category, std::string_view name, std::string_view severity,
                      std::string_view replacement) {
        each(index, [&](pattern::Span s) { scan.add(category, name, s, severity, replacement); });
    };
    auto validated = [&](std::size_t index, FindingCategory category, std::string_view name, std::string_view severity,
                         std::string_view replacement, bool (*valid)(std::string_view)) {
        each(index, [&](pattern::Span s) {
            if (valid(s.in(text))) scan.add(category, name, s, severity, replacement);
        });
    };
    // Dates of birth and driver licences: one span list per step, filled only
    // by reported matches.
    auto deduplicated = [&](std::size_t first, std::size_t last, std::size_t list,
                            std::span<const std::string_view> keywords, std::string_view name,
                            std::string_view replacement) {
        bool any = false;
        for (std::size_t i = first; i <= last; ++i) any = any || candidates.contains(i);
        if (!any || !context_possible(list)) return;
        SpanSet reported;
        for (std::size_t i = first; i <= last; ++i) {
            each(i, [&](pattern::Span s) {
                if (reported.contains(s) || !scan.context(s, keywords)) return;
                reported.insert(s);
                scan.add(Pii, name, s, "HIGH", replacement);
            });
            reported.next_pattern();
        }
    };

    always(kEmail, Pii, "EMAIL_ADDRESS", "MEDIUM", "[REDACTED_EMAIL]");
    always(kPhone, Pii, "PHONE_NUMBER", "MEDIUM", "[REDACTED_PHONE]");
    always(kPan, Pii, "PAN_CARD", "HIGH", "[REDACTED_PAN]");
    validated(kAadhaar, Pii, "AADHAAR_NUMBER", "HIGH", "[REDACTED_AADHAAR]", verhoeff_valid);
    always(kSsn, Pii, "US_SSN", "HIGH", "[REDACTED_SSN]");
    validated(kCard, Financial, "CREDIT_CARD", "HIGH", "[REDACTED_CARD]", luhn_valid);
    validated(kIban, Financial, "IBAN_CODE", "HIGH", "[REDACTED_IBAN]", iban_valid);
    validated(kAba, Financial, "ABA_ROUTING_NUMBER", "MEDIUM", "[REDACTED_ROUTING]", aba_routing_valid);
    always(kInternal, Internal, "INTERNAL_URL", "LOW", "[REDACTED_INTERNAL_URL]");

    for (std::size_t i = kPassportFirst; i <= kPassportLast; ++i) {
        const PassportEntry& entry = kPassports[i - kPassportFirst];
        if (entry.requires_context && candidates.contains(i) && !context_possible(kPassportContext)) continue;
        each(i, [&](pattern::Span s) {
            const bool near = scan.context(s, PASSPORT_KEYWORDS);
            if (entry.requires_context && !near) return;
            scan.add(Pii, entry.name, s, near ? "HIGH" : "MEDIUM", "[REDACTED_PASSPORT]");
        });
    }

    each(kMrz, [&](pattern::Span s) {
        const std::string_view zone = s.in(text);
        if (zone.size() >= kMrzLineLength && mrz_td3_valid(zone.substr(zone.size() - kMrzLineLength))) {
            scan.add(Pii, "PASSPORT_MRZ", s, "HIGH", "[REDACTED_MRZ]");
        }
    });
    validated(kGstin, Financial, "GSTIN", "HIGH", "[REDACTED_GSTIN]", gstin_valid);

    deduplicated(kDobFirst, kDobLast, kDobContext, DOB_KEYWORDS, "DATE_OF_BIRTH", "[REDACTED_DOB]");
    if (candidates.contains(kEin) && context_possible(kEinContext)) {
        each(kEin, [&](pattern::Span s) {
            if (scan.context(s, EIN_KEYWORDS)) scan.add(Pii, "US_EIN", s, "HIGH", "[REDACTED_EIN]");
        });
    }
    deduplicated(kDriverFirst, kDriverLast, kDriverContext, DRIVER_LICENSE_KEYWORDS, "US_DRIVER_LICENSE",
                 "[REDACTED_DRIVER_LICENSE]");

    each(kMbiHyphens, [&](pattern::Span s) {
        scan.add(Pii, "MEDICARE_MBI", s, scan.context(s, MEDICARE_KEYWORDS) ? "HIGH" : "MEDIUM",
                 "[REDACTED_MEDICARE_ID]");
    });
    if (candidates.contains(kMbiCompact) && context_possible(kMedicareContext)) {
        each(kMbiCompact, [&](pattern::Span s) {
            if (scan.context(s, MEDICARE_KEYWORDS)) scan.add(Pii, "MEDICARE_MBI", s, "HIGH", "[REDACTED_MEDICARE_ID]");
        });
    }
    always(kStreet, Pii, "US_STREET_ADDRESS", "MEDIUM", "[REDACTED_ADDRESS]");
    return scan.take();
}

}  // namespace nimbrel::pii
