#pragma once
// Check-digit validators for the identifiers the PII detector finds. Each is
// a pure function of one candidate's text: no state, no failure, any thread.
// Only ASCII digits count as digits; a decimal digit of another script is
// never read by its value, and makes the candidate invalid.
#include <optional>
#include <string_view>

namespace nimbrel::pii {

// Aadhaar number: Verhoeff check over the first twelve digits. White space
// between the digit groups is skipped; digits after the twelfth are ignored.
bool verhoeff_valid(std::string_view candidate);

// Payment card number: Luhn (ISO/IEC 7812-1). Space and hyphen separators are
// skipped.
bool luhn_valid(std::string_view candidate);

// IBAN in compact form: ISO 7064 MOD 97-10, length 15 to 34, no per-country
// length table.
bool iban_valid(std::string_view candidate);

// ABA routing number: nine digits, weights 3, 7, 1.
bool aba_routing_valid(std::string_view candidate);

// ICAO 9303 check digit of one field (weights 7, 3, 1; '<' counts 0), or none
// when the field holds a character outside the MRZ alphabet.
std::optional<int> mrz_check_digit(std::string_view field);

// Second line (44 characters) of a TD3 passport zone: the check digits of the
// document number, the date of birth and the date of expiry.
bool mrz_td3_valid(std::string_view line2);

// Indian GST identification number: 15 characters, base-36 check character.
bool gstin_valid(std::string_view candidate);

}  // namespace nimbrel::pii
