#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nimbrel/inspector/redaction.hpp"
#include "nimbrel/json/value.hpp"

namespace nimbrel::inspector {
namespace {

using Pairs = std::vector<Replacement>;

std::string redact(std::string_view text, const Pairs& r) {
    if (auto json = redact_json_text(text, r)) return *json;
    return redact_plain_text(text, r);
}

TEST(PlainRedaction, SequentialReplacementRules) {
    struct Case {
        const char* name;
        std::string text;
        Pairs pairs;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"every occurrence", "k1 and k1 and k1", {{"k1", "[K]"}}, "[K] and [K] and [K]"},
        {"same snippet twice: first wins", "pw=abc", {{"abc", "[A]"}, {"abc", "[B]"}}, "pw=[A]"},
        {"containing snippet first", "token abcdef", {{"abcdef", "[LONG]"}, {"abc", "[SHORT]"}}, "token [LONG]"},
        {"contained snippet first", "token abcdef", {{"abc", "[SHORT]"}, {"abcdef", "[LONG]"}}, "token [SHORT]def"},
        {"replacements are not protected", "x secret", {{"secret", "[REDACTED_X]"}, {"REDACTED", "Y"}}, "x [Y_X]"},
        {"no overlap, left to right", "aaaa", {{"aa", "b"}}, "bb"},
        {"inserted text not searched again", "ab", {{"a", "aa"}}, "aab"},
        {"empty snippet ignored", "abc", {{"", "[E]"}}, "abc"},
        {"empty text", "", {{"x", "y"}}, ""},
        {"two documents in a row are plain", "{\"a\":\"s\"}{\"b\":1}", {{"s", "[S]"}}, "{\"a\":\"[S]\"}{\"b\":1}"},
        {"trailing character makes plain", "{\"a\":\"s\"} x", {{"s", "[S]"}}, "{\"a\":\"[S]\"} x"},
        {"plain text untouched without findings", "  {not json", {}, "  {not json"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.pairs), c.want) << c.name;
}

TEST(JsonRedaction, NormalisesAndRedactsStrings) {
    struct Case {
        const char* name;
        std::string text;
        Pairs pairs;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"sorted and compact without findings",
         "{ \"b\" : 1,\n  \"a\" : [ true, null ] }",
         {},
         R"({"a":[true,null],"b":1})"},
        {"string value",
         R"({"content":"key AKIA1234 here"})",
         {{"AKIA1234", "[AWS]"}},
         R"({"content":"key [AWS] here"})"},
        {"quoted string root", R"("say hunter2")", {{"hunter2", "[P]"}}, R"("say [P]")"},
        {"repeated key keeps last value", R"({"a":1,"b":2,"a":3})", {}, R"({"a":3,"b":2})"},
        {"decoded content is searched", R"({"a":"x\u0041KIAy"})", {{"AKIA", "[K]"}}, R"({"a":"x[K]y"})"},
        {"findings chain inside a string", R"(["s1 s2"])", {{"s1", "[s2]"}, {"s2", "[Z]"}}, R"(["[[Z]] [Z]"])"},
        {"literals untouched", R"([true,false,null])", {{"x", "y"}}, R"([true,false,null])"},
        {"string escapes rewritten",
         "[\"q\\\" b\\\\ \\/ \\u0001 \\u007f \\u00e9 \\b\\f\\n\\r\\t\"]",
         {},
         "[\"q\\\" b\\\\ / \\u0001 \x7f \xc3\xa9 \\b\\f\\n\\r\\t\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.pairs), c.want) << c.name;
}

TEST(JsonRedaction, NumberForms) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"0", "0"},
        {"-12", "-12"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"-0", "-0.0"},
        {"1.5E3", "1500.0"},
        {"2.50", "2.5"},
        {"1e16", "1e16"},
        {"9999999999999998", "9999999999999998"},
        {"9999999999999998.0", "9999999999999998.0"},
        {"0.00001", "0.00001"},
        {"0.0000099", "9.9e-6"},
        {"1.25e-7", "1.25e-7"},
        {"123456789e300", "1.23456789e308"},
        {"1e-400", "0.0"},
        {"0.0", "0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_json(c.in).value_or("<plain>"), c.out) << c.in;
}

TEST(JsonRedaction, TextsThatAreNotOneDocument) {
    const char* plain[] = {
        "",
        "   ",
        "1e400",
        "-1e400",
        "[1,]",
        "{\"a\":1,}",
        "01",
        "-",
        "1.",
        ".5",
        "+1",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\x\"",
        "\"a\x01\"",
        "\"unterminated",
        "[1] [2]",
        "nul",
        "{\"a\" 1}",
        "\"\xff\"",
    };
    for (const char* t : plain) EXPECT_FALSE(normalize_json(t).has_value()) << t;
    EXPECT_EQ(normalize_json(" \t\r\n[]\n").value_or("<plain>"), "[]");
    EXPECT_EQ(normalize_json("\"\\ud83d\\ude00\"").value_or("<plain>"), "\"\xf0\x9f\x98\x80\"");
}

TEST(JsonRedaction, NestingAllowance) {
    auto nested = [](int depth) { return std::string(depth, '[') + "\"s\"" + std::string(depth, ']'); };
    Pairs p = {{"s", "[S]"}};
    std::string at = redact(nested(127), p);
    EXPECT_EQ(at, std::string(127, '[') + "\"[S]\"" + std::string(127, ']'));
    // One level more is plain text: the raw text is redacted as written.
    EXPECT_EQ(redact(nested(128), p), std::string(128, '[') + "\"[S]\"" + std::string(128, ']'));
    EXPECT_FALSE(normalize_json(nested(128)).has_value());
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"k\":";
    objects += "1";
    objects.append(127, '}');
    EXPECT_TRUE(normalize_json(objects).has_value());
    EXPECT_FALSE(normalize_json("[" + objects + "]").has_value());
}

// Snippets that a detector found across JSON syntax, in escape sequences, in
// numbers and in keys are redacted where they stand, and the output stays JSON.
TEST(JsonRedaction, SnippetsOutsideSingleDecodedStrings) {
    struct Case {
        const char* name;
        std::string text;
        Pairs pairs;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"key/value detection ran past the closing quote",
         R"({"messages":[{"role":"user","content":"my password is hunter2"}],"model":"gpt-4o"})",
         {{"password is hunter2\"}],\"model\":\"gpt-4o\"}", "[REDACTED_PASSWORD]"}},
         R"({"[REDACTED_PASSWORD]":"[REDACTED_PASSWORD]","messages":[{"content":"my [REDACTED_PASSWORD]","role":"user"}]})"},
        {"snippet ends on the closing quote",
         R"({"a":"pw hunter2","b":"ok"})",
         {{"hunter2\"", "[P]"}},
         R"({"a":"pw [P]","b":"ok"})"},
        {"written with escape sequences",
         R"({"a":"line\nsecret=abc\tdef"})",
         {{"secret=abc\\tdef", "[S]"}},
         R"({"a":"line\n[S]"})"},
        {"escape cut by the snippet's end", R"({"a":"tok_abc\u00e9x"})", {{"tok_abc\\u00", "[T]"}}, R"({"a":"[T]x"})"},
        {"snippet starts inside an escape",
         R"(["\u00e9deadbeefdeadbeef x"])",
         {{"00e9deadbeefdeadbeef", "[H]"}},
         R"(["[H] x"])"},
        {"snippet starts on an escape's letter", R"({"a":"x\nbsecret y"})", {{"nbsecret", "[S]"}}, R"({"a":"x[S] y"})"},
        {"surrogate pair inside the snippet",
         R"(["k\ud83d\ude00z rest"])",
         {{"k\\ud83d\\ude00z", "[E]"}},
         R"(["[E] rest"])"},
        {"number holds the snippet",
         R"({"card":4111111111111111,"n":7})",
         {{"4111111111111111", "[CARD]"}},
         R"({"card":"[CARD]","n":7})"},
        {"part of a number", R"([123456789012])", {{"4567890", "[N]"}}, R"(["[N]"])"},
        {"key holds the snippet",
         R"({"AKIAABCDEFGHIJKLMNOP":"v"})",
         {{"AKIAABCDEFGHIJKLMNOP", "[AWS]"}},
         R"({"[AWS]":"v"})"},
        {"redacted key moves to its sorted place",
         R"({"m":1,"zz secret":2})",
         {{"secret", "[A]"}},
         R"({"m":1,"zz [A]":2})"},
        {"keys that become equal are both kept",
         R"({"s1":1,"s2":2})",
         {{"s1", "[X]"}, {"s2", "[X]"}},
         R"({"[X]":1,"[X]":2})"},
        {"overlapping marks merge",
         R"({"a":"xx abc","b":"def yy"})",
         {{"abc\",\"b\":\"d", "[1]"}, {"c\",\"b\":\"def", "[2]"}},
         R"({"[1]":"[1] yy","a":"xx [1]"})"},
    };
    for (const auto& c : cases) {
        std::string got = redact(c.text, c.pairs);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_TRUE(normalize_json(got).has_value()) << c.name;
    }
}

