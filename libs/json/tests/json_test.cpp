/*
 * Checks the JSON writer, the record reader driven by RecordTraits, and the free-form Value parser
 * and printer. Widths and Colour give the record reader one field of each integer width, an
 * optional string, an enum list and a string-keyed map. read_error folds a read into "ok" or the
 * error text, so each table row compares one string. The expected texts pin down field paths and
 * 1-based line and column positions as well as the messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/json/record.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/json/writer.hpp"

namespace nimbrel::json {

enum class Colour : std::uint8_t { Red, Green };

struct Widths {
    std::uint8_t small = 0;
    std::uint32_t mid = 0;
    std::uint64_t big = 0;
    std::int64_t sig = 0;
    std::optional<std::string> note;
    std::vector<Colour> colours;
    std::map<std::string, std::uint8_t> counts;
    bool operator==(const Widths&) const = default;
};

template <>
struct EnumNames<Colour> {
    static constexpr std::array<std::string_view, 2> names = {"Red", "Green"};
};

template <>
struct RecordTraits<Widths> {
    static constexpr std::string_view name = "Widths";
    // small is required, so every document meant to read must carry it; note uses omit_if_none,
    // which the round-trip test shows drops the key when the optional is empty.
    static constexpr auto fields =
        std::make_tuple(required("small", &Widths::small), field("mid", &Widths::mid), field("big", &Widths::big),
                        field("sig", &Widths::sig), omit_if_none("note", &Widths::note),
                        field("colours", &Widths::colours), field("counts", &Widths::counts));
};

namespace {

std::string read_error(std::string_view doc) {
    auto r = read_document<Widths>(doc);
    if (r) return "ok";
    return r.error().text();
}

TEST(Writer, StringEscaping) {
    std::string out;
    // The explicit length of 20 covers every byte of the literal; the expected text shows that
    // only control bytes, quote and backslash are escaped, while '/', 0x7F and the non-ASCII
    // letter are copied as they are.
    append_string(out, std::string_view("q\" b\\ \b\t\n\f\r \x01\x1f/ é \x7f", 20));
    EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f/ é \x7f\"");
}

// Rows sit on the writer's cut-offs: 1e15 and 1e16 straddle the limit for plain form, 1e-5 and
// 1e-6 the smallest magnitude still written with leading zeros, and the last two are the largest
// and smallest positive doubles.
TEST(Writer, ShortestFloats) {
    struct Case {
        double v;
        std::string_view text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {1.234e-7, "1.234e-7"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text);
}

// Each width is tried at its bound and one past it. Integers beyond 64 bits, numbers with a
// fraction or exponent, and 1e-999 (read as 0.0) are refused by type, while 1e999 is out of range.
// Columns point at the value's last character: in {"small":256} the 6 is the twelfth.
TEST(Record, IntegerWidthsAtTheirEdges) {
    struct Case {
        std::string_view doc, want;
    } cases[] = {
        {R"({"small":255})", "ok"},
        {R"({"small":256})", "small: invalid value: integer `256`, expected u8 at line 1 column 12"},
        {R"({"small":-1})", "small: invalid value: integer `-1`, expected u8 at line 1 column 11"},
        {R"({"small":0,"mid":4294967295})", "ok"},
        {R"({"small":0,"mid":4294967296})",
         "mid: invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {R"({"small":0,"big":18446744073709551615})", "ok"},
        {R"({"small":0,"big":18446744073709551616})",
         "big: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 37"},
        {R"({"small":0,"sig":-9223372036854775808})", "ok"},
        {R"({"small":0,"sig":9223372036854775807})", "ok"},
        {R"({"small":0,"sig":-9223372036854775809})",
         "sig: invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 37"},
        {R"({"small":0,"sig":1e2})", "sig: invalid type: floating point `100.0`, expected i64 at line 1 column 20"},
        {R"({"small":1.0})", "small: invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
        {R"({"small":"1"})", R"(small: invalid type: string "1", expected u8 at line 1 column 12)"},
        {R"({"small":1e999})", "small: number out of range at line 1 column 14"},
        {R"({"small":0,"sig":1e-999})", "sig: invalid type: floating point `0.0`, expected i64 at line 1 column 23"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.want) << c.doc;
}

// Unknown keys such as x are still parsed, and their errors carry the key as path; nested paths
// add [i] or a dot plus the decoded key, newline included. A struct may come as an array of its 7
// fields, so an eighth element is trailing characters.
TEST(Record, SyntaxErrors) {
    struct Case {
        std::string_view doc, want;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"small":1} x)", "trailing characters at line 1 column 13"},
        {R"({"small":1,})", "trailing comma at line 1 column 12"},
        {R"({"small":1,"small":2})", "duplicate field `small` at line 1 column 18"},
        {R"({"mid":1})", "missing field `small` at line 1 column 9"},
        {R"([])", "invalid length 0, expected struct Widths with 7 elements at line 1 column 2"},
        {R"([1,2,3,4,null,[],{},5])", "trailing characters at line 1 column 21"},
        {R"({"small":1,"colours":["Blue"]})",
         "colours[0]: unknown variant `Blue`, expected `Red` or `Green` at line 1 column 28"},
        {R"({"small":1,"colours":["Red",]})", "colours: trailing comma at line 1 column 29"},
        {R"({"small":1,"counts":{"a\nb":300}})",
         "counts.a\nb: invalid value: integer `300`, expected u8 at line 1 column 31"},
        {R"({"small":1,"note":"\ud83d"})", "note: unexpected end of hex escape at line 1 column 26"},
        {R"({"small":1,"note":"\ud83dx"})", "note: unexpected end of hex escape at line 1 column 26"},
        {R"({"small":1,"note":"\ud83d\u0041"})", "note: lone leading surrogate in hex escape at line 1 column 31"},
        {R"({"small":1,"note":"\u12"})", "note: invalid escape at line 1 column 25"},
        {R"({"small":1,"note":"abc)", "note: EOF while parsing a string at line 1 column 22"},
        {R"({"small":1,"x":[1,2})", "x: expected `,` or `]` at line 1 column 20"},
        {R"({"small":1,"x":-})", "x: invalid number at line 1 column 17"},
        {R"({"small":1,"x":"\q"})", "x: invalid escape at line 1 column 18"},
        {R"({"small":nul})", "small: expected ident at line 1 column 13"},
        {"{\"small\":1,\r\n\"x\":[1,\r\n]}", "x: expected value at line 3 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.want) << c.doc;
}

TEST(Record, RoundTripAndUnknownKeys) {
    Widths w{7, 8, 9, -10, "n\"ote", {Colour::Green, Colour::Red}, {{"b", 2}, {"a", 1}}};
    const std::string json = to_json(w);
    EXPECT_EQ(
        json,
        R"({"small":7,"mid":8,"big":9,"sig":-10,"note":"n\"ote","colours":["Green","Red"],"counts":{"a":1,"b":2}})");
    // The unknown extra key is skipped although it holds a lone surrogate escape of the kind
    // refused inside note, and a colour may also come as a one-key object with a null value.
    auto back = read_document<Widths>(R"( {"extra":{"deep":[[[{"x":"\ud800"}]]]},"small":7,"mid":8,"big":9,"sig":-10,)"
                                      R"("note":"n\"ote","colours":["Green",{"Red":null}],"counts":{"a":1,"b":2}} )");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, w);
    w.note.reset();
    EXPECT_EQ(to_json(w).find("note"), std::string::npos);
}

// The duplicate b keeps its last value 5 and keys print sorted. In the array, non-negative
// integers become U64 and negative ones I64, -0 becomes a float printed -0.0, 3.0 keeps its point,
// and a value above the u64 maximum becomes a double.
TEST(Value, SortsKeysKeepsLastAndWritesCompactly) {
    auto v = parse_value(
        " {\"b\" : [1, -2, 3.0, 1e20, -0, true, null, \"x\\u00e9\"],\n \"a\": {}, \"b\": 5, \"\xC3\xA9\": 1} ");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(to_string(*v), "{\"a\":{},\"b\":5,\"\xC3\xA9\":1}");
    auto w =
        parse_value("[1, -2, 3.0, 1E20, -0, 1.5e-7, 18446744073709551615, -9223372036854775808, 18446744073709551616]");
    ASSERT_TRUE(w);
    EXPECT_EQ(to_string(*w),
              "[1,-2,3.0,1e20,-0.0,1.5e-7,18446744073709551615,-9223372036854775808,1.8446744073709552e19]");
    EXPECT_EQ(w->as_array()[0].kind(), Value::Kind::U64);
    EXPECT_EQ(w->as_array()[1].kind(), Value::Kind::I64);
    EXPECT_EQ(w->as_array()[4].kind(), Value::Kind::F64);
}

TEST(Value, RefusesWhatIsNotOneDocument) {
    // Unlike a skipped field, a parsed value refuses a lone surrogate; the list also covers a raw
    // control byte in a string, an exponent too large for a double, trailing commas, a leading
    // zero and a truncated literal.
    for (std::string_view bad : {"", "  ", "{} {}", "[1] x", "\"\\ud800\"", "\"a\x01\"", "1e400", "[1,]", "{\"a\":1,}",
                                 "\"\xFF\"", "tru", "01"})
        EXPECT_FALSE(parse_value(bad)) << bad;
    for (std::string_view good : {"\"s\"", "0", "-1.5", "null", "true", "[]", " {} "})
        EXPECT_TRUE(parse_value(good)) << good;
}

TEST(Value, NestingLimit) {
    auto nest = [](int n) {
        return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']');
    };
    // The default limit admits 127 nested arrays and refuses the 128th opening bracket, at column
    // 128; depth_limit 501 lets 500 levels through.
    EXPECT_TRUE(parse_value(nest(127)));
    auto e = parse_value(nest(128));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(parse_value(nest(500), {.depth_limit = 501}));
}

TEST(Value, ObjectStaysSortedUnderEdits) {
    Object o;
    o.set("b", 1);
    o.set("a", "x");
    o.set("\xC3\xA9", nullptr);
    // Setting b again replaces its value rather than adding a second key.
    o.set("b", 2);
    EXPECT_EQ(to_string(Value(o)), "{\"a\":\"x\",\"b\":2,\"\xC3\xA9\":null}");
    ASSERT_NE(o.find("b"), nullptr);
    EXPECT_EQ(o.find("b")->as_i64(), 2);
    EXPECT_EQ(o.find("c"), nullptr);
}

TEST(Record, FirstValueFormIgnoresWhatFollowsAndKeepsFreeFormJson) {
    // read_first_value stops after the first complete value, so the trailing text is never read;
    // the Value elements print again with sorted keys.
    auto r = read_first_value<std::vector<Value>>(R"([{"b":1,"a":[true]}] not json)");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(to_string(Value(*r)), R"([{"a":[true],"b":1}])");
    auto e = read_first_value<std::vector<Value>>(R"([1,{"a":tru}])");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "[1].a: expected ident at line 1 column 12");
}

}  // namespace
}  // namespace nimbrel::json
