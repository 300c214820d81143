/*
 * Converts bytes to and from lower-case hex and padded standard base64. Both encoders size their
 * output string up front and fill it in place. Both decoders check every character and report the
 * offset of the first bad one. The hex decoder reads digits through hex_digit_value from the base
 * text library. The base64 decoder looks symbols up in a 256-entry table built at compile time,
 * and it rejects any input that is not in canonical form.
 */
#include "nimbrel/crypto/encoding.hpp"

#include <array>

#include "nimbrel/base/text.hpp"

namespace nimbrel::crypto {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value maps to -1 except the 64 alphabet characters, which map to their 6-bit value.
// '=' stays -1, so padding is only accepted where the decoder has already stripped it off the end.
constexpr std::array<std::int8_t, 256> make_b64_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kB64Table = make_b64_table();

std::unexpected<Error> b64_error(std::string what) { return fail("invalid base64: " + std::move(what)); }
}  // namespace

std::string hex_encode(ByteView data) {
    std::string out;
    out.resize(data.size() * 2);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The high nibble comes first, so 0x7f becomes "7f".
        out[2 * i] = kHex[data.data()[i] >> 4];
        out[2 * i + 1] = kHex[data.data()[i] & 0x0f];
    }
    return out;
}

Result<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("invalid hex: odd number of digits");
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_digit_value(text[2 * i]);
        int lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return fail("invalid hex: invalid character at offset " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string base64_encode(ByteView data) {
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    // Each started group of three bytes gives four characters, all prefilled with '='. The tail
    // branches overwrite only the symbols the data fills, so 5 bytes give (5+2)/3*4 = 8
    // characters, the last one a '='.
    std::string out((n + 2) / 3 * 4, '=');
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8 | p[i + 2];
        o[0] = kB64[v >> 18 & 63];
        o[1] = kB64[v >> 12 & 63];
        o[2] = kB64[v >> 6 & 63];
        o[3] = kB64[v & 63];
    }
    // One leftover byte gives two symbols and leaves two '='. For example "f" (0x66) gives v =
    // 0x660000, whose indexes 25 and 32 make "Zg==". Two leftover bytes give three symbols and
    // leave one '='.
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        o[0] = kB64[v >> 18 & 63];
        o[1] = kB64[v >> 12 & 63];
    } else if (n - i == 2) {
        std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8;
        o[0] = kB64[v >> 18 & 63];
        o[1] = kB64[v >> 12 & 63];
        o[2] = kB64[v >> 6 & 63];
    }
    return out;
}

// An empty input passes every check and decodes to no bytes.
Result<Bytes> base64_decode(std::string_view text) {
    std::size_t n = text.size();
    // Locate padding: at most two '=' and only at the very end.
    std::size_t pad = 0;
    while (pad < n && pad < 3 && text[n - 1 - pad] == '=') ++pad;
    std::size_t body = n - pad;
    for (std::size_t i = 0; i < body; ++i) {
        // Characters are checked before the length. "Zm9v\n" therefore reports the offset of the
        // newline, and in "Zg==Zg==" the '=' at offset 2 lies inside the body and fails there.
        if (kB64Table[static_cast<unsigned char>(text[i])] < 0)
            return b64_error("invalid byte at offset " + std::to_string(i));
    }
    // For "Zg===", pad is 3 and body is 2, so the error names offset 2, the first '='.
    if (pad > 2) return b64_error("invalid byte at offset " + std::to_string(body));
    // For example "Zm9vY" has clean characters but fails here as "invalid length 5".
    if (n % 4 != 0) return b64_error("invalid length " + std::to_string(n));
    Bytes out;
    out.reserve(n / 4 * 3);
    // Padding counts only trailing '=', so only the last group can be short. Its missing symbols
    // shift in as zero bits, which keeps v at 24 bits.
    for (std::size_t i = 0; i < n; i += 4) {
        bool last = i + 4 == n;
        std::size_t symbols = last ? 4 - pad : 4;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            v <<= 6;
            if (k < symbols) v |= static_cast<std::uint32_t>(kB64Table[static_cast<unsigned char>(text[i + k])]);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (symbols == 4) out.push_back(static_cast<std::uint8_t>(v));
        // Canonical form: the bits that the padding drops must be zero.
        if ((symbols == 2 && (v & 0xffff) != 0) || (symbols == 3 && (v & 0xff) != 0))
            return b64_error("non-canonical trailing bits at offset " + std::to_string(i + symbols - 1));
    }
    return out;
}

}  // namespace nimbrel::crypto