TEST(JsonRedaction, FallsBackToRawTextWhereNoTokenIsCovered) {
    // Nothing but a literal and structure under the snippet: the raw text is
    // redacted, and the snippet does not survive.
    EXPECT_EQ(redact(R"({"a": true})", {{"true", "[T]"}}), R"({"a": [T]})");
    EXPECT_EQ(redact(R"({"a":"x","b":null})", {{"null", "[N]"}, {"x", "[X]"}}), R"({"a":"[X]","b":[N]})");
}

// Randomised bodies of the usual chat shape with a password planted in many
// forms; a context detector runs on the raw text as the real one would. No
// snippet may survive, and the output stays JSON unless a literal was hit.
TEST(JsonRedaction, NoPlantedSnippetSurvives) {
    std::mt19937 rng(20261216);
    const std::vector<std::string> secrets = {"hunter2", "p\\u0061ss", "a\\\"b", "x\\ny", "s3cr3t\\t", "q/\\/z"};
    const std::vector<std::string> tails = {"", " thanks", "\\n", "\\\"", "!"};
    for (int round = 0; round < 400; ++round) {
        std::string body = "{\"messages\":[{\"role\":\"user\",\"content\":\"my password is ";
        body += secrets[rng() % secrets.size()] + tails[rng() % tails.size()] + "\"}";
        if (rng() % 2) body += ",{\"role\":\"assistant\",\"content\":\"noted\"}";
        body += "]";
        if (rng() % 2) body += ",\"model\":\"gpt-4o\"";
        if (rng() % 2) body += ",\"temperature\":0.5";
        if (rng() % 2) body += ",\"stream\":false";
        body += "}";
        ASSERT_TRUE(normalize_json(body).has_value()) << body;
        // "password is " then every non-space character.
        std::size_t at = body.find("password is ") + 12;
        std::size_t end = body.find(' ', at);
        std::string snippet = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        Pairs p = {{snippet, "[REDACTED_PASSWORD]"}};
        std::string out = redact(body, p);
        EXPECT_EQ(out.find(snippet), std::string::npos) << body << " -> " << out;
        EXPECT_NE(out.find("[REDACTED_PASSWORD]"), std::string::npos) << body;
        EXPECT_TRUE(normalize_json(out).has_value()) << body << " -> " << out;
    }
}

