#pragma once
// Compact JSON writer: no white space between tokens, the standard escaping
// (quotation mark and reverse solidus, the five short control escapes, other
// control characters as \u00xx, everything else unchanged as UTF-8).
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::json {

// Appends the escaped form of `s` between quotation marks.
void append_string(std::string& out, std::string_view s);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// Shortest text that reads back as the same double; decimal notation for
// magnitudes in [1e-5, 1e16) and zero (integral values end in ".0"),
// otherwise digits, "e" and the exponent ("1e16", "1.5e-7"). Non-finite
// values are written as null, since JSON has no text for them.
void append_f64(std::string& out, double v);
std::string format_f64(double v);

// Thin sink over a growable string, used by the document writers.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void raw(std::string_view s) { out_.append(s); }
    void raw(char c) { out_.push_back(c); }
    void string(std::string_view s) { append_string(out_, s); }
    void boolean(bool b) { out_.append(b ? "true" : "false"); }
    void null() { out_.append("null"); }
    void u64(std::uint64_t v) { append_u64(out_, v); }
    void i64(std::int64_t v) { append_i64(out_, v); }
    void f64(double v) { append_f64(out_, v); }
    // Writes `"key":`.
    void key(std::string_view k) {
        append_string(out_, k);
        out_.push_back(':');
    }

    std::string& out() { return out_; }

private:
    std::string& out_;
};

}  // namespace nimbrel::json
