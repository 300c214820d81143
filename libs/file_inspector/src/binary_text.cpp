/*
 * Turns raw little-endian fields and legacy 8-bit or UTF-16 text from the binary office formats
 * into doubles and UTF-8, and prints cell numbers the way the spreadsheet readers show them. The
 * text functions append to a string the caller owns, so readers can build one output across many
 * records.
 */
#include "binary_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "markdown.hpp"
#include "nimbrel/base/text.hpp"

namespace nimbrel::file_inspector::bin {

double f64(std::string_view s, std::size_t at) {
    std::uint64_t bits = u64(s, at);
    double d;
    // Copying the bits through memcpy reinterprets them as a double without an aliasing cast.
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

double rk_number(std::uint32_t rk) {
    double v;
    if (rk & 0x02) {
        // Bit 1 set: the upper 30 bits are a signed integer, and the arithmetic shift keeps its
        // sign; rk 0x0B gives 11 >> 2 = 2.
        v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        // The two flag bits are cleared and the 30 bits become a double's high word, with the low
        // word zero.
        const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
        std::memcpy(&v, &bits, sizeof v);
    }
    // Bit 0 scales by a hundredth, so rk 0x0B ends as 2 / 100 = 0.02.
    return (rk & 0x01) ? v / 100 : v;
}

void append_utf16le(std::string& out, std::string_view units) {
    const std::size_t n = units.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = u16(units, 2 * i);
        // A high surrogate followed by a low one forms one code point, and both units are
        // consumed; D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            char32_t low = u16(units, 2 * i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A lone surrogate, including a high one in the last unit, has no UTF-8 form and is
        // replaced.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        append_utf8(out, c);
    }
}

void append_cp1252(std::string& out, std::string_view bytes) {
    // 0x80-0x9F differ from Latin-1; the five unassigned bytes map to U+FFFD.
    static constexpr char16_t k80[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
    };
    for (char ch : bytes) {
        auto b = static_cast<std::uint8_t>(ch);
        if (b < 0x80)
            out += ch;
        else
            append_utf8(out, b < 0xA0 ? k80[b - 0x80] : char32_t{b});
    }
}

void append_latin1(std::string& out, std::string_view bytes) {
    for (char ch : bytes) {
        auto b = static_cast<std::uint8_t>(ch);
        if (b < 0x80)
            out += ch;
        else
            append_utf8(out, b);
    }
}

std::string number_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    // Zero is answered early, so negative zero also prints as "0".
    if (v == 0) return "0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    if (r.ec != std::errc()) return "0";
    // The shortest round-trip form from to_chars is handed to md::full_number, whose result is
    // returned.
    return md::full_number(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace nimbrel::file_inspector::bin
