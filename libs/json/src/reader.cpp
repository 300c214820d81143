/*
 * The pull reader that the typed layer drives: callers peek at the next significant byte, eat it,
 * and call the matching parse or skip routine, which moves pos_ through the input view. Unescaped
 * strings come back as views into the input, and escaped ones as views into the shared scratch_
 * buffer. A returned view therefore stays usable only until the next escaped string is parsed.
 * ctx_ holds the path steps pushed around each key, index and variant. Every failure throws
 * ReadFailure carrying that path, with a line and column computed from the failing offset.
 * Skipping checks the grammar without converting anything.
 */
#include "nimbrel/json/reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "nimbrel/base/text.hpp"
#include "nimbrel/json/writer.hpp"

namespace nimbrel::json {

namespace {

// kOnes times a byte value repeats that byte in all eight lanes of a word; kHighs keeps only the
// top bit of each lane.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Reads eight bytes with no alignment needs and puts the byte at p in the lowest lane on either
// byte order, which the countr_zero lane lookup below relies on.
inline std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// Index of the first '"', '\\' or control byte at or after `i`, or `n`.
// Each per-byte test below flags its lowest match exactly (false positives
// only sit above a true one), so the lowest flag of their union is exact.
inline std::size_t find_string_special(const char* p, std::size_t i, std::size_t n) {
    while (i + 8 <= n) {
        const std::uint64_t w = load8(p + i);
        const std::uint64_t q = w ^ (kOnes * '"');
        const std::uint64_t b = w ^ (kOnes * '\\');
        // (x - ones) & ~x sets a lane's high bit when that lane of x is zero, so the three terms
        // flag lanes equal to '"', lanes equal to '\\', and lanes below 0x20; the ~w in the third
        // term also drops bytes of 0x80 and up.
        const std::uint64_t m = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
        const std::uint64_t hit = m & kHighs;
        // countr_zero finds the lowest flagged bit and dividing by 8 gives its byte offset, e.g. a
        // hit in lane 3 sets bit 31 and returns i + 3.
        if (hit) return i + static_cast<std::size_t>(std::countr_zero(hit) / 8);
        i += 8;
    }
    // Fewer than eight bytes remain, so the tail is tested one byte at a time.
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return n;
}

// Strict UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Fast path: eight bytes with no high bit set are all ASCII and are passed over at once.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & kHighs) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // Leads 0xC0 and 0xC1 could only start overlong two-byte forms and leads above 0xF4 would
        // pass U+10FFFF, so these fall to the failure branch, as do stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is invalid.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Checks the lead byte cannot make alone: three-byte forms below U+0800 are overlong and
        // U+D800 to U+DFFF are surrogates; four-byte forms below U+10000 are overlong, and an F4
        // lead can still go past U+10FFFF, e.g. F4 90 80 80 decodes to 0x110000.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

// Appends cp as one to four UTF-8 bytes, e.g. U+00E9 becomes C3 A9; callers pass values up to
// U+10FFFF.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// Wording for a found number in type and value errors, e.g. "integer `-3`"; floats go through
// format_f64 so they read as the writer would print them.
std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64:
            return fmt::format("integer `{}`", n.u);
        case Number::Kind::I64:
            return fmt::format("integer `{}`", n.i);
        case Number::Kind::F64:
            break;
    }
    return fmt::format("floating point `{}`", format_f64(n.f));
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\0':
                out.append("\\0");
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out.append(fmt::format("\\u{{{:x}}}", c));
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// Lists expected names: one as `a`, two as `a` or `b`, three or more as one of `a`, `b`, `c`.
std::string expected_one_of(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out.append(", ");
        out.push_back('`');
        out.append(names[i]);
        out.push_back('`');
    }
    return out;
}

// depth_ starts at the configured limit; ctx_ gets room for 16 path steps, so shallow documents
// push steps without reallocating.
Reader::Reader(std::string_view input, ReadOptions options) : in_(input), opts_(options), depth_(options.depth_limit) {
    ctx_.reserve(16);
}