// Any piece of one token of the raw text taken as a snippet, wherever it
// lies (in a key, a number, over or into escape sequences), is gone from the
// output. (Pieces across JSON syntax are left to the tests above: sorting the
// members can put other text next to each other in the output.)
TEST(JsonRedaction, NoRawSnippetSurvivesOnRandomDocuments) {
    std::mt19937 rng(99);
    const std::vector<std::string> pieces = {"ab", "x y", "\\n", "\\\"", "\\u00e9", "\\ud83d\\ude00", "\\/", "7", "Zq"};
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        switch (depth > 2 ? rng() % 3 : rng() % 5) {
            case 0: {
                std::string s = "\"";
                for (std::size_t i = rng() % 4; i > 0; --i) s += pieces[rng() % pieces.size()];
                return s + "\"";
            }
            case 1:
                return std::to_string(static_cast<int>(rng() % 100000) - 500);
            case 2:
                return rng() % 2 ? "true" : "null";
            case 3: {
                std::string s = "[";
                for (std::size_t i = rng() % 4; i > 0; --i) s += value(depth + 1) + (i > 1 ? ", " : "");
                return s + "]";
            }
            default: {
                std::string s = "{";
                for (std::size_t i = rng() % 4; i > 0; --i)
                    s += "\"k" + pieces[rng() % pieces.size()] + std::to_string(i) + "\": " + value(depth + 1) +
                         (i > 1 ? "," : "");
                return s + "}";
            }
        }
    };
    int json_kept = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string doc = value(0);
        if (!normalize_json(doc)) continue;
        std::string snippet;
        for (int tries = 0; tries < 10 && snippet.empty(); ++tries) {
            std::size_t a = rng() % doc.size();
            std::string cand = doc.substr(a, 1 + rng() % 8);
            if (cand.find_first_of("[]R\",:{} ") == std::string::npos) snippet = cand;
        }
        if (snippet.empty()) continue;
        Pairs p = {{snippet, "[R]"}};
        std::string out = redact(doc, p);
        EXPECT_EQ(out.find(snippet), std::string::npos) << doc << " / " << snippet << " -> " << out;
        json_kept += normalize_json(out).has_value();
    }
    EXPECT_GT(json_kept, 1000);
}

