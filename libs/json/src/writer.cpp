/*
 * Appends JSON text for strings, integers and doubles to a caller's std::string. Strings are
 * escaped through a compile-time table that maps each byte to 0 or to its escape letter, and each
 * run of bytes that needs no escape is copied with one append. Doubles take the shortest
 * round-trip digits from std::to_chars in scientific form. Those digits are then rewritten as a
 * plain decimal or in exponent form, depending on magnitude, and non-finite values become null.
 */
#include "nimbrel/json/writer.hpp"

#include <charconv>
#include <cmath>

namespace nimbrel::json {

namespace {

// 0 = pass through, otherwise the escape letter ('u' for \u00xx).
constexpr auto kEscape = [] {
    // The array sits in a struct so the constexpr lambda can return it by value; bytes 0x20 and
    // above stay 0 except quote and backslash, so 0x7F and non-ASCII bytes pass through.
    struct Table {
        char v[256]{};
    } t;
    for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
    t.v[0x08] = 'b';
    t.v[0x09] = 't';
    t.v[0x0A] = 'n';
    t.v[0x0C] = 'f';
    t.v[0x0D] = 'r';
    t.v[static_cast<unsigned char>('"')] = '"';
    t.v[static_cast<unsigned char>('\\')] = '\\';
    return t;
}();

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t start = 0;
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char esc = kEscape.v[static_cast<unsigned char>(s[i])];
        if (esc == 0) continue;
        out.append(s.data() + start, i - start);
        start = i + 1;
        if (esc == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(s[i]);
            const char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(buf, 6);
        } else {
            const char buf[2] = {'\\', esc};
            out.append(buf, 2);
        }
    }
    out.append(s.data() + start, n - start);
    out.push_back('"');
}

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    // The sign is written before the zero check, so -0.0 prints as -0.0.
    if (std::signbit(v)) out.push_back('-');
    v = std::fabs(v);
    if (v == 0.0) {
        out.append("0.0");
        return;
    }
    // Shortest round-trip digits in scientific form, "d.ddde+XX".
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int e10 = 0;
    {
        auto es = sci.substr(epos + 1);
        if (!es.empty() && es.front() == '+') es.remove_prefix(1);
        std::from_chars(es.data(), es.data() + es.size(), e10);
    }
    const int length = static_cast<int>(digits.size());
    const int k = e10 - length + 1;  // v = digits * 10^k
    const int kk = e10 + 1;          // 10^(kk-1) <= v < 10^kk
    // Example: 123456.789 gives digits 123456789, e10 5, k -3 and kk 6, so the second branch
    // writes 123456.789; 1e16 has kk 17 and falls through to exponent form 1e16.
    if (k >= 0 && kk <= 16) {
        out.append(digits);
        out.append(static_cast<std::size_t>(k), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        append_i64(out, kk - 1);
    }
}

std::string format_f64(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

}  // namespace nimbrel::json
