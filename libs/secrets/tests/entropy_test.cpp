#include <gtest/gtest.h>

#include "nimbrel/pattern/testing/equivalence.hpp"
#include "nimbrel/pattern/testing/linearity.hpp"
#include "nimbrel/pattern/testing/prefilter.hpp"
#include "nimbrel/secrets/entropy_detector.hpp"

namespace nimbrel::secrets {
namespace {

using Pair = std::pair<std::string, std::string>;

std::vector<Pair> scan(std::string_view text) {
    static const EntropyDetector d;
    std::vector<Pair> out;
    for (auto& f : d.scan(text)) out.emplace_back(f.match_name, f.snippet);
    return out;
}

TEST(ShannonEntropy, CountsCodePoints) {
    EXPECT_EQ(shannon_entropy(""), 0.0);
    EXPECT_EQ(shannon_entropy("aaaa"), 0.0);
    EXPECT_EQ(shannon_entropy("ab"), 1.0);
    EXPECT_EQ(shannon_entropy("aA"), 1.0);
    EXPECT_EQ(shannon_entropy("éé"), 0.0);
    EXPECT_EQ(shannon_entropy("éa"), 1.0);
    EXPECT_EQ(shannon_entropy("012345670123456701234567"), 3.0);
    EXPECT_DOUBLE_EQ(shannon_entropy("0123456789abcdef"), 4.0);
}

TEST(EntropyDetector, Cases) {
    const std::string hex24 = "012345670123456701234567";   // exactly 3.0
    const std::string hex7 = "012345601234560123456012";    // 7 distinct: below 3.0
    const std::string b64 = "aB3dE5gH7jK9mN1pQ2sT4vW6yZ8";  // 27 distinct
    const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
    const std::string pem_line = "MIIEowIBAAKCAQEA7bq98JhG2XzLk5RtN1yUwVaQpD4cF3eHs6iO0jM";
    struct Row {
        std::string text;
        std::vector<Pair> expected;
    };
    const Row rows[] = {
        {"id " + hex24 + " end", {{"HIGH_ENTROPY_HEX", hex24}}},
        {hex7, {}},
        {std::string("0123456789abcdef012"), {}},  // 19 characters
        {uuid, {}},
        // After an underscore the hex digits only count as base64 (<= 4 bits).
        {"key_0123456789abcdef0123456789abcdef", {}},
        {"zz0123456789abcdef0123", {}},
        // The base64 run with the key is not inside the hex span.
        {"AbCdEfGhIjKlMnOpQrStUvWxYz=0123456789abcdef0123",
         {{"HIGH_ENTROPY_HEX", "0123456789abcdef0123"},
          {"HIGH_ENTROPY_BASE64", "AbCdEfGhIjKlMnOpQrStUvWxYz=0123456789abcdef0123"}}},
        {"t=" + b64, {{"HIGH_ENTROPY_BASE64", "t=" + b64}}},
        {b64.substr(0, 22), {}},
        // Base64url splits at - and _.
        {"abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789",
         {{"HIGH_ENTROPY_BASE64", "abcdefghijklmnopqrstuvwxyz"},
          {"HIGH_ENTROPY_BASE64", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}}},
        {"-----BEGIN RSA PRIVATE KEY-----\n" + pem_line + "\n-----END RSA PRIVATE KEY-----",
         {{"HIGH_ENTROPY_BASE64", pem_line}}},
        // Hex findings come first even when the base64 run stands earlier.
        {b64 + " " + hex24, {{"HIGH_ENTROPY_HEX", hex24}, {"HIGH_ENTROPY_BASE64", b64}}},
        {"é" + hex24, {}},
        {"\u00A0" + hex24 + "’", {{"HIGH_ENTROPY_HEX", hex24}}},
        {"", {}},
    };
    for (const auto& r : rows) EXPECT_EQ(scan(r.text), r.expected) << r.text;
}

TEST(EntropyDetector, FindingFields) {
    EntropyDetector d;
    auto f = d.scan("012345670123456701234567");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].category, common::FindingCategory::Secret);
    EXPECT_EQ(f[0].severity, "MEDIUM");
    EXPECT_EQ(f[0].redacted_replacement, "[REDACTED_HIGH_ENTROPY]");
}

