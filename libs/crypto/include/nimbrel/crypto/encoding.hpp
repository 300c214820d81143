#pragma once
// Hex and standard base64 (RFC 4648, '+' '/' and '=' padding).
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"
#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

// Lower-case, two digits per byte.
std::string hex_encode(ByteView data);
// Either case; an odd length or a non-hex character is an error.
Result<Bytes> hex_decode(std::string_view text);

std::string base64_encode(ByteView data);
// Strict: only the standard alphabet, length a multiple of four, padding only
// at the end and the unused bits of the last symbol zero (the canonical form),
// no white space. Errors name the offending offset.
Result<Bytes> base64_decode(std::string_view text);

}  // namespace nimbrel::crypto
