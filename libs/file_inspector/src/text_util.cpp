// Text helpers of extract_text: extension and alphanumeric count.
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "nimbrel/base/text.hpp"
#include "nimbrel/file_inspector/extract.hpp"

namespace nimbrel::file_inspector {

std::string_view file_extension(std::string_view file_name) {
    // The text after the last dot: "a.tar.gz" gives "gz", "name." gives "", and a name without a
    // dot is returned whole.
    auto dot = file_name.rfind('.');
    return dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
}

// Stops as soon as `stop_at` is reached, so the result is min(actual count, stop_at). ASCII uses a
// fast path, where `| 0x20` folds upper case onto lower case. Other code points are decoded and
// counted if ICU marks them Alphabetic or as a decimal, letter or other number.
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

}  // namespace nimbrel::file_inspector
