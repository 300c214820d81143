#pragma once
// Strict single-pass JSON reader. It reads straight into typed values
// (see record.hpp), keeps no document tree, stops at the first failure and
// reports it with the byte position turned into line and column and with
// the path of the field being read.
//
// Failures inside a read are raised as ReadFailure and turned into values
// by the entry points (read_document in record.hpp); code that writes its
// own Codec calls the primitives below and lets a failure pass.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/json/error.hpp"

namespace nimbrel::json {

struct ReadOptions {
    // Each array or object the typed reader enters spends one unit; entering
    // one when none is left fails ("recursion limit exceeded"): with 128,
    // 127 nested containers read and the 128th fails. Skipped values of
    // unknown keys are not counted.
    std::uint32_t depth_limit = 128;
    // After the value only white space may follow ("trailing characters").
    // Off, the bytes after the first complete value are never looked at.
    bool require_end = true;
};

// Raised by the reader primitives; caught by the entry points.
struct ReadFailure {
    LocatedError error;
};

// A JSON number as the reader classifies it: a non-negative integer that
// fits 64 bits, a negative one that fits, everything else a double ("-0"
// included).
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// "integer `5`", "floating point `1.5`", ... as used by the invalid-type and
// invalid-value messages.
std::string describe_number(const Number& n);
// `string "..."` with quotation marks, reverse solidi and control characters escaped.
std::string describe_string(std::string_view s);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names);

class Reader {
public:
    explicit Reader(std::string_view input, ReadOptions options = {});

    std::string_view input() const { return in_; }
    std::size_t index() const { return pos_; }
    const ReadOptions& options() const { return opts_; }

    // --- bytes -------------------------------------------------------------
    // Skips space, tab, line feed and carriage return; returns the next byte
    // (0..255) without taking it, or -1 at end of input.
    int peek_ws() {
        while (pos_ < in_.size()) {
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++pos_;
        }
        return -1;
    }
    int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
    void eat() { ++pos_; }

    // --- failures (all [[noreturn]]) ----------------------------------------
    // Syntax failure found by looking at a byte not taken: placed one past it.
    [[noreturn]] void fail_peek(std::string_view message);
    // Syntax failure placed at the index reached.
    [[noreturn]] void fail_here(std::string_view message);
    // Data failure (templated message) placed at the index reached.
    [[noreturn]] void fail_data(std::string message);
    // "invalid type: <value found>, expected <expected>": takes the value
    // that stands at the next byte (scalars are read to describe them), or
    // fails with "expected value" where no value starts.
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    [[noreturn]] void fail_invalid_value(const Number& found, std::string_view expected);
    [[noreturn]] void fail_unknown_variant(std::string_view got, std::span<const std::string_view> names);

    // --- nesting allowance -------------------------------------------------
    // Spends one unit before taking an opening bracket.
    void enter() {
        if (--depth_ == 0) fail_peek("recursion limit exceeded");
    }
    void leave() { ++depth_; }

    // --- context (path) -----------------------------------------------------
    void push_index(std::uint64_t i) { ctx_.push_back({PathStep::Kind::Index, false, i, {}}); }
    // `text` must outlive the step unless `copy` is set (keys decoded into
    // the scratch buffer).
    void push_key(std::string_view text, bool copy);
    void push_variant(std::string_view name) { ctx_.push_back({PathStep::Kind::Variant, false, 0, name}); }
    void push_anonymous() { ctx_.push_back({PathStep::Kind::Anonymous, false, 0, {}}); }
    void pop() {
        if (ctx_.back().owned) owned_.pop_back();
        ctx_.pop_back();
    }
    FieldPath current_path() const;

