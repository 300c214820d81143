/*
 * Builds three Unicode character classes with ICU on first use. For each class it keeps the set
 * for membership tests, plus RE2 range text for the class, for its complement and for the ASCII
 * part of both. The rewriter and the test helpers read these strings through class_body,
 * complement_body and ascii_body.
 */
#include "nimbrel/pattern/unicode_classes.hpp"

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace nimbrel::pattern {
namespace {

struct ClassSet {
    icu::UnicodeSet set;
    std::string body;
    std::string complement;
    std::string ascii;
    std::string ascii_complement;
};

// Each range of the set becomes \x{lo} or \x{lo}-\x{hi} in uppercase hex, concatenated without
// brackets, so callers must wrap it; for example, the range 0x30 to 0x39 gives \x{30}-\x{39}. The
// longest entry, \x{10FFFF}-\x{10FFFF}, is 21 characters and fits buf.
std::string ranges_of(const icu::UnicodeSet& s) {
    std::string out;
    char buf[32];
    for (int32_t i = 0; i < s.getRangeCount(); ++i) {
        auto lo = static_cast<unsigned>(s.getRangeStart(i));
        auto hi = static_cast<unsigned>(s.getRangeEnd(i));
        if (lo == hi)
            std::snprintf(buf, sizeof buf, "\\x{%X}", lo);
        else
            std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", lo, hi);
        out += buf;
    }
    return out;
}

ClassSet make(const char* icu_pattern) {
    UErrorCode status = U_ZERO_ERROR;
    ClassSet c{icu::UnicodeSet(icu::UnicodeString::fromUTF8(icu_pattern), status), {}, {}, {}, {}};
    // The property names are constants; failing here means a broken ICU.
    if (U_FAILURE(status)) throw std::runtime_error("ICU set " + std::string(icu_pattern) + " failed");
    c.body = ranges_of(c.set);
    // Copies are made before freezing: a copy of a frozen set is frozen too,
    // and changing a frozen set silently does nothing.
    icu::UnicodeSet comp(c.set);
    comp.complement();
    // The complement leaves out the surrogate range, so complement_body never lists surrogates.
    comp.remove(0xD800, 0xDFFF);
    c.complement = ranges_of(comp);
    icu::UnicodeSet ascii(c.set), ascii_comp(comp);
    // The ASCII parts keep only 0 to 0x7F, of the class and of its complement.
    ascii.retain(0, 0x7F);
    ascii_comp.retain(0, 0x7F);
    c.ascii = ranges_of(ascii);
    c.ascii_complement = ranges_of(ascii_comp);
    c.set.freeze();
    return c;
}

const std::array<ClassSet, 3>& sets() {
    // The order must follow the UnicodeClass values (Word, WhiteSpace, Digit) because get indexes
    // by the enum's integer value; a function-local static is built once, on its first call.
    static const std::array<ClassSet, 3> s{
        make("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]"),
        make("[:White_Space:]"),
        make("[:Nd:]"),
    };
    return s;
}

const ClassSet& get(UnicodeClass c) { return sets()[static_cast<std::size_t>(c)]; }

}  // namespace

bool is_word_char(char32_t cp) { return get(UnicodeClass::Word).set.contains(static_cast<UChar32>(cp)); }
bool is_white_space(char32_t cp) { return get(UnicodeClass::WhiteSpace).set.contains(static_cast<UChar32>(cp)); }
bool is_decimal_digit(char32_t cp) { return get(UnicodeClass::Digit).set.contains(static_cast<UChar32>(cp)); }

const std::string& class_body(UnicodeClass c) { return get(c).body; }
const std::string& complement_body(UnicodeClass c) { return get(c).complement; }
const std::string& ascii_body(UnicodeClass c, bool complement) {
    return complement ? get(c).ascii_complement : get(c).ascii;
}

}  // namespace nimbrel::pattern
