// The one-pass fast path must give the sequential result byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../src/plain_redactor.hpp"

namespace nimbrel::inspector::detail {
namespace {

TEST(PlainRedactor, FastPathMatchesSequentialOnRandomInput) {
    std::mt19937 rng(7);
    auto random_text = [&](std::size_t len, std::string_view alphabet) {
        std::string s;
        for (std::size_t i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
        return s;
    };
    int fast = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = random_text(rng() % 60, "abc[]_ ");
        std::vector<std::string> snippets, repls;
        std::size_t n = rng() % 6;
        for (std::size_t i = 0; i < n; ++i) {
            if (!text.empty() && rng() % 3) {
                std::size_t a = rng() % text.size();
                snippets.push_back(text.substr(a, 1 + rng() % 5));
            } else {
                snippets.push_back(random_text(rng() % 4, "abc]"));
            }
            switch (rng() % 5) {
                case 0:
                    repls.push_back(random_text(rng() % 4, "abc[]"));
                    break;
                case 1:
                    repls.push_back("");
                    break;
                default:
                    repls.push_back("[R" + std::to_string(rng() % 3) + "]");
            }
        }
        std::vector<Replacement> r;
        for (std::size_t i = 0; i < n; ++i) r.push_back({snippets[i], repls[i]});
        PlainRedactor redactor(r);
        fast += redactor.uses_fast_path();
        ASSERT_EQ(redactor.apply(text), redact_sequential(text, r)) << "round " << round << " text '" << text << "'";
    }
    EXPECT_GT(fast, 1500);
}

TEST(PlainRedactor, FastPathCasesAndRefusals) {
    struct Case {
        std::vector<Replacement> r;
        bool fast;
    };
    const Case cases[] = {
        {{{"AKIA1", "[REDACTED_AWS_KEY]"}, {"a@b.c", "[REDACTED_EMAIL]"}}, true},
        {{{"secret", "[X]"}, {"X", "y"}}, false},   // a snippet inside a replacement
        {{{"ab", ""}}, false},                      // empty replacement joins text
        {{{"K]x", "[K]"}}, false},                  // snippet could start inside "[K]"
        {{{"pw=a]b", "[P]"}, {"b", "[B]"}}, true},  // brackets that cannot line up
        {{{"", "[E]"}}, false},                     // nothing to match at all
    };
    for (const auto& c : cases) EXPECT_EQ(PlainRedactor(c.r).uses_fast_path(), c.fast) << c.r.front().snippet;
    std::vector<Replacement> overlap = {{"aa", "[A]"}, {"aaa", "[B]"}, {"a", "[C]"}};
    EXPECT_EQ(PlainRedactor(overlap).apply("aaaaa aaa"), redact_sequential("aaaaa aaa", overlap));
    EXPECT_EQ(PlainRedactor(overlap).apply("aaaaa aaa"), "[A][A][C] [A][C]");
}

// Many snippets over many distinct bytes outgrow the full transition table
// and use the sparse automaton; small sets use the table. Both must find
// what the sequential passes find.
TEST(PlainRedactor, BothAutomatonFormsMatchSequential) {
    std::mt19937 rng(11);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    for (std::size_t count : {std::size_t{40}, std::size_t{14000}}) {
        std::string text;
        for (int i = 0; i < 6000; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
        std::vector<std::string> snippets;
        for (std::size_t i = 0; i < count; ++i) {
            if (i % 4 == 0) {
                snippets.push_back(text.substr(rng() % (text.size() - 16), 3 + rng() % 14));
            } else {
                std::string s;
                for (int k = 0; k < 17; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
                snippets.push_back(s);
            }
        }
        std::vector<Replacement> r;
        r.reserve(snippets.size());
        for (const auto& s : snippets) r.push_back({s, "[R]"});
        PlainRedactor redactor(r);
        ASSERT_TRUE(redactor.matcher().usable()) << count;
        ASSERT_TRUE(redactor.uses_fast_path()) << count;
        EXPECT_EQ(redactor.apply(text), redact_sequential(text, r)) << count;
    }
}

TEST(PlainRedactor, LongSnippetsTakeTheSequentialPath) {
    std::string blob(SnippetMatcher::kMaxTrieBytes + 10, 'Q');
    std::string text = "a " + blob + " b key1 c";
    std::vector<Replacement> r = {{blob, "[BLOB]"}, {"key1", "[K]"}};
    PlainRedactor redactor(r);
    EXPECT_FALSE(redactor.matcher().usable());
    EXPECT_FALSE(redactor.uses_fast_path());
    EXPECT_EQ(redactor.apply(text), "a [BLOB] b [K] c");
    EXPECT_EQ(redact_json_text("{\"x\":\"" + text + "\",\"" + blob + "\":1}", r).value_or("<plain>"),
              R"({"[BLOB]":1,"x":"a [BLOB] b [K] c"})");
}

}  // namespace
}  // namespace nimbrel::inspector::detail
