/*
 * Tests `PiiDetector::scan` from end to end, comparing its findings with expected lists for many
 * texts. Each finding is reduced by `summary` to one "NAME SEVERITY snippet" string, so a whole
 * expected vector can be compared with a single `EXPECT_EQ`. Most tests share one detector built
 * lazily by `detector()`. Other tests cover the byte-counted keyword margin, the category and
 * replacement of each rule, output order, random byte input and concurrent scans. The prefilter
 * tests scan each text twice, once normally and once inside a `PrefilterBypass` scope, and require
 * identical findings.
 */
#include "nimbrel/pii/pii_detector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "nimbrel/pattern/testing/equivalence.hpp"
#include "nimbrel/pattern/testing/linearity.hpp"
#include "nimbrel/pattern/testing/prefilter.hpp"

namespace nimbrel::pii {
namespace {

using common::Finding;
using common::FindingCategory;

// "NAME SEVERITY snippet" per finding, for compact expectations.
std::vector<std::string> summary(const std::vector<Finding>& findings) {
    std::vector<std::string> out;
    out.reserve(findings.size());
    // The snippet can itself hold spaces and line breaks (the MRZ rows), so these strings are only
    // for comparing whole findings, not for splitting back into fields.
    for (const Finding& f : findings) out.push_back(f.match_name + " " + f.severity + " " + f.snippet);
    return out;
}

// A function-local static is built once, on first use, and C++ makes that first construction
// thread-safe. Every test calls `scan` through this const reference.
const PiiDetector& detector() {
    static const PiiDetector d;
    return d;
}

// Two lines of a TD3 machine-readable zone. The second line is the same string whose check digits
// `mrz_td3_valid` is tested on in the validators test, so changing one digit here turns the MRZ
// rows below into non-matches.
const std::string kMrzLine1 = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<";
const std::string kMrzLine2 = "L898902C36UTO7408122F1204159ZE184226B<<<<<10";

// `name` only labels failure output. `expected` lists summary strings in the exact order `scan`
// must return them.
struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
};

// Built once and shared by the pinning test and by the prefilter test, which also scans all rows
// joined by newlines. The rows pin snippet edges: a "(" or "+" after a space is dropped, and a
// trailing "." before a space is dropped. They pin checksum rejections (Verhoeff, Luhn, GSTIN,
// MRZ) and keywords found inside longer words ("protein", "vehicle"). They also show one text can
// give findings from several rules.
const std::vector<Row>& pinning_rows() {
    static const std::vector<Row> rows = {
        {"empty", "", {}},
        {"no candidates", "nothing to see here, 42 apples", {}},
        {"email", "mail John.Doe+x@Example.co.uk now", {"EMAIL_ADDRESS MEDIUM John.Doe+x@Example.co.uk"}},
        {"phone, parenthesis after a space is left out",
         "call (555) 123-4567 today",
         {"PHONE_NUMBER MEDIUM 555) 123-4567"}},
        {"phone, plus after a space is left out", "call +1 555 123 4567", {"PHONE_NUMBER MEDIUM 1 555 123 4567"}},
        {"phone, parenthesis after a word character is kept",
         "tel(555) 123-4567",
         {"PHONE_NUMBER MEDIUM (555) 123-4567"}},
        {"PAN", "pan ABCDE1234F", {"PAN_CARD HIGH ABCDE1234F"}},
        {"Aadhaar grouped", "aadhaar 9999 4105 7058", {"AADHAAR_NUMBER HIGH 9999 4105 7058"}},
        {"Aadhaar sixteen digits judged on the first twelve",
         "id 9999 4105 7058 1234",
         {"AADHAAR_NUMBER HIGH 9999 4105 7058 1234"}},
        {"Aadhaar failing Verhoeff", "id 9999 4105 7059", {}},
        {"SSN", "ssn 123-45-6789", {"US_SSN HIGH 123-45-6789"}},
        {"card grouped with spaces", "card 4111 1111 1111 1111", {"CREDIT_CARD HIGH 4111 1111 1111 1111"}},
        {"card grouped with hyphens", "card 5555-5555-5555-4444", {"CREDIT_CARD HIGH 5555-5555-5555-4444"}},
        {"card compact amex", "amex 378282246310005", {"CREDIT_CARD HIGH 378282246310005"}},
        {"card failing Luhn", "card 4111 1111 1111 1112", {}},
        {"card after a non-ASCII letter", "\u00e94111111111111111", {}},
        {"IBAN compact", "iban GB82WEST12345698765432", {"IBAN_CODE HIGH GB82WEST12345698765432"}},
        {"IBAN with any country code", "iban ZZ33WEST12345698765432", {"IBAN_CODE HIGH ZZ33WEST12345698765432"}},
        {"IBAN grouped is not found", "iban GB82 WEST 1234 5698 7654 32", {}},
        {"routing, nine zeros", "routing 000000000", {"ABA_ROUTING_NUMBER MEDIUM 000000000"}},
        {"routing, non-ASCII digits rejected", "routing 0\u0662\u0661\u0660\u0660\u0660\u0660\u0662\u0661", {}},
        {"nine digits as routing, passport and licence",
         "passport and driver licence 021000021",
         {"ABA_ROUTING_NUMBER MEDIUM 021000021", "PASSPORT_NUMBER_US HIGH 021000021",
          "US_DRIVER_LICENSE HIGH 021000021"}},
        {"internal host with scheme",
         "see https://wiki.internal.com/page",
         {"INTERNAL_URL LOW https://wiki.internal.com"}},
        {"internal host any case", "at Jira.CORP.io.", {"INTERNAL_URL LOW Jira.CORP.io"}},
        {"internal host bare", "ping company.net", {"INTERNAL_URL LOW company.net"}},
        {"passport IN without keyword", "ref A1234567 ok", {"PASSPORT_NUMBER_IN MEDIUM A1234567"}},
        {"passport IN and AU with keyword",
         "passport A1234567",
         {"PASSPORT_NUMBER_IN HIGH A1234567", "PASSPORT_NUMBER_AU HIGH A1234567"}},
        {"letter and eight digits without keyword", "ref A12345678", {}},
        {"letter and eight digits with keyword", "Passport No: A12345678", {"PASSPORT_NUMBER_US HIGH A12345678"}},
        {"passport GB", "passport AB1234567", {"PASSPORT_NUMBER_GB HIGH AB1234567"}},
        {"passport KR", "passport M123A4567", {"PASSPORT_NUMBER_KR HIGH M123A4567"}},
        {"passport CA lower case", "reisepass ab123456", {"PASSPORT_NUMBER_CA HIGH ab123456"}},
        {"MRZ with LF at end of text",
         kMrzLine1 + "\n" + kMrzLine2,
         {"PASSPORT_MRZ HIGH " + kMrzLine1 + "\n" + kMrzLine2}},
        {"MRZ with CRLF and a following LF",
         kMrzLine1 + "\r\n" + kMrzLine2 + "\nnext",
         {"PASSPORT_MRZ HIGH " + kMrzLine1 + "\r\n" + kMrzLine2}},
        {"MRZ followed by CR", kMrzLine1 + "\n" + kMrzLine2 + "\r\n", {}},
        {"MRZ with a wrong check digit", kMrzLine1 + "\n" + "L898902C37UTO7408122F1204159ZE184226B<<<<<10", {}},
        {"GSTIN", "gst 27AAPFU0939F1ZV", {"GSTIN HIGH 27AAPFU0939F1ZV"}},
        {"GSTIN with wrong check", "gst 27AAPFU0939F1ZW", {}},
        {"date of birth, keyword in capitals", "DATE OF BIRTH: 12/05/1990", {"DATE_OF_BIRTH HIGH 12/05/1990"}},
        {"date of birth, month word", "born on 5 MAR 1990", {"DATE_OF_BIRTH HIGH 5 MAR 1990"}},
        {"date of birth, year first", "dob: 1990-03-05", {"DATE_OF_BIRTH HIGH 1990-03-05"}},
        {"same date twice gives two findings",
         "dob 01/02/1990, again dob 01/02/1990",
         {"DATE_OF_BIRTH HIGH 01/02/1990", "DATE_OF_BIRTH HIGH 01/02/1990"}},
        {"date without keyword", "meeting on 12/05/2024", {}},
        {"EIN keyword inside protein", "protein 12-3456789", {"US_EIN HIGH 12-3456789"}},
        {"EIN without keyword", "order 12-3456789", {}},
        {"driver licence",
         "driver license D1234567",
         {"PASSPORT_NUMBER_IN MEDIUM D1234567", "US_DRIVER_LICENSE HIGH D1234567"}},
        {"driver licence in Arabic-Indic digits",
         "lic# \u0661\u0662\u0663\u0664\u0665\u0666\u0667",
         {"US_DRIVER_LICENSE HIGH \u0661\u0662\u0663\u0664\u0665\u0666\u0667"}},
        {"MBI hyphens without keyword", "id 1EG4-TE5-MK73", {"MEDICARE_MBI MEDIUM 1EG4-TE5-MK73"}},
        {"MBI hyphens, hic inside vehicle", "vehicle 1EG4-TE5-MK73", {"MEDICARE_MBI HIGH 1EG4-TE5-MK73"}},
        {"MBI compact without keyword", "id 1EG4TE5MK73", {}},
        {"MBI compact with keyword", "medicare 1EG4TE5MK73", {"MEDICARE_MBI HIGH 1EG4TE5MK73"}},
        {"street address",
         "lives at 1600 Pennsylvania Avenue NW",
         {"US_STREET_ADDRESS MEDIUM 1600 Pennsylvania Avenue"}},
        {"street address, trailing dot left out before a space",
         "10 Downing St. London",
         {"US_STREET_ADDRESS MEDIUM 10 Downing St"}},
        {"street address, dot kept before a word character",
         "10 Downing St.London",
         {"US_STREET_ADDRESS MEDIUM 10 Downing St."}},
    };
    return rows;
}

TEST(PiiDetector, PinningExamplesAndEdgeCases) {
    // `EXPECT_EQ` rather than `ASSERT_EQ`, so every failing row is reported in one run, each
    // labelled with its name and text.
    for (const Row& r : pinning_rows()) {
        EXPECT_EQ(summary(detector().scan(r.text)), r.expected) << r.name << ": " << r.text;
    }
}

// The margin is measured in bytes, not characters. Each "é" is two bytes, so `pad` is 4 + 16 × 2 +
// 1 = 37 bytes, although it holds only 21 characters.
TEST(PiiDetector, ContextMarginIsFortyBytesEachSide) {
    // Padding of two-byte characters; the margin counts bytes.
    const std::string pad =
        std::string(4, '-') +
        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9" + " ";
    // With "ein" in front, the keyword's first byte sits 3 + 37 = 40 bytes before the match. The
    // "ein-" case moves it to 41 bytes, and that text must give no finding, which pins 40 as the
    // inclusive limit.
    ASSERT_EQ(pad.size() + 3, 40u);  // "ein" + pad puts the keyword's first byte 40 bytes before
    EXPECT_EQ(summary(detector().scan("ein" + pad + "12-3456789")), std::vector<std::string>{"US_EIN HIGH 12-3456789"});
    EXPECT_TRUE(detector().scan("ein-" + pad + "12-3456789").empty());
    // After the match: the keyword's last byte 40 bytes after the match's last.
    const std::string after = " " + std::string(36, 'x');
    EXPECT_EQ(detector().scan("12-3456789" + after + "ein").size(), 1u);
    EXPECT_TRUE(detector().scan("12-3456789" + after + "-ein").empty());
}

TEST(PiiDetector, FindingFieldsPerRule) {
    struct Expect {
        std::string text;
        FindingCategory category;
        std::string name, replacement;
    };
    // Financial covers card, IBAN, routing and GSTIN; Internal covers the URL rule; every other
    // rule here is Pii. A text may also set off other rules; those findings are ignored below.
    const std::vector<Expect> rows = {
        {"a@b.io", FindingCategory::Pii, "EMAIL_ADDRESS", "[REDACTED_EMAIL]"},
        {"555-123-4567", FindingCategory::Pii, "PHONE_NUMBER", "[REDACTED_PHONE]"},
        {"ABCDE1234F", FindingCategory::Pii, "PAN_CARD", "[REDACTED_PAN]"},
        {"999941057058", FindingCategory::Pii, "AADHAAR_NUMBER", "[REDACTED_AADHAAR]"},
        {"123-45-6789", FindingCategory::Pii, "US_SSN", "[REDACTED_SSN]"},
        {"4111111111111111", FindingCategory::Financial, "CREDIT_CARD", "[REDACTED_CARD]"},
        {"GB82WEST12345698765432", FindingCategory::Financial, "IBAN_CODE", "[REDACTED_IBAN]"},
        {"021000021", FindingCategory::Financial, "ABA_ROUTING_NUMBER", "[REDACTED_ROUTING]"},
        {"x.internal.io", FindingCategory::Internal, "INTERNAL_URL", "[REDACTED_INTERNAL_URL]"},
        {"A1234567", FindingCategory::Pii, "PASSPORT_NUMBER_IN", "[REDACTED_PASSPORT]"},
        {kMrzLine1 + "\n" + kMrzLine2, FindingCategory::Pii, "PASSPORT_MRZ", "[REDACTED_MRZ]"},
        {"27AAPFU0939F1ZV", FindingCategory::Financial, "GSTIN", "[REDACTED_GSTIN]"},
        {"dob 1990-01-01", FindingCategory::Pii, "DATE_OF_BIRTH", "[REDACTED_DOB]"},
        {"ein 12-3456789", FindingCategory::Pii, "US_EIN", "[REDACTED_EIN]"},
        {"permit X12345", FindingCategory::Pii, "US_DRIVER_LICENSE", "[REDACTED_DRIVER_LICENSE]"},
        {"1EG4-TE5-MK73", FindingCategory::Pii, "MEDICARE_MBI", "[REDACTED_MEDICARE_ID]"},
        {"1 Main St", FindingCategory::Pii, "US_STREET_ADDRESS", "[REDACTED_ADDRESS]"},
    };
    for (const Expect& e : rows) {
        const auto found = detector().scan(e.text);
        bool seen = false;
        for (const Finding& f : found) {
            // Filtering by name lets extra findings from other rules pass. `seen` still fails the
            // row if the named rule found nothing.
            if (f.match_name != e.name) continue;
            seen = true;
            EXPECT_EQ(f.category, e.category) << e.name;
            EXPECT_EQ(f.redacted_replacement, e.replacement) << e.name;
        }
        EXPECT_TRUE(seen) << e.name << " in " << e.text;
    }
}

// The emails come out in text order. The dates do not: 01/02/1990, which comes later in the text,
// precedes 1990-01-01. So position in the text alone does not order findings within the
// date-of-birth rule.
TEST(PiiDetector, OrderIsRuleOrderThenTextOrder) {
    const std::string text = "dob 1990-01-01 mail b@x.io, ein 12-3456789, mail a@x.io dob 01/02/1990";
    EXPECT_EQ(summary(detector().scan(text)),
              (std::vector<std::string>{"EMAIL_ADDRESS MEDIUM b@x.io", "EMAIL_ADDRESS MEDIUM a@x.io",
                                        "DATE_OF_BIRTH HIGH 01/02/1990", "DATE_OF_BIRTH HIGH 1990-01-01",
                                        "US_EIN HIGH 12-3456789"}));
}

// Listeners hand over valid UTF-8, but a stray byte must never crash a scan
// or produce a snippet that is not in the text.
TEST(PiiDetector, ArbitraryBytesAreScannedSafely) {
    // A 64-bit linear congruential generator with a fixed seed, so every run scans the same 300
    // texts. The top eight bits are used because they are the best mixed.
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(state >> 56);
    };
    // The seeds mix real identifiers with a truncated two-byte lead, a truncated three-byte
    // sequence, the byte 0xff and separators. This sets invalid UTF-8 right next to text that
    // would otherwise match.
    static const std::string_view kSeeds[] = {
        "passport A1234567", "4111 1111 1111 1111", "dob 1990-01-01", "\xc3", "\xe2\x82", "\xff", "\n", " "};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const unsigned pieces = 1 + next() % 12;
        for (unsigned i = 0; i < pieces; ++i) {
            if (next() % 2) {
                text += kSeeds[next() % std::size(kSeeds)];
            } else {
                // A raw byte from 0 to 255, NUL included.
                text += static_cast<char>(next());
            }
        }
        for (const Finding& f : detector().scan(text)) {
            ASSERT_FALSE(f.snippet.empty());
            // This only checks that the snippet occurs somewhere in the text, not at the position
            // where it was found.
            ASSERT_NE(text.find(f.snippet), std::string::npos) << f.match_name;
        }
    }
}