// Turns a byte offset into a one-based line and a column counted from the line start, then throws;
// offsets past the end are clamped. E.g. at = 7 in "ab\ncdefg" finds the newline at 2, so
// line_start = 3, line = 2 and column = 4.
void Reader::raise(std::string message, ErrorClass cls, std::size_t at) {
    at = std::min(at, in_.size());
    const std::string_view before = in_.substr(0, at);
    const auto nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    ReadError e;
    e.message = std::move(message);
    e.error_class = cls;
    e.line = 1 + static_cast<std::uint64_t>(
                     std::count(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    e.column = at - line_start;
    throw ReadFailure{LocatedError{current_path(), std::move(e)}};
}

// fail_peek places the error one byte past pos_, so it covers the byte that was peeked but not
// eaten; fail_here uses pos_ as it stands. Both are syntax errors, while fail_data is a data
// error.
void Reader::fail_peek(std::string_view message) { raise(std::string(message), ErrorClass::Syntax, pos_ + 1); }
void Reader::fail_here(std::string_view message) { raise(std::string(message), ErrorClass::Syntax, pos_); }
void Reader::fail_data(std::string message) { raise(std::move(message), ErrorClass::Data, pos_); }

// Consumes the offending value when it is a scalar so the message can describe it, e.g. "invalid
// type: string \"x\", expected a boolean". Containers are named without being read, and any other
// byte is a syntax error. Scanning the scalar can itself fail first with a syntax error.
void Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case 'n':
            eat();
            parse_ident("ull");
            found = "null";
            break;
        case 't':
            eat();
            parse_ident("rue");
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            parse_ident("alse");
            found = "boolean `false`";
            break;
        case '-':
            eat();
            found = describe_number(parse_number(true));
            break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            found = describe_number(parse_number(false));
            break;
        case '"':
            eat();
            found = describe_string(parse_string());
            break;
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            fail_peek("expected value");
    }
    fail_data(fmt::format("invalid type: {}, expected {}", found, expected));
}

void Reader::fail_invalid_value(const Number& found, std::string_view expected) {
    fail_data(fmt::format("invalid value: {}, expected {}", describe_number(found), expected));
}

void Reader::fail_unknown_variant(std::string_view got, std::span<const std::string_view> names) {
    fail_data(fmt::format("unknown variant `{}`, expected {}", got, expected_one_of(names)));
}

// With copy set, the text is kept in owned_ and the step views that copy; this is needed when the
// key view points into scratch_, which the next escaped string overwrites.
void Reader::push_key(std::string_view text, bool copy) {
    if (copy) {
        owned_.emplace_back(text);
        ctx_.push_back({PathStep::Kind::Key, true, 0, owned_.back()});
    } else {
        ctx_.push_back({PathStep::Kind::Key, false, 0, text});
    }
}

// Copies each step's text into the returned path, since the views in ctx_ point into the input,
// scratch_ or owned_ and must not outlive the reader.
FieldPath Reader::current_path() const {
    FieldPath path;
    path.reserve(ctx_.size());
    for (const auto& c : ctx_) path.push_back(PathStep{c.kind, c.index, std::string(c.text)});
    return path;
}

// --- strings ---------------------------------------------------------------

