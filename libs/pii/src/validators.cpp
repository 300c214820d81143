/*
 * Checksum tests that decide whether a pattern match is a real identifier: a twelve-digit Verhoeff
 * check, Luhn, the IBAN mod-97 rule, a 3-7-1 weighted routing sum, 7-3-1 weighted MRZ check digits
 * and a base-36 GSTIN check character. Each takes the matched text and, apart from the separators
 * some of them skip, turns down any character outside its alphabet instead of ignoring it. None
 * keeps state between calls, so they may be called in any order.
 */
#include "nimbrel/pii/validators.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "nimbrel/base/text.hpp"

namespace nimbrel::pii {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Multiplication table of the dihedral group D5 and the position permutation,
// as published with the Verhoeff scheme.
constexpr std::uint8_t kVerhoeffD[10][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, {2, 3, 4, 0, 1, 7, 8, 9, 5, 6},
    {3, 4, 0, 1, 2, 8, 9, 5, 6, 7}, {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
    {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3}, {8, 7, 6, 5, 9, 3, 2, 1, 0, 4},
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
};
constexpr std::uint8_t kVerhoeffP[8][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4}, {5, 8, 0, 3, 7, 9, 6, 1, 4, 2},
    {8, 9, 1, 6, 0, 4, 3, 5, 2, 7}, {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
    {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8},
};

constexpr std::string_view kBase36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Digits give 0-9 and upper-case letters 10-35, so 'Z' gives 35; anything else, lower case
// included, gives -1 for the caller to turn down.
int base36_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (is_ascii_upper(c)) return c - 'A' + 10;
    return -1;
}

}  // namespace

// Digits are stored in reading order and the check walks them from the right, position i using
// permutation row i mod 8; the number passes only when the running product ends at 0.
bool verhoeff_valid(std::string_view candidate) {
    std::array<std::uint8_t, 12> digits{};
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < candidate.size()) {
        const char c = candidate[pos];
        if (is_ascii_digit(c)) {
            // Digits past the twelfth are counted but not stored, so the check reads only the
            // first twelve.
            if (count < digits.size()) digits[count] = static_cast<std::uint8_t>(c - '0');
            ++count;
            ++pos;
            continue;
        }
        // Group separators are white space; anything else (a digit of another
        // script, a letter) means this is not an Aadhaar number.
        if (!is_unicode_whitespace(decode_utf8(candidate, pos))) return false;
    }
    if (count < digits.size()) return false;
    unsigned c = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        c = kVerhoeffD[c][kVerhoeffP[i % 8][digits[digits.size() - 1 - i]]];
    }
    return c == 0;
}

// Walking from the right, digits at odd positions are doubled and reduced by 9 when above 9; "4111
// 1111 1111 1111" gives 8 for the even positions plus 14 and 8 for the odd ones, 30, so it passes.
bool luhn_valid(std::string_view candidate) {
    unsigned sum = 0;
    std::size_t position = 0;  // from the right
    bool any = false;
    for (std::size_t i = candidate.size(); i-- > 0;) {
        const char c = candidate[i];
        if (c == ' ' || c == '-') continue;
        if (!is_ascii_digit(c)) return false;
        unsigned d = static_cast<unsigned>(c - '0');
        if (position % 2 == 1) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
        ++position;
        any = true;
    }
    // any makes an empty text, or one of separators only, fail instead of passing with a sum of 0.
    return any && sum % 10 == 0;
}

// The first four characters move to the end, letters count as two digits (A is 10), and the
// resulting number mod 97 must be 1; the length must be 15 to 34 and the first two characters
// letters of either case.
bool iban_valid(std::string_view candidate) {
    if (candidate.size() < 15 || candidate.size() > 34) return false;
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (!is_ascii_upper(upper(candidate[0])) || !is_ascii_upper(upper(candidate[1]))) return false;
    unsigned r = 0;
    // Read from the fifth character on and then the first four, without
    // building the rearranged copy.
    for (std::size_t k = 0; k < candidate.size(); ++k) {
        // Index (k + 4) mod size reads positions 4 to the end and then 0 to 3; for 22 characters,
        // k = 18 reads position 0.
        const char c = upper(candidate[(k + 4) % candidate.size()]);
        if (is_ascii_digit(c)) {
            r = (10 * r + static_cast<unsigned>(c - '0')) % 97;
        } else if (is_ascii_upper(c)) {
            // A letter's value 10-35 takes two decimal digits, hence 100 * r; r stays below 97, so
            // the sum cannot overflow.
            r = (100 * r + static_cast<unsigned>(c - 'A' + 10)) % 97;
        } else {
            return false;
        }
    }
    return r == 1;
}

// Weights 3, 7, 1 repeat over the nine digits; "021000021" sums 14 + 1 + 14 + 1 = 30, a multiple
// of 10, so it passes.
bool aba_routing_valid(std::string_view candidate) {
    if (candidate.size() != 9) return false;
    static constexpr unsigned kWeights[3] = {3, 7, 1};
    unsigned sum = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        if (!is_ascii_digit(candidate[i])) return false;
        sum += kWeights[i % 3] * static_cast<unsigned>(candidate[i] - '0');
    }
    return sum % 10 == 0;
}

// Filler '<' counts 0, digits and upper-case letters their base-36 value; the check digit is the
// weighted sum mod 10, or nullopt on any other character.
std::optional<int> mrz_check_digit(std::string_view field) {
    static constexpr int kWeights[3] = {7, 3, 1};
    int sum = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        const int v = c == '<' ? 0 : base36_value(c);
        if (v < 0) return std::nullopt;
        sum += v * kWeights[i % 3];
    }
    return sum % 10;
}

// Only three fields of the 44-character line are checked: positions 0-8 against 9, 13-18 against
// 19 and 21-26 against 27, each check a plain ASCII digit.
bool mrz_td3_valid(std::string_view line2) {
    if (line2.size() != 44) return false;
    struct Field {
        std::size_t pos, len, check;
    };
    static constexpr Field kFields[] = {{0, 9, 9}, {13, 6, 19}, {21, 6, 27}};
    for (const Field& f : kFields) {
        const auto digit = mrz_check_digit(line2.substr(f.pos, f.len));
        const char check = line2[f.check];
        if (!digit || !is_ascii_digit(check) || *digit != check - '0') return false;
    }
    return true;
}

// The first fourteen characters are read as base 36, odd positions doubled, each product folded as
// quotient plus remainder by 36; a sum of 71 leaves 35, so the check character must be '1'.
bool gstin_valid(std::string_view candidate) {
    if (candidate.size() != 15) return false;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 14; ++i) {
        const int v = base36_value(candidate[i]);
        if (v < 0) return false;
        const unsigned product = static_cast<unsigned>(v) * (i % 2 == 0 ? 1u : 2u);
        sum += product / 36 + product % 36;
    }
    // The outer mod 36 maps a sum that is a multiple of 36 to '0' rather than to index 36, past
    // the end of kBase36.
    const unsigned check = (36 - sum % 36) % 36;
    return candidate[14] == kBase36[check];
}

}  // namespace nimbrel::pii