TEST(PiiDetector, ConcurrentScansAgree) {
    // Its own detector, shared by four threads through the by-reference capture, so all threads
    // call `scan` on one const object.
    const PiiDetector d;
    std::string text;
    for (int i = 0; i < 50; ++i) text += "mail a@b.io card 4111 1111 1111 1111 passport A1234567 dob 1990-01-01\n";
    const auto expected = d.scan(text);
    // Each line gives 5 findings (email, card, two passport rules, date of birth). 50 lines × 5 =
    // 250.
    ASSERT_EQ(expected.size(), 250u);
    std::vector<std::thread> threads;
    threads.reserve(4);
    // Each thread writes only its own slot in `ok`, and the main thread reads it only after every
    // `join`, so no lock is needed.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // The whole result vector must equal the single-threaded one on each of the 20 scans.
            for (int i = 0; i < 20; ++i) ok[t] += d.scan(text) == expected ? 1 : 0;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, std::vector<int>(4, 20));
}

// The prefilter only skips patterns that have no match in the text, so the
// findings are byte for byte those of a scan without it.
TEST(PiiPrefilter, SameFindingsAsWithout) {
    // Every pinned row is one text, plus all rows joined with newlines, so the rules also meet
    // each other's identifiers in one text.
    std::vector<std::string> texts;
    std::string all;
    for (const Row& r : pinning_rows()) {
        texts.push_back(r.text);
        all += r.text + "\n";
    }
    texts.push_back(all);
    // Random glue of identifiers, keywords, stray bytes and non-ASCII text.
    static const std::string_view kPieces[] = {"passport ",
                                               "A1234567",
                                               "4111 1111 1111 1111",
                                               "dob ",
                                               "1990-01-01",
                                               "ein ",
                                               "12-3456789",
                                               "medicare ",
                                               "1EG4TE5MK73",
                                               "a@b.io",
                                               "555-123-4567",
                                               "GB82WEST12345698765432",
                                               "x.internal.io",
                                               "1 Main St",
                                               "\xc3",
                                               "\xff",
                                               "\u00e9",
                                               "\u0663\u0664",
                                               "\u00a0",
                                               "\n",
                                               " ",
                                               "-",
                                               "/",
                                               "0",
                                               "7",
                                               "Z"};
    std::uint64_t state = 99;
    // The same generator with another seed, taking bits from 33 up modulo `n`. This gives 1 to 24
    // pieces per text below.
    auto next = [&](unsigned n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>((state >> 33) % n);
    };
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const unsigned pieces = 1 + next(24);
        for (unsigned i = 0; i < pieces; ++i) text += kPieces[next(std::size(kPieces))];
        texts.push_back(std::move(text));
    }
    // Each near miss is a pinned match cut one character short. They feed a large generated text
    // (256 << 10 = 262144 is the size argument) where candidates almost match everywhere.
    const std::string_view near[] = {"passport A123456", "4111 1111 1111 111", "dob 1990-01-", "12-345678"};
    texts.push_back(pattern::testing::adversarial_text(256 << 10, near));
    const PiiDetector d;
    std::size_t with_findings = 0;
    for (const std::string& text : texts) {
        const auto filtered = d.scan(text);
        std::vector<Finding> full;
        {
            // The bypass lasts only for this block, so the next loop's filtered scan runs with the
            // prefilter again.
            pattern::testing::PrefilterBypass bypass;
            full = d.scan(text);
        }
        // `ASSERT` stops at the first mismatch. The message shows only the first 200 bytes,
        // escaped, since texts can be large and hold raw bytes.
        ASSERT_TRUE(filtered == full) << pattern::testing::escape_for_display(text.substr(0, 200));
        with_findings += full.empty() ? 0 : 1;
    }
    // This guards against the comparison passing only because both scans find nothing: more than
    // half the texts must yield findings.
    EXPECT_GT(with_findings, texts.size() / 2);
}