// Many hex spans and many base64 runs: each run is judged against the one
// hex span that can hold it.
TEST(EntropyDetector, ContainmentAcrossManySpans) {
    std::string text;
    const std::string hex = "0123456789abcdef0123";
    const std::string b64 = "Zz" + hex;  // extends beyond the hex span... but no boundary for hex
    for (int i = 0; i < 200; ++i) text += hex + " " + "+" + hex + " ";
    auto f = EntropyDetector().scan(text);
    // Each "+hex" is a base64 run reaching beyond its hex span.
    std::size_t hex_n = 0, b64_n = 0;
    for (auto& x : f) (x.match_name == "HIGH_ENTROPY_HEX" ? hex_n : b64_n)++;
    EXPECT_EQ(hex_n, 400u);
    EXPECT_EQ(b64_n, 0u);  // 17 distinct characters stay below 4.5
    (void)b64;
}

TEST(EntropyPatterns, RewriteMatchesThePatternAsWritten) {
    for (const auto& spec : entropy_patterns()) {
        pattern::testing::GeneratorOptions o;
        o.count = 6000;
        o.fragments = {"0123456789abcdef0123", "DEADBEEFdeadbeef0000", "+/=", "_", "aB3dE5gH7jK9mN1pQ2sT"};
        auto r = pattern::testing::check_equivalence(spec, o);
        ASSERT_TRUE(r) << r.error().full_text();
        EXPECT_GT(r->texts_with_matches, 100u) << spec.source;
        for (auto& m : r->mismatches) ADD_FAILURE() << spec.source << ": " << m.describe();
    }
}

TEST(EntropyDetector, ScanStaysLinearOnHostileText) {
    EntropyDetector d;
    const std::string_view near[] = {"0123456789abcdef012", "0123456789abcdef0123456789", "aB3dE5gH7jK9mN1pQ2sT4",
                                     "+/+/+/+/+/+/+/+/+/+/+/"};
    std::size_t sink = 0;
    double ratio = pattern::testing::linear_time_ratio([&](std::string_view t) { sink += d.scan(t).size(); }, near);
    RecordProperty("time_ratio_8MiB_to_1MiB", std::to_string(ratio));
    EXPECT_LT(ratio, pattern::testing::kLinearRatioLimit) << "8 MiB took " << ratio << " times as long as 1 MiB";
    EXPECT_GT(sink, 0u);
}

// Searches begin at the next run of twenty class bytes; the findings are
// those of searches from every match's end (the prefilter switch turns the
// shortcut off). Runs of 19 to 21 bytes at the text's edges and beside word
// characters that are not in the class (ASCII, non-ASCII letters and digits)
// and inside longer base64 runs.
TEST(EntropyDetector, RunShortcutAgreesWithPlainSearches) {
    const std::string hex19 = "0f1e2d3c4b5a6978a8b", hex20 = hex19 + "c", hex21 = hex20 + "D";
    const std::string b64_21 = "aZ3+bY4/cX5=dW6eV7fU8";
    const std::string pieces[] = {hex19, hex20, hex21, b64_21, "g", "_",  "\u00e9", "\u0663", "\u00a0",
                                  " ",   "-",   "+",   "/",    "=", "\n", "\xff",   "9",      "Q"};
    std::vector<std::string> texts = {"",
                                      hex20,
                                      hex19,
                                      hex21,
                                      "g" + hex20,
                                      hex20 + "g",
                                      "\u00e9" + hex21,
                                      hex21 + "\u0663",
                                      "_" + hex20 + " " + hex20,
                                      hex20 + "/" + b64_21,
                                      b64_21 + hex20,
                                      hex19 + "+" + hex19,
                                      "x" + hex20 + "\u00e9" + hex20};
    std::uint64_t state = 5;
    auto next = [&](unsigned n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>((state >> 33) % n);
    };
    for (int round = 0; round < 500; ++round) {
        std::string t;
        for (unsigned i = 0, n = 1 + next(8); i < n; ++i) t += pieces[next(std::size(pieces))];
        texts.push_back(std::move(t));
    }
    const EntropyDetector d;
    std::size_t with_findings = 0;
    for (const std::string& t : texts) {
        const auto fast = d.scan(t);
        std::vector<common::Finding> plain;
        {
            pattern::testing::PrefilterBypass bypass;
            plain = d.scan(t);
        }
        ASSERT_TRUE(fast == plain) << pattern::testing::escape_for_display(t);
        with_findings += plain.empty() ? 0 : 1;
    }
    EXPECT_GT(with_findings, texts.size() / 8);
}

}  // namespace
}  // namespace nimbrel::secrets
