// Text helpers of extract_text: extension, lossy UTF-8, alphanumeric count, log escaping.
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "nimbrel/base/text.hpp"
#include "nimbrel/file_inspector/extract.hpp"

namespace nimbrel::file_inspector {

std::string_view file_extension(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    return dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
}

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
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else { out += kReplacement; ++i; continue; }
        std::size_t k = 1;
        for (; k < len; ++k) {
            if (i + k >= n) break;
            unsigned char b = p[i + k];
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == len) out.append(bytes.data() + i, len);
        else out += kReplacement;  // the maximal subpart p[i, i+k) becomes one U+FFFD
        i += k;
    }
    return out;
}

std::size_t count_alphanumerics(std::string_view utf8, std::size_t stop_at) {
    std::size_t count = 0, pos = 0;
    while (pos < utf8.size() && count < stop_at) {
        unsigned char c = static_cast<unsigned char>(utf8[pos]);
        if (c < 0x80) {
            ++pos;
            if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) ++count;
            continue;
        }
        char32_t cp = decode_utf8(utf8, pos);
        auto cat = u_charType(static_cast<UChar32>(cp));
        if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) || cat == U_DECIMAL_DIGIT_NUMBER ||
            cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER)
            ++count;
    }
    return count;
}

std::string escape_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x20 && c < 0x7F) { out += static_cast<char>(c); ++pos; continue; }
        std::size_t start = pos;
        char32_t cp = c < 0x80 ? (++pos, c) : decode_utf8(text, pos);
        if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\t') out += "\\t";
        else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        else if (cp == 0xFFFD && pos - start == 1) out += fmt::format("\\x{:02x}", c);  // not UTF-8
        else out.append(text.substr(start, pos - start));
    }
    return out;
}

}  // namespace nimbrel::file_inspector