// The span-keeping reader of the redaction path accepts and writes exactly
// what the project's JSON document model does.
TEST(JsonRedaction, AgreesWithTheJsonDocumentModel) {
    std::vector<std::string> texts = {
        "",
        " ",
        "0",
        "-0",
        "-0.0",
        "1e400",
        "1e-400",
        "-1e-400",
        "18446744073709551616",
        "-9223372036854775809",
        "1.5E3",
        "[1,]",
        "{\"a\":1,\"a\":2}",
        "\"\\ud800\"",
        "\"\\ud83d\\ude00\"",
        "\"\\u0000\\u001f\\/\"",
        "[1] x",
        "{\"b\":{\"d\":[],\"c\":{}},\"a\":null}",
        "\"\x7f\xc3\xa9\"",
        "\"\xc3\"",
        "01",
        "1.",
        "-",
        " [ true , false ] ",
        "123456789012345678901234567890",
        "0.1",
        "1e16",
        "1e15",
        "9.999999999999999e15",
        "5e-324",
        "1.7976931348623157e308",
        "\"a\tb\"",
        "nul",
        "[[[]]]",
    };
    texts.push_back(std::string(127, '[') + std::string(127, ']'));
    texts.push_back(std::string(128, '[') + std::string(128, ']'));
    std::mt19937 rng(5);
    const char* atoms[] = {"1", "-2.5e-3", "\"x\\ny\"", "true", "null", "{}", "[]", "1e300", "\"\\u00e9\""};
    for (int i = 0; i < 300; ++i) {
        std::string t = "{";
        for (int k = static_cast<int>(rng() % 5); k > 0; --k)
            t += "\"k" + std::to_string(rng() % 4) + "\":[" + atoms[rng() % 9] + "," + atoms[rng() % 9] + "]" +
                 (k > 1 ? "," : "");
        texts.push_back(t + "}");
    }
    for (const auto& t : texts) {
        auto model = json::parse_value(t);
        auto ours = normalize_json(t);
        ASSERT_EQ(ours.has_value(), model.has_value()) << t;
        if (ours) {
            EXPECT_EQ(*ours, json::to_string(*model)) << t;
        }
    }
}

TEST(ApplyRedactions, UsesOnlyFindingsWithAReplacement) {
    using common::FindingCategory;
    std::vector<common::Finding> findings = {
        {FindingCategory::PromptInjection, "IGNORE", "ignore all", "HIGH", std::nullopt},
        {FindingCategory::Secret, "AWS_ACCESS_KEY", "AKIA1", "CRITICAL", "[REDACTED_AWS_KEY]"},
        {FindingCategory::Toxicity, "INSULT", "AKIA1", "LOW", std::nullopt},
    };
    EXPECT_EQ(apply_redactions("ignore all AKIA1", findings), "ignore all [REDACTED_AWS_KEY]");
    EXPECT_EQ(apply_redactions(R"({"t": "ignore all AKIA1"})", findings), R"({"t":"ignore all [REDACTED_AWS_KEY]"})");
    std::vector<common::Finding> none = {findings[0]};
    EXPECT_EQ(apply_redactions("ignore all", none), "ignore all");
    EXPECT_EQ(apply_redactions("[ 1 ]", none), "[1]");
    EXPECT_EQ(apply_redactions("", findings), "");
}

}  // namespace
}  // namespace nimbrel::inspector