    // --- tokens --------------------------------------------------------------
    // Reads the string whose opening quotation mark was taken. The view
    // points into the input, or into the scratch buffer when the string had
    // escapes (valid until the next string is read); `escaped` tells which.
    std::string_view parse_string(bool* escaped = nullptr);
    // After the first letter was taken: the rest of a literal ("ull", "rue", "alse").
    void parse_ident(std::string_view rest);
    // A number; the sign, when `negative`, was taken already.
    Number parse_number(bool negative);
    // A number where a value of type `expected` must stand.
    Number read_number(std::string_view expected);
    // The same, refusing a fraction or exponent.
    Number read_integer(std::string_view expected);
    // Any well-formed value, thrown away; iterative, so depth costs no stack.
    void skip_value();

    // --- typed scalars ------------------------------------------------------
    bool read_bool();
    std::string_view read_string_view(bool* escaped = nullptr);
    std::string read_string() { return std::string(read_string_view()); }
    // Unsigned integer up to `max`, refusing negatives and fractions;
    // `expected` is the short type name used in errors ("u8", "u32", "usize").
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
    double read_double(std::string_view expected = "f64");
    // null: true (taken). Any other value: false, nothing taken.
    bool read_null_if_present();
    void read_unit(std::string_view expected = "unit");

    // --- containers ----------------------------------------------------------
    // Lists: after an opening bracket was taken. Returns false at "]" (not
    // taken); `first` is updated.
    bool next_element(bool& first);
    // Takes the "]" that ends a list (or refuses what stands there).
    void end_list();
    // Objects: after "{" was taken. False at "}" (not taken); otherwise the
    // key's text (see parse_string for its lifetime).
    bool next_key(bool& first, std::string_view& key, bool& escaped);
    void expect_colon();

    // Kinds of enumeration variants, for read_enum.
    enum class VariantKind : std::uint8_t { Unit, Newtype, Tuple };
    // Reads an enumeration value: a string naming a unit variant, or an
    // object with one key naming the variant and its content. For a variant
    // with content `content(index)` reads it (in the variant's context).
    template <class F>
    std::size_t read_enum(std::span<const std::string_view> names, std::span<const VariantKind> kinds, F&& content);
    // An enumeration of unit variants only.
    std::size_t read_unit_enum(std::span<const std::string_view> names);
    // Index of `name` in `names`, or the unknown-variant failure.
    std::size_t lookup_variant(std::string_view name, std::span<const std::string_view> names);

    // After the root value when options().require_end.
    void finish();

private:
    struct Ctx {
        PathStep::Kind kind;
        bool owned;  // text is the last entry of owned_
        std::uint64_t index;
        std::string_view text;
    };

    [[noreturn]] void raise(std::string message, ErrorClass cls, std::size_t at);
    std::size_t open_enum_object(std::span<const std::string_view> names);
    void close_enum_object();
    void parse_escape();
    void parse_unicode_escape();
    std::uint32_t decode_hex_escape();
    void skip_string();
    void skip_number();

    std::string_view in_;
    std::size_t pos_ = 0;
    ReadOptions opts_;
    std::uint32_t depth_;
    std::string scratch_;
    std::vector<Ctx> ctx_;
    std::deque<std::string> owned_;  // a deque: entries never move
};

template <class F>
std::size_t Reader::read_enum(std::span<const std::string_view> names, std::span<const VariantKind> kinds,
                              F&& content) {
    const int c = peek_ws();
    if (c == '"') {
        eat();
        const std::string_view name = parse_string();
        const std::size_t v = lookup_variant(name, names);
        if (kinds[v] == VariantKind::Newtype) fail_data("invalid type: unit variant, expected newtype variant");
        if (kinds[v] == VariantKind::Tuple) fail_data("invalid type: unit variant, expected tuple variant");
        return v;
    }
    if (c == '{') {
        const std::size_t v = open_enum_object(names);
        if (kinds[v] == VariantKind::Unit)
            read_unit();
        else
            content(v);
        pop();
        close_enum_object();
        return v;
    }
    if (c < 0) fail_peek("EOF while parsing a value");
    fail_peek("expected value");
}

}  // namespace nimbrel::json
