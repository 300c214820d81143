#pragma once
// Little-endian fields and the legacy text encodings of the binary office
// formats (internal).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::file_inspector::bin {

// Callers check the bounds; these only assemble the bytes.
inline std::uint16_t u16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
}
inline std::uint32_t u32(std::string_view s, std::size_t at) {
    return static_cast<std::uint32_t>(u16(s, at)) | static_cast<std::uint32_t>(u16(s, at + 2)) << 16;
}
inline std::uint64_t u64(std::string_view s, std::size_t at) {
    return static_cast<std::uint64_t>(u32(s, at)) | static_cast<std::uint64_t>(u32(s, at + 4)) << 32;
}
double f64(std::string_view s, std::size_t at);
// A spreadsheet RK number: 30 bits of an integer or of a double's high half,
// optionally in hundredths.
double rk_number(std::uint32_t rk);

// UTF-16LE code units (an odd trailing byte is dropped); unpaired surrogates
// become U+FFFD.
void append_utf16le(std::string& out, std::string_view units);
// Windows-1252, the code page of 8-bit text in these formats.
void append_cp1252(std::string& out, std::string_view bytes);
// Latin-1: the low bytes of UTF-16 code units, as in "compressed" strings.
void append_latin1(std::string& out, std::string_view bytes);

// A cell number in full digits, as the spreadsheet readers print them:
// integers without a fraction, others in the shortest form that reads back
// the same value, never with an exponent.
std::string number_text(double v);

}  // namespace nimbrel::file_inspector::bin
