#pragma once
// Personal, financial and internal identifiers: e-mail addresses, phone
// numbers, national and tax identifiers, payment cards, bank accounts,
// passports, dates of birth, driver licences, Medicare ids, street addresses
// and internal host names. Checksums and nearby keywords keep ordinary
// numbers from being reported.
#include <memory>
#include <string_view>
#include <vector>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/pattern/pattern.hpp"

namespace nimbrel::pii {

// Keyword lists of the context test, lower case.
inline constexpr std::string_view PASSPORT_KEYWORDS[] = {
    "passport number", "passport no",     "passport#",   "passport #",       "passport id",
    "travel document", "document number", "document no", "passport details", "passport",
    "passeport",       "pasaporte",       "passaporte",  "reisepass",        "passaporto",
};
inline constexpr std::string_view DOB_KEYWORDS[] = {
    "date of birth", "d.o.b",        "dob",           "birth date",    "born on",      "born:",
    "pate of bith",  "date of bith", "date ol birth", "dale of birth", "date of birh", "naissance",
    "nacimiento",    "nascimento",   "geburt",        "nascita",
};
inline constexpr std::string_view EIN_KEYWORDS[] = {
    "ein", "employer identification number", "federal tax id", "fein", "tax id number", "taxpayer id",
};
inline constexpr std::string_view DRIVER_LICENSE_KEYWORDS[] = {
    "driver", "driving", "license", "licence", "permit", "lic#", "dl#", "dls",
};
inline constexpr std::string_view MEDICARE_KEYWORDS[] = {
    "medicare", "mbi", "beneficiary", "cms", "medicaid", "hic", "hicn", "insurance id",
};

class PiiDetector {
public:
    // Compiles every pattern once. The patterns are fixed: one that does not
    // compile stops the program.
    PiiDetector();
    // The same, the patterns compiled side by side through `run_all`.
    explicit PiiDetector(const pattern::RunAll& run_all);
    ~PiiDetector();
    PiiDetector(const PiiDetector&);
    PiiDetector& operator=(const PiiDetector&);
    PiiDetector(PiiDetector&&) noexcept;
    PiiDetector& operator=(PiiDetector&&) noexcept;

    // Findings in rule order, then text order. Safe to call from many threads
    // at once; every call keeps its scratch state to itself.
    std::vector<common::Finding> scan(std::string_view text) const;

private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace nimbrel::pii
