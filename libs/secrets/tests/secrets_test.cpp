#include <gtest/gtest.h>

#include <map>

#include "nimbrel/pattern/testing/equivalence.hpp"
#include "nimbrel/pattern/testing/linearity.hpp"
#include "nimbrel/pattern/testing/prefilter.hpp"
#include "nimbrel/secrets/secrets_detector.hpp"

namespace nimbrel::secrets {
namespace {

const std::string kAws = "AKIAIOSFODNN7EXAMPLE";
const std::string kAwsTemp = "ASIAY34FZKBOKMUTVV7A";
const std::string kOpenAi = "sk-abcdefghijklmnopqrstuvwxyzABCDEF0123456789ab";
const std::string kAnthropic = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz_0123456789-AB";
const std::string kGoogle = "AIzaSyA-1234567890abcdefghijklmnopqrstu";
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

using Pair = std::pair<std::string, std::string>;  // match_name, snippet

std::vector<Pair> scan(const SecretsDetector& d, std::string_view text) {
    std::vector<Pair> out;
    for (auto& f : d.scan(text)) out.emplace_back(f.match_name, f.snippet);
    return out;
}

class SecretsTest : public ::testing::Test {
protected:
    static const SecretsDetector& detector() {
        static const SecretsDetector d;
        return d;
    }
};

TEST_F(SecretsTest, KeyLengthsMatchTheVendorFormats) {
    EXPECT_EQ(kAws.size(), 20u);
    EXPECT_EQ(kGoogle.size(), 39u);
}

struct Row {
    std::string text;
    std::vector<Pair> expected;
};

std::vector<Row> rule_rows() {
    const std::string priv = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7b\n-----END RSA PRIVATE KEY-----";
    return {
        {"key " + kAws + " here", {{"AWS_ACCESS_KEY", kAws}}},
        {"key " + kAwsTemp, {{"AWS_ACCESS_KEY_TEMPORARY", kAwsTemp}}},
        {"akiaiosfodnn7example", {}},
        {kAws + "X", {}},
        {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG.",
         {{"AWS_SECRET_ACCESS_KEY", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG."}}},
        {"AWS_SESSION_TOKEN:FwoGZXIvYXdzE\"}", {{"AWS_SESSION_TOKEN", "AWS_SESSION_TOKEN:FwoGZXIvYXdzE\"}"}}},
        {"use " + kOpenAi, {{"OPENAI_API_KEY", kOpenAi}}},
        {"sk-short123", {}},
        {"Authorization: Bearer " + kJwt, {{"JWT_BEARER_TOKEN", kJwt}}},
        {priv, {{"PRIVATE_RSA_KEY", "-----BEGIN RSA PRIVATE KEY-----"}}},
        {"-----BEGIN PRIVATE KEY-----", {{"PRIVATE_RSA_KEY", "-----BEGIN PRIVATE KEY-----"}}},
        {"-----BEGIN EC PRIVATE KEY-----", {{"PRIVATE_RSA_KEY", "-----BEGIN EC PRIVATE KEY-----"}}},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", {{"PRIVATE_RSA_KEY", "-----BEGIN OPENSSH PRIVATE KEY-----"}}},
        {"-----BEGIN DSA PRIVATE KEY-----", {}},
        // Anthropic keys are not also OpenAI keys: a hyphen follows "sk-ant".
        {kAnthropic, {{"ANTHROPIC_API_KEY", kAnthropic}}},
        {"g=" + kGoogle + ";", {{"GCP_API_KEY", kGoogle}}},
        {kGoogle + "x", {}},
        // secret= is both a service secret parameter and a password context.
        {"secret=abc123", {{"AZURE_SECRET", "secret=abc123"}, {"PASSWORD_CONTEXT", "secret=abc123"}}},
        {"client_secret=xyz789", {{"AZURE_SECRET", "client_secret=xyz789"}}},
        {"X-API-KEY=k1", {{"AZURE_SECRET", "X-API-KEY=k1"}}},
        {"password=hunter2.", {{"PASSWORD_CONTEXT", "password=hunter2"}}},
        {"Password is hunter2", {{"PASSWORD_CONTEXT", "Password is hunter2"}}},
        {"pwd : \"x9\"!", {{"PASSWORD_CONTEXT", "pwd : \"x9"}}},
        {"password=!!! secret=?", {}},
        {"db mongodb://user:pa55@db.example.com:27017/app/.",
         {{"DB_CONNECTION_STRING", "mongodb://user:pa55@db.example.com:27017/app"}}},
        {"POSTGRES://u@h/db", {}},
        {"btc 1BoatSLRHtKNngkdXEeobR76b53LETtpyT.", {{"CRYPTO_WALLET", "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"}}},
        {"bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq",
         {{"CRYPTO_WALLET", "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq"}}},
        {"3" + std::string(24, 'a'), {}},
        {"3" + std::string(25, 'a'), {{"CRYPTO_WALLET", "3" + std::string(25, 'a')}}},
        {"3" + std::string(35, 'a'), {}},
        // The same credential twice gives two findings in text order.
        {kAws + " " + kAws, {{"AWS_ACCESS_KEY", kAws}, {"AWS_ACCESS_KEY", kAws}}},
        // Scan order, not text order: the token before the password context.
        {"password=" + kJwt, {{"JWT_BEARER_TOKEN", kJwt}, {"PASSWORD_CONTEXT", "password=" + kJwt}}},
        {"", {}},
    };
}

TEST_F(SecretsTest, RulesAndEdgeCases) {
    const std::vector<Row> rows = rule_rows();
    for (const auto& r : rows) EXPECT_EQ(scan(detector(), r.text), r.expected) << r.text;
}

// A key glued to a letter of any script, a digit or an underscore is part of
// a longer word; white space and punctuation of every kind are not.
TEST_F(SecretsTest, UnicodeNeighboursOfAKey) {
    for (const char* blocked : {"é", "ǅ", "٣", "_", "\u0301", "\u200D"}) {
        EXPECT_TRUE(scan(detector(), blocked + kAws).empty()) << blocked;
        EXPECT_TRUE(scan(detector(), kAws + blocked).empty()) << blocked;
        EXPECT_TRUE(scan(detector(), blocked + kOpenAi).empty()) << blocked;
    }
    for (const char* open : {"\u00A0", "’", "\u2028", "\u0085", "\u3000", "«"}) {
        EXPECT_EQ(scan(detector(), open + kAws + open), (std::vector<Pair>{{"AWS_ACCESS_KEY", kAws}})) << open;
        EXPECT_EQ(scan(detector(), std::string("password:") + open + "s3cr3t" + open),
                  (std::vector<Pair>{{"PASSWORD_CONTEXT", std::string("password:") + open + "s3cr3t"}}))
            << open;
    }
}

// A run ending in a hyphen before a non-ASCII letter ends at the hyphen: the
// boundary lies between the hyphen and the letter.
TEST_F(SecretsTest, RunsEndingInAHyphen) {
    std::string key = "sk-ant-" + std::string(20, 'a') + "-";
    EXPECT_EQ(scan(detector(), key + "é"), (std::vector<Pair>{{"ANTHROPIC_API_KEY", key}}));
    EXPECT_EQ(scan(detector(), key + " "), (std::vector<Pair>{{"ANTHROPIC_API_KEY", key.substr(0, key.size() - 1)}}));
    std::string g = "AIza" + std::string(34, 'b') + "-";
    EXPECT_EQ(scan(detector(), g + "ж"), (std::vector<Pair>{{"GCP_API_KEY", g}}));
    EXPECT_TRUE(scan(detector(), g + " ").empty());
}

TEST_F(SecretsTest, FindingsCarryCategorySeverityAndReplacement) {
    auto f = detector().scan("AKIAIOSFODNN7EXAMPLE password=x1");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].category, common::FindingCategory::Secret);
    EXPECT_EQ(f[0].severity, "CRITICAL");
    EXPECT_EQ(f[0].redacted_replacement, "[REDACTED_AWS_KEY]");
    EXPECT_EQ(f[1].severity, "HIGH");
    EXPECT_EQ(f[1].redacted_replacement, "[REDACTED_PASSWORD]");
}

const std::vector<std::string> kCommonFragments = {"=", ":", " ", "x9.", "a-", "-b", "é", "’", "\u00A0"};

// Typical matches and near-misses per rule.
const std::map<std::string_view, std::vector<std::string>>& rule_fragments() {
    static const std::map<std::string_view, std::vector<std::string>> specific = {
        {"AWS_ACCESS_KEY", {kAws, kAwsTemp, "AKIA", "ASIA", "0123456789ABCDEF"}},
        {"AWS_SECRET_ACCESS_KEY",
         {"aws_secret_access_key", "AWS_SECRET_ACCESS_KEY = ", "aws_secret_access_key:", "wJalr/K7."}},
        {"AWS_SESSION_TOKEN", {"aws_session_token", "AWS_SESSION_TOKEN = ", "aws_session_token:", "FwoG/Zx=\""}},
        {"OPENAI_API_KEY", {kOpenAi, "sk-", std::string(32, 'Q')}},
        {"JWT_BEARER_TOKEN", {kJwt, "eyJ", "eyJabcdefghij.", "abcdefghij-", "abcdefghij_", "."}},
        {"PRIVATE_RSA_KEY",
         {"-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN EC ", "OPENSSH ",
          "PRIVATE KEY-----", "-----BEGIN "}},
        {"ANTHROPIC_API_KEY", {kAnthropic, "sk-ant-", std::string(20, 'z') + "-", std::string(19, 'y')}},
        {"GCP_API_KEY", {kGoogle, "AIza" + std::string(34, 'Q'), "AIza" + std::string(35, 'q'), "AIza", "-", "_"}},
        {"AZURE_SECRET", {"secret=", "client_secret=", "x-api-key=", "azuread=", "api_key=", "v.", "!", "a_"}},
        {"PASSWORD_CONTEXT", {"password", "passwd", "pwd", "secret", " is ", "is", "=", "::", "v.!", "\"x\""}},
        {"DB_CONNECTION_STRING", {"mongodb://", "postgres://", "redis://", "mysql://", "u@h/p.", "/", "db"}},
        {"CRYPTO_WALLET",
         {"1BoatSLRHtKNngkdXEeobR76b53LETtpyT", "bc1", "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq",
          "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", "1", "3", "0OIl"}},
    };
    return specific;
}

TEST(SecretRules, EveryRewriteMatchesThePatternAsWritten) {
    const std::vector<std::string>& common = kCommonFragments;
    const auto& specific = rule_fragments();
    for (const auto& rule : secret_rules()) {
        pattern::testing::GeneratorOptions o;
        o.count = 6000;
        o.fragments = common;
        for (auto& f : specific.at(rule.name)) o.fragments.push_back(f);
        o.fragments.insert(o.fragments.end(), specific.at(rule.name).begin(), specific.at(rule.name).end());
        auto r = pattern::testing::check_equivalence(rule.pattern, o);
        ASSERT_TRUE(r) << r.error().full_text();
        EXPECT_GT(r->texts_with_matches, 300u) << rule.name;
        for (auto& m : r->mismatches) ADD_FAILURE() << rule.name << ": " << m.describe();
        // An engine form exists only where the pattern as written would be
        // rewritten wrongly.
        if (!rule.pattern.engine_form.empty()) {
            auto naive = pattern::testing::check_equivalence(pattern::PatternSpec{rule.pattern.source}, o);
            ASSERT_TRUE(naive) << naive.error().full_text();
            EXPECT_FALSE(naive->mismatches.empty()) << rule.name << " needs no engine form";
        }
    }
}

TEST(SecretRules, ScanStaysLinearOnHostileText) {
    SecretsDetector d;
    const std::string_view near[] = {"AKIAIOSFODNN7EXAMPL",
                                     "sk-abc",
                                     "eyJabcdefghijk.eyJ",
                                     "sk-ant-aaaaaaaaaaaaaaaaaaa-",
                                     "AIzaaaaaaaaaaaaaa",
                                     "password is",
                                     "secret=",
                                     "mongodb://x",
                                     "1111111111111111111",
                                     "bc1qqqqqqqqqqqq",
                                     "-----BEGIN ",
                                     "aws_session_token="};
    std::size_t sink = 0;
    double ratio = pattern::testing::linear_time_ratio([&](std::string_view t) { sink += d.scan(t).size(); }, near);
    RecordProperty("time_ratio_8MiB_to_1MiB", std::to_string(ratio));
    EXPECT_LT(ratio, pattern::testing::kLinearRatioLimit) << "8 MiB took " << ratio << " times as long as 1 MiB";
    EXPECT_GT(sink, 0u);
}

// The prefilter only skips rules that have no match in the text, so the
// findings are byte for byte those of a scan without it.
TEST(SecretsPrefilter, SameFindingsAsWithout) {
    std::vector<std::string> fragments = kCommonFragments;
    std::vector<pattern::PatternSpec> specs;
    for (const auto& rule : secret_rules()) {
        specs.push_back(rule.pattern);
        for (const auto& f : rule_fragments().at(rule.name)) fragments.push_back(f);
    }
    auto texts = pattern::testing::prefilter_texts(specs, fragments, 300);
    for (const Row& r : rule_rows()) texts.push_back(r.text);
    const SecretsDetector d;
    EXPECT_EQ(pattern::testing::prefilter_disagreement([&](std::string_view t) { return d.scan(t); }, texts), "");
}

}  // namespace
}  // namespace nimbrel::secrets
