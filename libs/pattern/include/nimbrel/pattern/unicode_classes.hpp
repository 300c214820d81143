#pragma once
// The Unicode character classes that patterns mean by \w, \s and \d, built
// once from ICU's property sets. RE2's own \w, \s, \d and \b are ASCII-only,
// so the pattern rewrite spells these classes out as explicit ranges.
#include <string>

namespace nimbrel::pattern {

// Word characters (UTS #18): Alphabetic, marks (M), decimal digits (Nd),
// connector punctuation (Pc, the underscore among them) and Join_Control.
bool is_word_char(char32_t cp);
// Unicode White_Space.
bool is_white_space(char32_t cp);
// General category Nd.
bool is_decimal_digit(char32_t cp);

// The inside of a bracketed class (no brackets) listing every code point of
// a class as \x{...} ranges, usable by RE2 and PCRE2 alike. The complement
// forms leave out the surrogates, which UTF-8 text never holds.
enum class UnicodeClass { Word, WhiteSpace, Digit };
const std::string& class_body(UnicodeClass c);
const std::string& complement_body(UnicodeClass c);
// The same for only the ASCII members of the class (or of its complement).
const std::string& ascii_body(UnicodeClass c, bool complement);

}  // namespace nimbrel::pattern