std::string_view Reader::parse_string(bool* escaped) {
    const char* p = in_.data();
    const std::size_t n = in_.size();
    std::size_t start = pos_;
    bool copied = false;
    for (;;) {
        // Jumps to the next quote, backslash or control byte; everything before it is taken
        // unchanged.
        pos_ = find_string_special(p, pos_, n);
        if (pos_ == n) fail_here("EOF while parsing a string");
        const char c = p[pos_];
        if (c == '"') {
            std::string_view result;
            // No escape was seen, so the result is a view into the input itself.
            if (!copied) {
                result = in_.substr(start, pos_ - start);
            } else {
                // After an escape, the last plain run joins the decoded text in scratch_ and the
                // view points there, valid until the next escaped string clears it.
                scratch_.append(p + start, pos_ - start);
                result = scratch_;
            }
            ++pos_;
            // UTF-8 is checked on the decoded text after pos_ has moved past the closing quote, so
            // a failure is reported there.
            if (!valid_utf8(result)) fail_here("invalid unicode code point");
            // escaped tells callers such as push_key whether the view lives in scratch_ and must
            // be copied to be kept.
            if (escaped) *escaped = copied;
            return result;
        }
        if (c == '\\') {
            // Only the first escape of a string clears scratch_; later escapes keep appending to
            // it.
            if (!copied) {
                scratch_.clear();
                copied = true;
            }
            scratch_.append(p + start, pos_ - start);
            ++pos_;
            parse_escape();
            start = pos_;
            continue;
        }
        // Only control bytes reach here; pos_ steps over the byte so the reported column counts
        // it.
        ++pos_;
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

void Reader::parse_escape() {
    if (pos_ >= in_.size()) fail_here("EOF while parsing a string");
    const char ch = in_[pos_++];
    switch (ch) {
        case '"':
            scratch_.push_back('"');
            break;
        case '\\':
            scratch_.push_back('\\');
            break;
        case '/':
            scratch_.push_back('/');
            break;
        case 'b':
            scratch_.push_back('\b');
            break;
        case 'f':
            scratch_.push_back('\f');
            break;
        case 'n':
            scratch_.push_back('\n');
            break;
        case 'r':
            scratch_.push_back('\r');
            break;
        case 't':
            scratch_.push_back('\t');
            break;
        case 'u':
            parse_unicode_escape();
            break;
        default:
            fail_here("invalid escape");
    }
}

// Reads exactly four hex digits at pos_, e.g. "00e9" yields 0xE9. A short tail moves pos_ to the
// end before failing, and a bad digit is reported only after all four are consumed, so the
// position lies past them.
std::uint32_t Reader::decode_hex_escape() {
    if (in_.size() - pos_ < 4) {
        pos_ = in_.size();
        fail_here("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_digit_value(in_[pos_ + static_cast<std::size_t>(k)]);
        if (h < 0) ok = false;
        v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) fail_here("invalid escape");
    return v;
}

void Reader::parse_unicode_escape() {
    const std::uint32_t n = decode_hex_escape();
    // A trailing surrogate may not open a pair.
    if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(scratch_, n);
        return;
    }
    if (pos_ >= in_.size()) fail_here("EOF while parsing a string");
    if (in_[pos_] != '\\') {
        // pos_ steps over the unexpected byte so the error points at it.
        ++pos_;
        fail_here("unexpected end of hex escape");
    }
    ++pos_;
    if (pos_ >= in_.size()) fail_here("EOF while parsing a string");
    if (in_[pos_] != 'u') {
        ++pos_;
        fail_here("unexpected end of hex escape");
    }
    ++pos_;
    const std::uint32_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
    push_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// Skipped strings are checked for their escapes and control characters
// only; their text is never used.
void Reader::skip_string() {
    const char* p = in_.data();
    const std::size_t n = in_.size();
    for (;;) {
        pos_ = find_string_special(p, pos_, n);
        if (pos_ == n) fail_here("EOF while parsing a string");
        const char c = p[pos_];
        if (c == '"') {
            ++pos_;
            return;
        }
        if (c == '\\') {
            ++pos_;
            if (pos_ >= n) fail_here("EOF while parsing a string");
            const char e = p[pos_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u':
                    decode_hex_escape();
                    break;
                default:
                    fail_here("invalid escape");
            }
            continue;
        }
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

// --- literals and numbers ----------------------------------------------------

void Reader::parse_ident(std::string_view rest) {
    // Matches the rest of a literal after its first byte was eaten, e.g. "ull" for null; pos_
    // moves past a mismatching byte before failing.
    for (char expected : rest) {
        if (pos_ >= in_.size()) fail_here("EOF while parsing a value");
        if (in_[pos_++] != expected) fail_here("expected ident");
    }
}

// Called with pos_ on the first digit; when a '-' was already eaten, start steps back one so the
// sign is part of the text given to from_chars.
Number Reader::parse_number(bool negative) {
    const std::size_t start = negative ? pos_ - 1 : pos_;
    if (pos_ >= in_.size()) fail_here("EOF while parsing a value");
    const char first = in_[pos_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    // A leading zero may not be followed by more digits, so "01" fails.
    if (first == '0') {
        if (is_digit(peek())) fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (is_digit(peek())) {
            const auto d = static_cast<std::uint64_t>(in_[pos_] - '0');
            // Once significand * 10 + d would pass 2^64 - 1, digits stop accumulating and the
            // number is read as a double: 18446744073709551615 still fits, 18446744073709551616
            // does not.
            if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) is_float = true;
            if (!is_float) significand = significand * 10 + d;
            ++pos_;
        }
    } else {
        fail_here("invalid number");
    }
    int c = peek();
    if (c == '.') {
        is_float = true;
        ++pos_;
        bool any = false;
        while (is_digit(peek())) {
            ++pos_;
            any = true;
        }
        // A dot needs at least one digit after it; at the end of the input the message says EOF
        // instead.
        if (!any) {
            if (peek() >= 0) fail_peek("invalid number");
            fail_peek("EOF while parsing a value");
        }
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        is_float = true;
        ++pos_;
        const int s = peek();
        if (s == '+' || s == '-') ++pos_;
        // The exponent needs at least one digit after its optional sign.
        if (pos_ >= in_.size()) fail_here("EOF while parsing a value");
        if (!is_digit(static_cast<unsigned char>(in_[pos_++]))) fail_here("invalid number");
        while (is_digit(peek())) ++pos_;
    }
    Number out;
    if (!is_float) {
        if (!negative) {
            out.kind = Number::Kind::U64;
            out.u = significand;
            return out;
        }
        // Negatives fit i64 down to -2^63, whose magnitude equals 1 << 63; 0 - significand in
        // unsigned arithmetic, cast to i64, gives the negative value, e.g. 5 becomes -5.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            out.kind = Number::Kind::I64;
            out.i = static_cast<std::int64_t>(0 - significand);
            return out;
        }
        // "-0" and negatives beyond 64 bits are floating point.
    }
    out.kind = Number::Kind::F64;
    const char* b = in_.data() + start;
    const char* e = in_.data() + pos_;
    double v = 0.0;
    // Floats are converted from the whole token text, sign included, so from_chars does the only
    // rounding.
    const auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow is an error; underflow reads as zero. Tell them apart by
        // the decimal exponent of the first significant digit.
        std::string_view t(b, static_cast<std::size_t>(e - b));
        if (!t.empty() && t.front() == '-') t.remove_prefix(1);
        const auto epos = t.find_first_of("eE");
        std::string_view mant = t.substr(0, epos);
        // exp10 stops growing past a billion so a huge exponent cannot overflow; the sign test
        // below still sees it as huge.
        long long exp10 = 0;
        if (epos != std::string_view::npos) {
            std::string_view es = t.substr(epos + 1);
            const bool eneg = !es.empty() && es.front() == '-';
            if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
            for (char d : es) {
                exp10 = exp10 * 10 + (d - '0');
                if (exp10 > 1'000'000'000LL) break;
            }
            if (eneg) exp10 = -exp10;
        }
        const auto dot = mant.find('.');
        const std::string_view ip = mant.substr(0, dot);
        long long magnitude;
        // magnitude is the decimal exponent of the first nonzero digit as written: "123.4" gives
        // 2, "0.005" gives -3, and a mantissa of all zeros gives a very negative value.
        const auto nz = ip.find_first_not_of('0');
        if (nz != std::string_view::npos) {
            magnitude = static_cast<long long>(ip.size() - nz) - 1;
        } else {
            const std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
            const auto fnz = fp.find_first_not_of('0');
            magnitude = fnz == std::string_view::npos ? -1'000'000'000LL : -static_cast<long long>(fnz) - 1;
        }
        // A positive total means the value lies beyond the largest double, e.g. "2e308" gives 0 +
        // 308; otherwise the value underflowed and reads as zero carrying the token's sign.
        if (magnitude + exp10 > 0) fail_here("number out of range");
        v = negative ? -0.0 : 0.0;
    }
    out.f = v;
    return out;
}

void Reader::skip_number() {
    // Grammar only: a skipped number is never converted.
    if (pos_ >= in_.size()) fail_here("invalid number");
    const char first = in_[pos_++];
    if (first == '0') {
        if (is_digit(peek())) fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek())) ++pos_;
    } else {
        fail_here("invalid number");
    }
    int c = peek();
    if (c == '.') {
        ++pos_;
        bool any = false;
        while (is_digit(peek())) {
            ++pos_;
            any = true;
        }
        // Unlike parse_number, a dot with no digits is reported as an invalid number even at the
        // end of the input.
        if (!any) fail_peek("invalid number");
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        ++pos_;
        const int s = peek();
        if (s == '+' || s == '-') ++pos_;
        if (pos_ >= in_.size() || !is_digit(static_cast<unsigned char>(in_[pos_++]))) fail_here("invalid number");
        while (is_digit(peek())) ++pos_;
    }
}

// Skips one complete value without recursion: stack holds one byte per open bracket instead of a
// call frame per level.
void Reader::skip_value() {
    // Enclosing containers of the skipped value, innermost last.
    std::string stack;
    for (;;) {
        int c = peek_ws();
        if (c < 0) fail_peek("EOF while parsing a value");
        bool opened = false;
        switch (c) {
            case 'n':
                eat();
                parse_ident("ull");
                break;
            case 't':
                eat();
                parse_ident("rue");
                break;
            case 'f':
                eat();
                parse_ident("alse");
                break;
            case '-':
                eat();
                skip_number();
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                skip_number();
                break;
            case '"':
                eat();
                skip_string();
                break;
            case '[':
            case '{':
                eat();
                stack.push_back(static_cast<char>(c));
                opened = true;
                break;
            default:
                fail_peek("expected value");
        }
        // A scalar at the top level is finished as soon as it is scanned.
        if (stack.empty()) return;
        // After a value (or right after an opening bracket): close finished
        // containers, then find the start of the next value.
        bool accept_comma = !opened;
        for (;;) {
            const char frame = stack.back();
            c = peek_ws();
            if (c < 0) fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (c == ',' && accept_comma) {
                eat();
                break;
            }
            // Closing a container finishes a value in the one around it, so the loop goes on
            // closing or looking for a comma there.
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                eat();
                stack.pop_back();
                if (stack.empty()) return;
                accept_comma = true;
                continue;
            }
            // Directly after an opening bracket, any other byte starts the first member, and the
            // loop breaks so it can be read.
            if (accept_comma) fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            break;
        }
        // Inside an object each value follows a string key and a colon, which are checked but not
        // kept.
        if (stack.back() == '{') {
            c = peek_ws();
            if (c == '"') {
                eat();
            } else if (c < 0) {
                fail_peek("EOF while parsing an object");
            } else {
                fail_peek("key must be a string");
            }
            skip_string();
            c = peek_ws();
            if (c == ':') {
                eat();
            } else if (c < 0) {
                fail_peek("EOF while parsing an object");
            } else {
                fail_peek("expected `:`");
            }
        }
    }
}

// --- typed scalars -----------------------------------------------------------

bool Reader::read_bool() {
    // Any byte other than t or f goes to fail_invalid_type, which consumes it when it is a scalar.
    const int c = peek_ws();
    if (c == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    if (c < 0) fail_peek("EOF while parsing a value");
    fail_invalid_type("a boolean");
}

// escaped is passed on to parse_string, so the view may point into scratch_ as described there.
std::string_view Reader::read_string_view(bool* escaped) {
    const int c = peek_ws();
    if (c == '"') {
        eat();
        return parse_string(escaped);
    }
    if (c < 0) fail_peek("EOF while parsing a value");
    fail_invalid_type("a string");
}

Number Reader::read_number(std::string_view expected) {
    const int c = peek_ws();
    if (c == '-') {
        eat();
        return parse_number(true);
    }
    if (is_digit(c)) return parse_number(false);
    if (c < 0) fail_peek("EOF while parsing a value");
    fail_invalid_type(expected);
}

Number Reader::read_integer(std::string_view expected) {
    Number n = read_number(expected);
    // Integers only: a token with a fraction, an exponent or too many digits arrives as F64 and is
    // refused, e.g. 1.0 or 1e2 for a u8.
    if (n.kind == Number::Kind::F64)
        fail_data(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
    return n;
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
    const Number n = read_integer(expected);
    // Negatives arrive as I64 and are refused, as are values above max, e.g. 300 for a u8 whose
    // max is 255.
    if (n.kind == Number::Kind::I64 || n.u > max) fail_invalid_value(n, expected);
    return n.u;
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
    const Number n = read_integer(expected);
    // Non-negative integers arrive as U64 and need only the upper bound, e.g. 128 for an i8 is
    // refused.
    if (n.kind == Number::Kind::U64) {
        if (n.u > static_cast<std::uint64_t>(max)) fail_invalid_value(n, expected);
        return static_cast<std::int64_t>(n.u);
    }
    if (n.i < min || n.i > max) fail_invalid_value(n, expected);
    return n.i;
}

// Integers are widened to double, so u64 values past 2^53 may round; expected is used only in the
// type error.
double Reader::read_double(std::string_view expected) {
    const Number n = read_number(expected);
    switch (n.kind) {
        case Number::Kind::U64:
            return static_cast<double>(n.u);
        case Number::Kind::I64:
            return static_cast<double>(n.i);
        case Number::Kind::F64:
            break;
    }
    return n.f;
}

bool Reader::read_null_if_present() {
    // Only a leading n is taken as null; any other byte is left for the caller, and a broken
    // literal such as "nul" fails as a syntax error.
    if (peek_ws() != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
}

void Reader::read_unit(std::string_view expected) {
    const int c = peek_ws();
    if (c == 'n') {
        eat();
        parse_ident("ull");
        return;
    }
    if (c < 0) fail_peek("EOF while parsing a value");
    fail_invalid_type(expected);
}

// --- containers ---------------------------------------------------------------

bool Reader::next_element(bool& first) {
    // first tells whether an element has been taken yet: the first call accepts any byte but ] as
    // the start of an element, later calls need a comma first, and a comma followed by ] is
    // refused as trailing. At ] it returns false without eating it, and end_list eats it.
    const int c = peek_ws();
    if (c < 0) fail_peek("EOF while parsing a list");
    if (c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') fail_peek("expected `,` or `]`");
    eat();
    const int d = peek_ws();
    if (d == ']') fail_peek("trailing comma");
    if (d < 0) fail_peek("EOF while parsing a value");
    return true;
}

// Called once the caller takes no more elements, so it also catches surplus elements of a
// fixed-length record and reports a comma followed by another value as trailing characters.
void Reader::end_list() {
    const int c = peek_ws();
    if (c == ']') {
        eat();
        return;
    }
    if (c == ',') {
        eat();
        if (peek_ws() == ']') fail_peek("trailing comma");
        fail_peek("trailing characters");
    }
    if (c < 0) fail_peek("EOF while parsing a list");
    fail_peek("trailing characters");
}

bool Reader::next_key(bool& first, std::string_view& key, bool& escaped) {
    int c = peek_ws();
    // An anonymous step is pushed while the key is scanned so errors inside it carry a "?" step.
    // It is popped before the key is returned, and the caller pushes the key itself. A closing
    // brace is peeked but not eaten.
    push_anonymous();
    if (c < 0) fail_peek("EOF while parsing an object");
    if (c == '}') {
        pop();
        return false;
    }
    if (first) {
        first = false;
        // The first key must follow the brace directly, so a leading comma is refused here.
        if (c != '"') fail_peek("key must be a string");
    } else if (c == ',') {
        eat();
        c = peek_ws();
        if (c == '}') fail_peek("trailing comma");
        if (c < 0) fail_peek("EOF while parsing a value");
        if (c != '"') fail_peek("key must be a string");
    } else {
        fail_peek("expected `,` or `}`");
    }
    eat();
    key = parse_string(&escaped);
    pop();
    return true;
}

void Reader::expect_colon() {
    const int c = peek_ws();
    if (c == ':') {
        eat();
        return;
    }
    if (c < 0) fail_peek("EOF while parsing an object");
    fail_peek("expected `:`");
}

// --- enumerations ----------------------------------------------------------------

std::size_t Reader::lookup_variant(std::string_view name, std::span<const std::string_view> names) {
    // Linear search by exact bytes; a name that is not in the table fails as an unknown variant,
    // listing every name.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    fail_unknown_variant(name, names);
}

// Handles the {"Name": value} form: enters a nesting level, reads the single key and matches it,
// then leaves pos_ on the value, with a variant step pushed for errors inside it. An empty object
// is refused as "expected value".
std::size_t Reader::open_enum_object(std::span<const std::string_view> names) {
    enter();
    eat();
    const int c = peek_ws();
    if (c < 0) fail_peek("EOF while parsing a value");
    if (c == '}') fail_peek("expected value");
    if (c != '"') fail_peek("key must be a string");
    eat();
    const std::size_t v = lookup_variant(parse_string(), names);
    expect_colon();
    // The matched name lives in the static table, so the step can refer to it.
    push_variant(names[v]);
    return v;
}

void Reader::close_enum_object() {
    // Leaves the level entered by open_enum_object; the object must end right after its one value,
    // so a second key is refused.
    leave();
    const int c = peek_ws();
    if (c == '}') {
        eat();
        return;
    }
    if (c < 0) fail_here("EOF while parsing an object");
    fail_here("expected value");
}

std::size_t Reader::read_unit_enum(std::span<const std::string_view> names) {
    // One zero-initialised table of 64 entries serves every unit enumeration; only its first
    // names.size() entries are passed on, so names.size() must not exceed 64, and the callback
    // ignores the matched index.
    static constexpr VariantKind kUnits[64] = {};
    return read_enum(names, std::span<const VariantKind>(kUnits, names.size()), [](std::size_t) {});
}

void Reader::finish() {
    // Only white space may remain; peek_ws returns a negative value at the end of the input.
    if (peek_ws() >= 0) fail_peek("trailing characters");
}

}  // namespace nimbrel::json
