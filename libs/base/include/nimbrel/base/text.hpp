#pragma once
// UTF-8 and text helpers. Every offset in the system is a UTF-8 byte offset.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

bool is_valid_utf8(std::string_view s);

// UTF-8 decoding that replaces each maximal subpart of an ill-formed
// sequence with U+FFFD (the Unicode standard's recommended practice).
std::string decode_utf8_lossy(std::string_view bytes);

// For log lines of text that came from outside: control characters (C0,
// DEL, C1) written as \n, \r, \t or \u{XX}, bytes that are not UTF-8 as \xXX.
std::string escape_control_chars(std::string_view text);

// Full Unicode lower-casing, language-neutral (the root locale's mappings, so
// one character may become several). Ill-formed UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view s);

// Decodes the code point that starts at byte `pos` of valid UTF-8 `s` and
// advances `pos` past it. On invalid input returns U+FFFD and advances one byte.
char32_t decode_utf8(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property (the 25 code points of PropList.txt).
bool is_unicode_whitespace(char32_t cp);
// Removes leading and trailing Unicode White_Space.
std::string_view trim_unicode(std::string_view s);
// Removes HTTP optional whitespace (SP and HTAB) at both ends.
std::string_view trim_ows(std::string_view s);

std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (either case), -1 for any other byte.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" with two hexadecimal digits becomes that byte; a "%" without them
// stays as it is. With `plus_is_space` (form encoding) "+" is a space.
std::string percent_decode(std::string_view s, bool plus_is_space = false);

}  // namespace nimbrel
