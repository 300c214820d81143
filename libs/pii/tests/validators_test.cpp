/*
 * Tests the checksum validators and `mrz_check_digit`, first against fixed vectors and edge cases,
 * then by changing valid vectors. Each is stored as a `Validator` so one table and two helpers can
 * drive them all. `expect_single_changes_rejected` swaps one character at chosen positions for
 * every other character of an alphabet. `expect_swaps_rejected` swaps adjacent differing
 * characters. Both first assert that the unchanged vector is valid. The swap helper takes a
 * predicate for the pairs a scheme cannot detect, so each test states exactly which errors its
 * scheme misses.
 */
#include "nimbrel/pii/validators.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nimbrel::pii {
namespace {

using Validator = std::function<bool(std::string_view)>;

// `valid` is the expected result. `name` only labels the failure message.
struct Case {
    const char* name;
    Validator validator;
    std::string candidate;
    bool valid;
};

// Published check vectors and the edge cases that pin behaviour, valid and not.
std::vector<Case> cases() {
    // Behaviours pinned here: Verhoeff allows space and no-break-space grouping and judges only
    // the first twelve digits of sixteen. Luhn allows spaces and hyphens. IBAN takes lower case
    // and lengths 15 to 34 but rejects spaces. Nine zeros pass the ABA check. The MRZ composite
    // and optional-data check digits are not verified. GSTIN takes upper case only. Non-ASCII
    // digits fail everywhere.
    return {
        // Verhoeff: the scheme's own 236 -> 3 example is too short for the
        // twelve-digit rule; Aadhaar-style numbers from the issuer's sandbox.
        {"verhoeff short published", verhoeff_valid, "2363", false},
        {"verhoeff aadhaar sandbox", verhoeff_valid, "999941057058", true},
        {"verhoeff aadhaar sandbox 2", verhoeff_valid, "999971658847", true},
        {"verhoeff grouped", verhoeff_valid, "4991 1866 5246", true},
        {"verhoeff nbsp groups", verhoeff_valid, "4991\u00a01866\u00a05246", true},
        {"verhoeff 16 digits, tail ignored", verhoeff_valid, "9999 4105 7058 1234", true},
        {"verhoeff 16 digits, other tail", verhoeff_valid, "9999 4105 7058 9870", true},
        {"verhoeff wrong check", verhoeff_valid, "999941057059", false},
        {"verhoeff eleven digits", verhoeff_valid, "99994105705", false},
        {"verhoeff empty", verhoeff_valid, "", false},
        {"verhoeff arabic-indic digit", verhoeff_valid, "9999 4105 7058 \u0661\u0662\u0663\u0664", false},
        {"verhoeff letter", verhoeff_valid, "99994105705X8", false},

        // Luhn: the ISO/IEC 7812 worked example and card-network test numbers.
        {"luhn published", luhn_valid, "79927398713", true},
        {"luhn published wrong", luhn_valid, "79927398710", false},
        {"luhn visa", luhn_valid, "4111111111111111", true},
        {"luhn visa spaces", luhn_valid, "4111 1111 1111 1111", true},
        {"luhn visa hyphens", luhn_valid, "4111-1111-1111-1111", true},
        {"luhn mastercard", luhn_valid, "5555555555554444", true},
        {"luhn amex", luhn_valid, "3782 822463 10005", true},
        {"luhn discover", luhn_valid, "6011111111111117", true},
        {"luhn visa off by one", luhn_valid, "4111111111111112", false},
        {"luhn empty", luhn_valid, "", false},
        {"luhn letter", luhn_valid, "4111a111111111111", false},

        // IBAN: the ISO 13616 examples; the country code is not looked up.
        {"iban gb", iban_valid, "GB82WEST12345698765432", true},
        {"iban de", iban_valid, "DE89370400440532013000", true},
        {"iban gb 2", iban_valid, "GB29NWBK60161331926819", true},
        {"iban unknown country code", iban_valid, "ZZ33WEST12345698765432", true},
        {"iban length 15", iban_valid, "QA4312345678901", true},
        {"iban length 34", iban_valid, "XK83123456789012345678901234567890", true},
        {"iban length 14", iban_valid, "QA431234567890", false},
        {"iban lower case", iban_valid, "gb82west12345698765432", true},
        {"iban wrong check", iban_valid, "GB83WEST12345698765432", false},
        {"iban spaces", iban_valid, "GB82 WEST 1234 5698 7654 32", false},
        {"iban too short", iban_valid, "GB82WEST123456", false},
        {"iban 35 chars", iban_valid, "GB82WEST12345698765432000000000000", false},
        {"iban digits first", iban_valid, "1282WEST12345698765432", false},

        // ABA routing numbers of Federal Reserve banks and a commercial bank.
        {"aba fed boston", aba_routing_valid, "011000015", true},
        {"aba chase", aba_routing_valid, "021000021", true},
        {"aba bny mellon", aba_routing_valid, "021000018", true},
        {"aba wrong check", aba_routing_valid, "021000019", false},
        {"aba nine zeros", aba_routing_valid, "000000000", true},
        {"aba eight digits", aba_routing_valid, "02100002", false},
        {"aba ten digits", aba_routing_valid, "0210000210", false},
        {"aba arabic-indic digit", aba_routing_valid, "02100002\u0661", false},

        // ICAO 9303 TD3 specimen (Anna Maria Eriksson, Utopia).
        {"mrz specimen", mrz_td3_valid, "L898902C36UTO7408122F1204159ZE184226B<<<<<10", true},
        {"mrz composite changed", mrz_td3_valid, "L898902C36UTO7408122F1204159ZE184226B<<<<<19", true},
        {"mrz optional check changed", mrz_td3_valid, "L898902C36UTO7408122F1204159ZE184226B<<<<<00", true},
        {"mrz document check changed", mrz_td3_valid, "L898902C37UTO7408122F1204159ZE184226B<<<<<10", false},
        {"mrz birth check changed", mrz_td3_valid, "L898902C36UTO7408123F1204159ZE184226B<<<<<10", false},
        {"mrz expiry check changed", mrz_td3_valid, "L898902C36UTO7408122F1204158ZE184226B<<<<<10", false},
        {"mrz short", mrz_td3_valid, "L898902C36UTO7408122F1204159ZE184226B<<<<<1", false},
        {"mrz lower case", mrz_td3_valid, "l898902C36UTO7408122F1204159ZE184226B<<<<<10", false},

        // GSTIN check character, base 36.
        {"gstin", gstin_valid, "27AAPFU0939F1ZV", true},
        {"gstin 2", gstin_valid, "29AAGCB7383J1Z4", true},
        {"gstin lower case", gstin_valid, "27aapfu0939f1zv", false},
        {"gstin short", gstin_valid, "27AAPFU0939F1Z", false},
        {"gstin non-ascii digit", gstin_valid, "2\u0667AAPFU0939F1ZV", false},
    };
}

TEST(Validators, PublishedVectorsAndEdgeCases) {
    // `EXPECT` rather than `ASSERT`, so every failing case is reported.
    for (const Case& c : cases()) {
        EXPECT_EQ(c.validator(c.candidate), c.valid) << c.name << ": " << c.candidate;
    }
}

// Weights 7, 3, 1 repeat from the left, and the sum is taken mod 10. For "740812": 49 + 12 + 0 +
// 56 + 3 + 2 = 122, giving 2. For "120415": 7 + 6 + 0 + 28 + 3 + 5 = 49, giving 9. "<" counts 0,
// so "<<<" and "" give 0. Lower case or "-" give `std::nullopt`.
TEST(Validators, MrzCheckDigit) {
    EXPECT_EQ(mrz_check_digit("L898902C3"), 6);
    EXPECT_EQ(mrz_check_digit("740812"), 2);
    EXPECT_EQ(mrz_check_digit("120415"), 9);
    EXPECT_EQ(mrz_check_digit("ZE184226B<<<<<"), 1);
    EXPECT_EQ(mrz_check_digit("<<<"), 0);
    EXPECT_EQ(mrz_check_digit(""), 0);
    EXPECT_EQ(mrz_check_digit("AB-1"), std::nullopt);
    EXPECT_EQ(mrz_check_digit("ab1"), std::nullopt);
}

constexpr std::string_view kBase36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The index in `kBase36`: '0'–'9' map to 0–9 and 'A'–'Z' to 10–35. Callers pass only characters
// from that set; "<" is mapped to 0 before this is called.
int value_of(char c) { return static_cast<int>(kBase36.find(c)); }

// Every change of one character at `positions` to another character of
// `alphabet` must be rejected.
void expect_single_changes_rejected(const Validator& valid, const std::string& vector,
                                    const std::vector<std::size_t>& positions, std::string_view alphabet) {
    // Asserting the original first makes sure each rejection comes from the change, not from a
    // vector that was never valid.
    ASSERT_TRUE(valid(vector)) << vector;
    for (std::size_t i : positions) {
        for (char c : alphabet) {
            if (c == vector[i]) continue;
            std::string changed = vector;
            changed[i] = c;
            EXPECT_FALSE(valid(changed)) << vector << " -> " << changed;
        }
    }
}

// Every swap of two differing neighbours at (i, i + 1) for i in `positions`
// must be rejected, except the pairs the scheme cannot see.
void expect_swaps_rejected(const Validator& valid, const std::string& vector, const std::vector<std::size_t>& positions,
                           const std::function<bool(char, char)>& undetectable) {
    ASSERT_TRUE(valid(vector)) << vector;
    for (std::size_t i : positions) {
        // Equal neighbours are skipped because the swap would leave the string unchanged. Each `i
        // + 1` must lie inside `vector`.
        if (vector[i] == vector[i + 1] || undetectable(vector[i], vector[i + 1])) continue;
        std::string swapped = vector;
        std::swap(swapped[i], swapped[i + 1]);
        EXPECT_FALSE(valid(swapped)) << vector << " -> " << swapped;
    }
}

// Half-open: `range(0, 12)` yields 0 to 11.
std::vector<std::size_t> range(std::size_t from, std::size_t to) {
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

auto never = [](char, char) { return false; };
constexpr std::string_view kDigits = "0123456789";

TEST(Validators, VerhoeffCatchesEverySingleChangeAndAdjacentSwap) {
    for (std::string v : {"999941057058", "999971658847", "499118665246"}) {
        // Verhoeff is expected to catch every single-digit change and every adjacent swap, so the
        // swap predicate is `never`.
        expect_single_changes_rejected(verhoeff_valid, v, range(0, 12), kDigits);
        expect_swaps_rejected(verhoeff_valid, v, range(0, 11), never);
    }
    // Only the first twelve digits of a sixteen-digit run take part.
    const std::string sixteen = "9999410570581234";
    expect_single_changes_rejected(verhoeff_valid, sixteen, range(0, 12), kDigits);
    // `range(0, 12)` includes the swap of positions 11 and 12. That moves a tail digit into the
    // twelfth place, so it must still be rejected even though the tail itself is ignored.
    expect_swaps_rejected(verhoeff_valid, sixteen, range(0, 12), never);
}

TEST(Validators, LuhnCatchesSingleChangesAndAllSwapsBut09) {
    // Swapping 0 and 9 leaves the Luhn sum unchanged (9 doubled is 18, whose digits add to 9), so
    // that pair is excluded.
    auto zero_nine = [](char a, char b) { return (a == '0' && b == '9') || (a == '9' && b == '0'); };
    for (std::string v : {"79927398713", "4111111111111111", "5555555555554444", "378282246310005", "6011111111111117",
                          "4012888888881881", "5105105105105100"}) {
        expect_single_changes_rejected(luhn_valid, v, range(0, v.size()), kDigits);
        expect_swaps_rejected(luhn_valid, v, range(0, v.size() - 1), zero_nine);
    }
    // The exception is real: 09 and 90 carry the same Luhn sum.
    EXPECT_TRUE(luhn_valid("5105105105105100"));
    // Worked from the right: 1 plus 9 doubled (18 → 9) plus 0 makes 10. For "901", 1 plus 0
    // doubled plus 9 also makes 10, so both pass.
    EXPECT_TRUE(luhn_valid("091"));
    EXPECT_TRUE(luhn_valid("901"));
}

TEST(Validators, IbanCatchesSingleChangesAndAdjacentSwaps) {
    for (std::string v : {"GB82WEST12345698765432", "DE89370400440532013000", "GB29NWBK60161331926819"}) {
        std::vector<std::size_t> digit_positions;
        // Only digits after the two-letter country code are changed, and only to other digits;
        // letters are left alone.
        for (std::size_t i = 2; i < v.size(); ++i) {
            if (v[i] >= '0' && v[i] <= '9') digit_positions.push_back(i);
        }
        expect_single_changes_rejected(iban_valid, v, digit_positions, kDigits);
        // Covers swaps from positions (4,5) to the end, plus (2,3), the two check digits. Swaps at
        // (0,1), (1,2) and (3,4) are not tested.
        expect_swaps_rejected(iban_valid, v, range(4, v.size() - 1), never);
        expect_swaps_rejected(iban_valid, v, {2}, never);
    }
}

TEST(Validators, AbaCatchesSingleChangesAndSwapsNotFiveApart) {
    // The test treats swaps of digits whose difference is a multiple of 5 as undetectable and
    // skips them; every other adjacent swap must fail.
    auto five_apart = [](char a, char b) { return (a - b) % 5 == 0; };
    for (std::string v : {"011000015", "021000021", "111000025", "122105155"}) {
        expect_single_changes_rejected(aba_routing_valid, v, range(0, 9), kDigits);
        expect_swaps_rejected(aba_routing_valid, v, range(0, 8), five_apart);
    }
}

TEST(Validators, MrzCatchesChangesInCheckedFieldsOnly) {
    const std::string specimen = "L898902C36UTO7408122F1204159ZE184226B<<<<<10";
    std::vector<std::size_t> checked;
    // Positions 0–9 are the document number and its check digit, 13–19 the birth date and its
    // check, and 21–27 the expiry date and its check.
    for (auto [from, to] : {std::pair{0, 10}, {13, 20}, {21, 28}}) {
        for (int i = from; i < to; ++i) checked.push_back(static_cast<std::size_t>(i));
    }
    std::vector<std::size_t> digits_only;
    for (std::size_t i : checked) {
        if (specimen[i] >= '0' && specimen[i] <= '9') digits_only.push_back(i);
    }
    expect_single_changes_rejected(mrz_td3_valid, specimen, digits_only, kDigits);
    // Weights 7, 3, 1 cannot tell apart values that differ by a multiple of 5.
    auto five_apart = [](char a, char b) {
        auto v = [](char c) { return c == '<' ? 0 : value_of(c); };
        return (v(a) - v(b)) % 5 == 0;
    };
    // Swaps stay inside each field's data, from (0,1) to (7,8), (13,14) to (17,18) and (21,22) to
    // (25,26), so no check digit is swapped.
    expect_swaps_rejected(mrz_td3_valid, specimen, range(0, 8), five_apart);
    expect_swaps_rejected(mrz_td3_valid, specimen, range(13, 18), five_apart);
    expect_swaps_rejected(mrz_td3_valid, specimen, range(21, 26), five_apart);
    // Nationality, sex, optional data and its checks are not checked.
    for (std::size_t i : {10u, 11u, 20u, 30u, 42u, 43u}) {
        std::string changed = specimen;
        changed[i] =
            changed[i] == '<'
                ? 'A'
                : (changed[i] >= '0' && changed[i] <= '9' ? static_cast<char>('0' + (changed[i] - '0' + 1) % 10) : 'X');
        EXPECT_TRUE(mrz_td3_valid(changed)) << changed;
    }
}

TEST(Validators, GstinCatchesSingleChangesAndSwapsButZeroZ) {
    auto zero_z = [](char a, char b) { return (a == '0' && b == 'Z') || (a == 'Z' && b == '0'); };
    for (std::string v : {"27AAPFU0939F1ZV", "29AAGCB7383J1Z4"}) {
        // Every position, the check character at 14 included, is changed to each of the other 35
        // base-36 characters.
        expect_single_changes_rejected(gstin_valid, v, range(0, 15), kBase36);
        // Pairs run from (0,1) to (12,13), so the check character is never swapped. Swaps of "0"
        // and "Z" are excluded as undetectable.
        expect_swaps_rejected(gstin_valid, v, range(0, 13), zero_z);
    }
}

}  // namespace
}  // namespace nimbrel::pii
