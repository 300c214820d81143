/*
 * Unit tests for the base library cover error reports, environment number and snapshot parsing,
 * port and socket address parsing, and UTF-8 handling. They also cover trimming, lowercasing,
 * percent decoding, RFC 3339 formatting, the data directory rules and bounded file reads. Most
 * tests run a table of inputs against expected results. DataDir changes the process environment
 * and restores it; Files writes into a scratch directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/error.hpp"
#include "nimbrel/base/files.hpp"
#include "nimbrel/base/net.hpp"
#include "nimbrel/base/paths.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/base/time.hpp"

using namespace nimbrel;

// One cause is shown unnumbered. Two or more are numbered from 0, nearest first, while full_text
// joins all messages with ": ".
TEST(ErrorReport, CauseChainForms) {
    EXPECT_EQ(Error("boom").report(), "Error: boom\n");
    EXPECT_EQ(Error("root").context("outer").report(), "Error: outer\n\nCaused by:\n    root\n");
    EXPECT_EQ(Error("root").context("middle").context("outer").report(),
              "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n");
    EXPECT_EQ(Error("root").context("middle").context("outer").full_text(), "outer: middle: root");
}

// Each text goes through both the signed and the unsigned parser. One leading '+' is taken, '-'
// only by the signed parser, and leading zeros never overflow. The range edges are exact, and
// spaces, exponents, separators and non-ASCII digits fail.
TEST(EnvNumbers, Table) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> i64;
        std::optional<std::uint64_t> u64;
    };
    const Case cases[] = {
        {"42", 42, 42},
        {"+42", 42, 42},
        {"-42", -42, std::nullopt},
        {"-0", 0, std::nullopt},
        {"000000000000000000000000000000007", 7, 7},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"1_000", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"9223372036854775807", INT64_MAX, 9223372036854775807ull},
        {"9223372036854775808", std::nullopt, 9223372036854775808ull},
        {"-9223372036854775808", INT64_MIN, std::nullopt},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, UINT64_MAX},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"\xd9\xa3", std::nullopt, std::nullopt},      // ARABIC-INDIC DIGIT THREE
        {"\xef\xbc\x95", std::nullopt, std::nullopt},  // FULLWIDTH DIGIT FIVE
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_env_i64(std::string_view(c.text)), c.i64) << c.text;
        EXPECT_EQ(parse_env_u64(std::string_view(c.text)), c.u64) << c.text;
    }
    // An unset variable, passed as nullopt, also gives nullopt.
    EXPECT_EQ(parse_env_i64(std::nullopt), std::nullopt);
}

// A value that is not UTF-8 reads as absent, while an empty one stays present as an empty string.
TEST(EnvSnapshot, InvalidUtf8CountsAsUnsetEmptyCountsAsSet) {
    auto env = EnvSnapshot::from({{"GOOD", "x"}, {"EMPTY", ""}, {"BAD", "\xff\xfe"}});
    EXPECT_EQ(env.get("GOOD"), "x");
    EXPECT_EQ(env.get("EMPTY"), "");
    EXPECT_EQ(env.get("BAD"), std::nullopt);
    EXPECT_EQ(env.get("MISSING"), std::nullopt);
}

// Default rules accept zero and refuse '+', and with allow_zero off any all-zero text fails. White
// space, CR, signs, hex, exponents and non-ASCII digits fail under both.
TEST(ParsePort, Table) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> any;      // default rules
        std::optional<std::uint16_t> nonzero;  // allow_zero = false
    };
    const Case cases[] = {
        {"80", 80, 80},
        {"0", 0, std::nullopt},
        {"000", 0, std::nullopt},
        {"65535", 65535, 65535},
        {"0000000000000000008844", 8844, 8844},  // leading zeros never overflow
        {"65536", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+80", std::nullopt, std::nullopt},
        {"-0", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {" 80", std::nullopt, std::nullopt},
        {"80 ", std::nullopt, std::nullopt},
        {"8 0", std::nullopt, std::nullopt},
        {"80\r", std::nullopt, std::nullopt},
        {"0x50", std::nullopt, std::nullopt},
        {"8e1", std::nullopt, std::nullopt},
        {"\xd9\xa3", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_port(c.text), c.any) << c.text;
        EXPECT_EQ(parse_port(c.text, {.allow_zero = false}), c.nonzero) << c.text;
    }
    // The explicit length keeps the NUL inside the text, where it is refused like any other
    // non-digit.
    EXPECT_EQ(parse_port(std::string_view("80\0", 3)), std::nullopt);
    // Only a request line's CONNECT target may carry one '+' before its digits.
    EXPECT_EQ(parse_port("+80", {.allow_plus = true}), 80);
    EXPECT_EQ(parse_port("+0", {.allow_plus = true}), 0);
    for (const char* bad : {"+", "++80", "-80", "+ 80", "80+"})
        EXPECT_EQ(parse_port(bad, {.allow_plus = true}), std::nullopt) << bad;
}

// Accepted texts must print back in canonical form. Every refusal carries the same message
// whatever its cause: a bad port, missing brackets, a host name, IPv4 in brackets, a zero-padded
// octet or leading space.
TEST(SocketAddress, Table) {
    struct Case {
        const char* text;
        bool ok;
        const char* canonical;
    };
    const Case cases[] = {
        {"127.0.0.1:8844", true, "127.0.0.1:8844"},
        {"0.0.0.0:0", true, "0.0.0.0:0"},
        {"[::1]:8845", true, "[::1]:8845"},
        {"[0:0:0:0:0:0:0:1]:1", true, "[::1]:1"},
        {"127.0.0.1:65535", true, "127.0.0.1:65535"},
        {"127.0.0.1:000080", true, "127.0.0.1:80"},
        {"127.0.0.1:65536", false, ""},
        {"127.0.0.1", false, ""},
        {"127.0.0.1:", false, ""},
        {"127.0.0.1:+80", false, ""},
        {"localhost:8844", false, ""},
        {"::1:8844", false, ""},
        {"[::1]8844", false, ""},
        {"[127.0.0.1]:80", false, ""},
        {"127.0.0.01:80", false, ""},
        {" 127.0.0.1:80", false, ""},
        {"127.0.0.1:\xd9\xa3", false, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_socket_address(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        // A result that passes when failure was expected is already reported above, so only
        // expected successes compare their text.
        if (r && c.ok) {
            EXPECT_EQ(r->to_string(), c.canonical);
        }
        if (!r) {
            EXPECT_EQ(r.error().message(), "invalid socket address syntax");
        }
    }
}

// Validity covers overlong, surrogate, out-of-range and truncated forms. trim_unicode removes
// Unicode white space such as U+3000 and NBSP but keeps ZWSP, while trim_ows removes only space
// and tab.
TEST(Text, Utf8AndTrim) {
    EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));                          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));                      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));                  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));                          // truncated
    EXPECT_EQ(trim_unicode("\xe3\x80\x80 \t x y\xc2\xa0\n"), "x y");  // ideographic space, NBSP
    EXPECT_EQ(trim_unicode("\xe2\x80\x8bx"), "\xe2\x80\x8bx");        // ZWSP is not White_Space
    EXPECT_EQ(trim_unicode(" \n "), "");
    EXPECT_EQ(trim_ows("\t a b \t"), "a b");
    EXPECT_EQ(trim_ows(" \xc2\xa0x\r\n"), "\xc2\xa0x\r\n");  // only SP and HTAB
    EXPECT_EQ(trim_ows(" \t "), "");
}

// Each maximal ill-formed subpart becomes one U+FFFD, so a truncated E2 82 gives one. ED A0 80 and
// F4 90 80 80 break at their second byte, and C0 is no lead byte, so every byte of these gives
// one.
TEST(Text, LossyDecodingReplacesMaximalSubparts) {
    struct Case {
        std::string in, out;
    };
    const std::string R = "\xEF\xBF\xBD";
    for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                           {"caf\xc3\xa9", "caf\xc3\xa9"},
                                           {"\xff", R},
                                           {"a\xe2\x82", "a" + R},  // truncated 3-byte sequence: one
                                           {"\xe2\x82"
                                            "A",
                                            R + "A"},
                                           {"\xed\xa0\x80", R + R + R},  // surrogate: lead byte's range broken
                                           {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                                           {"\xf4\x90\x80\x80", R + R + R + R},
                                           {"\xc0\xaf", R + R}}) {
        EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    }
}

TEST(Text, UnicodeLowerIsFullAndLanguageNeutral) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             {"GPT-4o Mini", "gpt-4o mini"},
             {"", ""},
             {"CAF\xc3\x89", "caf\xc3\xa9"},  // É
             {"\xc4\xb0", "i\xcc\x87"},       // İ: i + combining dot, not Turkish ı
             {"I", "i"},                      // root locale, not Turkish
             {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ: final sigma
             {"A\xff"
              "B",
              "a\xef\xbf\xbd"
              "b"},                                // ill-formed byte
             {"\xef\xbc\xa1", "\xef\xbd\x81"}}) {  // fullwidth A
        EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
    }
}

// Incomplete or non-hex escapes stay literal. '+' becomes a space only with the flag, while %2B
// always gives '+'. %00 yields a real NUL, so that expectation is built with its length.
TEST(Text, PercentDecoding) {
    struct Case {
        std::string_view in;
        bool plus_is_space;
        std::string_view out;
    };
    for (const Case& c : {Case{"a%41%7a", false, "aAz"}, Case{"100%", false, "100%"}, Case{"%4", false, "%4"},
                          Case{"%zz%2", false, "%zz%2"}, Case{"%41", false, "A"}, Case{"a+b%2B", false, "a+b+"},
                          Case{"a+b%2B", true, "a b+"}, Case{"%00x", false, std::string_view("\0x", 2)}})
        EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out) << c.in;
}

// Without a digit count, six fraction digits print here; a count of 0 drops the dot entirely.
TEST(Time, Rfc3339) {
    using namespace std::chrono;
    SystemTime t = sys_days(year(2026) / 12 / 16) + hours(2) + minutes(3) + seconds(4) + microseconds(5);
    EXPECT_EQ(format_rfc3339(t), "2026-12-16T02:03:04.000005Z");
    EXPECT_EQ(format_rfc3339(t, 0), "2026-12-16T02:03:04Z");
    EXPECT_EQ(format_rfc3339(SystemTime{}, 3), "1970-01-01T00:00:00.000Z");
}

TEST(DataDir, Rules) {
    // The value is copied because a later setenv may invalidate the pointer getenv returned. It is
    // restored at the end only if it was set.
    const char* saved = std::getenv("ProgramData");
    std::string keep = saved ? saved : "";
    setenv("ProgramData", "/tmp/pd", 1);
    EXPECT_EQ(data_dir(), "/tmp/pd/Nimbrel");
    EXPECT_EQ(data_path("config.json"), "/tmp/pd/Nimbrel/config.json");
    // A trailing slash is not doubled, an empty value gives a relative path, and an unset one
    // falls back to /var/lib.
    setenv("ProgramData", "/tmp/pd/", 1);
    EXPECT_EQ(data_dir(), "/tmp/pd/Nimbrel");
    setenv("ProgramData", "", 1);
    EXPECT_EQ(data_dir(), "Nimbrel");
    EXPECT_EQ(data_path("audit.db"), "Nimbrel/audit.db");
    unsetenv("ProgramData");
    EXPECT_EQ(data_dir(), "/var/lib/Nimbrel");
    if (saved) setenv("ProgramData", keep.c_str(), 1);
}

TEST(Files, BoundedReadsStopPastTheBound) {
    const char* scratch = std::getenv("NIMBREL_TEST_SCRATCH");
    // NIMBREL_TEST_SCRATCH picks the scratch directory, with /tmp used when it is unset.
    const std::filesystem::path dir = std::filesystem::path(scratch ? scratch : "/tmp") / "bounded-read";
    std::filesystem::create_directories(dir);
    const auto file = dir / "ten";
    ASSERT_TRUE(replace_file_contents(file, "0123456789"));
    // A bound equal to the size passes, and one byte less fails with os_error 0, while a missing
    // file carries ENOENT.
    EXPECT_EQ(read_file_bounded(file, 10).value_or("?"), "0123456789");
    auto over = read_file_bounded(file, 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().os_error, 0);
    auto missing = read_file_bounded(dir / "none", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error, ENOENT);
    // Without blocking, a FIFO is refused rather than waited on.
    const auto fifo = dir / "fifo";
    // A FIFO left by an earlier run is removed so mkfifo does not fail with EEXIST.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto refused = read_file_bounded(fifo, 10, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error, EINVAL);
    // A directory is refused the same way.
    EXPECT_FALSE(read_file_bounded(dir, 10, true));

    // Many reads' worth, sized from the file: whole at its length, refused below.
    std::string big(200'001, '\0');
    // Bytes cycle through a to z, so any lost or reordered chunk changes the result.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(replace_file_contents(dir / "big", big));
    EXPECT_EQ(read_file_bounded(dir / "big", big.size(), true).value_or("?"), big);
    auto big_over = read_file_bounded(dir / "big", big.size() - 1);
    ASSERT_FALSE(big_over);
    EXPECT_EQ(big_over.error().os_error, 0);
    // A pipe has no size to go by: it grows as it comes, to the same bound.
    for (const std::size_t bound : {big.size(), big.size() - 1}) {
        SCOPED_TRACE(bound);
        // The jthread joins at the end of each loop pass, so each bound gets its own writer.
        std::jthread writer([&] {
            std::ofstream(fifo, std::ios::binary) << big;  // opens once the reader has
        });
        auto piped = read_file_bounded(fifo, bound);
        if (bound == big.size()) {
            EXPECT_EQ(piped.value_or("?"), big);
        } else {
            ASSERT_FALSE(piped);
            EXPECT_EQ(piped.error().os_error, 0);
        }
    }
    // A file whose size reads as 0 is still read to its end.
    auto status = read_file_bounded("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status);
    // Checking the first field and the final newline shows the whole file came through.
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
    EXPECT_TRUE(status->ends_with("\n"));
}
