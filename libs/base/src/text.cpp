/*
 * Byte-level UTF-8 helpers and text cleanups: a strict validator, a lenient single code point
 * decoder and an encoder, Unicode and HTTP white space trimming, ASCII and full Unicode
 * lowercasing, percent decoding, lossy repair of ill-formed bytes and escaping of control
 * characters. The functions keep no state. trim_unicode and escape_control_chars step through text
 * with decode_utf8.
 */
#include "nimbrel/base/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

namespace nimbrel {

// This is a strict check. Lead bytes C0, C1 and F5 to FF fail at once, and every continuation byte
// must be 10xxxxxx. The decoded value then rules out overlong 3- and 4-byte forms, surrogates and
// values past U+10FFFF; for example, ED A0 80 decodes to 0xD800 and fails.
bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else
            return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        i += len;
    }
    return true;
}

// Reads one code point at pos and advances pos; pos must be below s.size(). A bad lead byte, a
// cut-off sequence or a bad continuation yields U+FFFD and advances one byte only. Overlong forms
// and surrogates are not checked here.
char32_t decode_utf8(std::string_view s, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    unsigned char c = p[pos];
    if (c < 0x80) {
        ++pos;
        return c;
    }
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    // The lead byte's payload mask is 0x7F >> len: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[pos + k] & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (p[pos + k] & 0x3F);
    }
    pos += len;
    return cp;
}

// Encodes cp in the shortest form for its range; for example, U+00E9 becomes C3 A9 and U+1F600
// becomes F0 9F 98 80.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// These are the code points Unicode gives the White_Space property; U+200B zero width space is not
// among them.
bool is_unicode_whitespace(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The front is trimmed by decoding whole code points. The back is trimmed by stepping over
// continuation bytes to the lead byte, never below start. For "x" then C2 A0, end 3 steps back to
// b = 1, U+00A0 decodes as white space, and end becomes 1.
std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        if (!is_unicode_whitespace(decode_utf8(s, next))) break;
        start = next;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
        std::size_t probe = b;
        if (!is_unicode_whitespace(decode_utf8(s, probe))) break;
        end = b;
    }
    return s.substr(start, end - start);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A percent sign becomes a byte only when two hex digits follow it, so "100%", "%4" and "%zz" are
// copied as they are. The output may hold NUL or bytes that are not UTF-8; "%00" gives one zero
// byte.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (plus_is_space && s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
                   hex_digit_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Copies well-formed UTF-8 and replaces each maximal ill-formed subpart with one U+FFFD. lo and hi
// bound only the second byte, and E0, ED, F0 and F4 narrow that range.
std::string decode_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            // Copy the ASCII run in one go.
            std::size_t j = i + 1;
            while (j < n && p[j] < 0x80) ++j;
            out.append(bytes.data() + i, j - i);
            i = j;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if (c == 0xED) {
            len = 3;
            hi = 0x9F;
        } else if (c >= 0xE1 && c <= 0xEF)
            len = 3;
        else if (c == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (c == 0xF4) {
            len = 4;
            hi = 0x8F;
        } else if (c >= 0xF1 && c <= 0xF3)
            len = 4;
        else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len; ++k) {
            if (i + k >= n) break;
            unsigned char b = p[i + k];
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == len)
            out.append(bytes.data() + i, len);
        else
            out += kReplacement;  // the maximal subpart p[i, i+k) becomes one U+FFFD
        // Advancing by k rather than len leaves the byte that broke a sequence to start its own
        // step. ED A0 80 stops at k = 1 because A0 exceeds 9F, and A0 and 80 each become a
        // replacement, three in all.
        i += k;
    }
    return out;
}

std::string escape_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++pos;
            continue;
        }
        std::size_t start = pos;
        char32_t cp = c < 0x80 ? (++pos, c) : decode_utf8(text, pos);
        if (cp == '\n')
            out += "\\n";
        else if (cp == '\r')
            out += "\\r";
        else if (cp == '\t')
            out += "\\t";
        else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        else if (cp == 0xFFFD && pos - start == 1)
            out += fmt::format("\\x{:02x}", c);  // not UTF-8
        else
            out.append(text.substr(start, pos - start));
    }
    return out;
}

// Pure ASCII is lowered byte by byte. Anything else goes through ICU with the root locale, so
// lowering is full and language-neutral: Σ at a word end becomes ς, İ becomes i plus a combining
// dot, and ill-formed bytes come out as U+FFFD.
std::string unicode_lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s)
        if (c >= 0x80) ascii = false;
    if (ascii) {
        std::string out(s);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Strips only space and horizontal tab, the optional white space of HTTP headers; NBSP, CR and LF
// stay.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace nimbrel
