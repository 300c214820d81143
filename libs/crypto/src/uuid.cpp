/*
 * Builds, formats and parses 16-byte UUIDs. uuid_v4 fills every byte from fill_random and then
 * overwrites the version and variant bits. to_string hex-encodes the bytes and inserts the
 * hyphens. parse_uuid strips an optional URN prefix or braces, collects 32 hex digits and hands
 * them to hex_decode.
 */
#include "nimbrel/crypto/uuid.hpp"

#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/crypto/random.hpp"

namespace nimbrel::crypto {

std::string Uuid::to_string() const {
    std::string hex = hex_encode(bytes);
    std::string out;
    out.reserve(36);
    // Hex offsets 0, 8, 12, 16 and 20 with lengths 8, 4, 4, 4 and 12 give the 8-4-4-4-12 groups.
    out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4);
    out.append(1, '-').append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
    return out;
}

Result<Uuid> uuid_v4() {
    Uuid u;
    if (auto st = fill_random(u.bytes); !st) return std::unexpected(st.error());
    // The low nibble is kept and the high nibble becomes 4, so character 14 of to_string is always
    // '4'.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
    // The top two bits become 10, so character 19 of the string is one of 8, 9, a or b.
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return u;
}

Result<Uuid> parse_uuid(std::string_view text) {
    std::string_view t = text;
    constexpr std::string_view kUrn = "urn:uuid:";
    // A wrapper is stripped only at its exact lengths of 45 or 38. A wrapped body of any other
    // length fails the length check, and the error reports the full input length.
    if (t.size() == 45 && t.substr(0, kUrn.size()) == kUrn)
        t.remove_prefix(kUrn.size());
    else if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    std::string digits;
    if (t.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
            // Hyphens must appear at exactly 8, 13, 18 and 23. A hyphen anywhere else, or any
            // other character at those positions, fails.
            if (dash_pos != (t[i] == '-'))
                return fail("invalid UUID: unexpected character at offset " + std::to_string(i));
            if (!dash_pos) digits += t[i];
        }
    } else if (t.size() == 32) {
        // The simple form is not checked here; hex_decode rejects any non-hex character in it.
        digits = t;
    } else {
        return fail("invalid UUID: invalid length " + std::to_string(text.size()));
    }
    auto raw = hex_decode(digits);
    // hex_decode's offset is dropped, so this message does not say where the bad digit was.
    if (!raw) return fail("invalid UUID: invalid hex digit");
    Uuid u;
    std::copy(raw->begin(), raw->end(), u.bytes.begin());
    return u;
}

}  // namespace nimbrel::crypto