// Rules that need a keyword skip their patterns on a text without any: on
// digit runs with a keyword (or a near miss) planted at the text's edges and
// between runs, the findings are those of the full scan.
TEST(PiiPrefilter, KeywordShortcutOnDigitRuns) {
    // Builds at least 4000 bytes of digit runs 1 to 9 long. `(s >> 60)` is 0 to 15, and % 9 plus 1
    // gives the length. Each run is followed by one of the seven separators in " -/.()\n".
    std::string digits;
    std::uint64_t s = 7;
    while (digits.size() < 4000) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const unsigned len = 1 + (s >> 60) % 9;
        for (unsigned i = 0; i < len; ++i) digits += static_cast<char>('0' + (s >> (4 * i)) % 10);
        digits += " -/.()\n"[(s >> 40) % 7];
    }
    // The empty string is the unchanged baseline. The rest are keywords in several cases, keywords
    // inside words ("protein"), near misses ("drive", "d.o."), single non-ASCII characters and two
    // identifiers that match on their own.
    const std::string planted[] = {"",         "dob ",      "DOB",      "Driver ",      "licence",  "ein",
                                   "protein ", "passport ", "MEDICARE", "mbi",          "d.o.",     "drive",
                                   "\u00e9",   "\u0663",    "\u212a",   "1EG4TE5MK73 ", "A1234567 "};
    const PiiDetector& d = detector();
    std::size_t with_context = 0;
    for (const std::string& p : planted) {
        // Each plant goes at the start, the middle and the end, to test the text's edges as well
        // as a spot between runs.
        for (std::size_t at : {std::size_t{0}, digits.size() / 2, digits.size()}) {
            std::string text = digits;
            text.insert(at, p);
            const auto fast = d.scan(text);
            std::vector<Finding> full;
            {
                pattern::testing::PrefilterBypass bypass;
                full = d.scan(text);
            }
            ASSERT_TRUE(fast == full) << "planted \"" << p << "\" at " << at;
            // Counts texts, not findings: the `break` stops at the first finding from a rule that
            // needs a keyword.
            for (const Finding& f : full)
                if (f.match_name == "US_DRIVER_LICENSE" || f.match_name == "DATE_OF_BIRTH" ||
                    f.match_name == "US_EIN" || f.match_name == "PASSPORT_NUMBER_US") {
                    ++with_context;
                    break;
                }
        }
    }
    // Not vacuous: the keywords do bring findings that need them.
    EXPECT_GE(with_context, 5u);
}

}  // namespace
}  // namespace nimbrel::pii
