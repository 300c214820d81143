#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nimbrel/proxy/json_value.hpp"
#include "nimbrel/proxy/multipart.hpp"
#include "nimbrel/proxy/provider.hpp"
#include "nimbrel/proxy/request_road.hpp"

namespace nimbrel::proxy {
namespace {

TEST(ProviderKey, FollowsTheModelTable) {
    struct Case {
        std::optional<std::string_view> explicit_name;
        std::string model;
        std::string key;
    };
    for (const auto& k : std::vector<Case>{
             {std::nullopt, "GPT-4o", "openai"}, {std::nullopt, "Claude-3-Opus", "anthropic"},
             {std::nullopt, "o1-mini", "openai"}, {std::nullopt, "o3", "openai"}, {std::nullopt, "o2", "openai"},
             {std::nullopt, "gemini-pro", "gemini"}, {std::nullopt, "grok-2", "grok"},
             {std::nullopt, "sonar-pro", "perplexity"}, {std::nullopt, "my-perplexity-model", "perplexity"},
             {std::nullopt, "deepseek-perplexity", "perplexity"}, {std::nullopt, "deepseek-chat", "deepseek"},
             {std::nullopt, "pixtral", "mistral"}, {std::nullopt, "codestral", "mistral"},
             {std::nullopt, "command-r", "cohere"}, {std::nullopt, "openrouter/auto", "openrouter"},
             {std::nullopt, "gpt-4o-openrouter", "openai"}, {std::nullopt, "meta-llama/llama-3", "openai"},
             {std::nullopt, "llama3", "ollama"}, {std::nullopt, "my-ollama", "ollama"}, {std::nullopt, "", "openai"},
             {"OpenRouter", "gpt-4", "openrouter"}, {"ÜBER", "gpt", "über"}, {"", "gpt", ""}}) {
        EXPECT_EQ(provider_key(k.explicit_name, k.model), k.key) << k.model;
    }
}

TEST(OpenAiAdapter, BuildsUrlHeadersAndSortedCompactBody) {
    auto body = parse_json("{\"z\": 1, \"a\": {\"y\": [true, null], \"b\": \"\\u00e9\"}}");
    ASSERT_TRUE(body.has_value());
    OpenAiCompatibleProvider p("groq", "https://api.example.test/openai/v1//", "k1");
    auto r = p.build_request("/chat/completions", *body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->url, "https://api.example.test/openai/v1/chat/completions");
    EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                            {"Authorization", "Bearer k1"}}));
    EXPECT_EQ(r->body, "{\"a\":{\"b\":\"\xC3\xA9\",\"y\":[true,null]},\"z\":1}");
    OpenAiCompatibleProvider keyless("ollama", "http://127.0.0.1:11434", "ignored", true);
    EXPECT_EQ(keyless.build_request("/x", *body)->headers.size(), 1u);
    EXPECT_EQ(keyless.translate_response("same bytes").value(), "same bytes");
}

TEST(JsonValue, StrictParsingWithDepthLimit) {
    EXPECT_FALSE(parse_json("{} x").has_value());
    EXPECT_FALSE(parse_json("").has_value());
    EXPECT_FALSE(parse_json("{\"a\":1,}").has_value());
    EXPECT_TRUE(parse_json(std::string(127, '[') + std::string(127, ']')).has_value());
    EXPECT_FALSE(parse_json(std::string(128, '[') + std::string(128, ']')).has_value());
    EXPECT_FALSE(parse_json(std::string(100000, '[')).has_value());  // no stack to exhaust
    EXPECT_EQ(write_json(*parse_json("{\"a\":1,\"a\":2}")), "{\"a\":2}");
    EXPECT_EQ(write_json(*parse_json("[1.0, -0, 18446744073709551615, -9223372036854775808, 1.5e300]")),
              "[1.0,-0.0,18446744073709551615,-9223372036854775808,1.5e300]");
}

TEST(MediaTypes, ParseAndBoundary) {
    auto mt = parse_media_type("Multipart/Form-Data ; boundary=\"a b\\\"c\"; charset=utf-8");
    ASSERT_TRUE(mt.has_value());
    EXPECT_EQ(mt->type, "multipart");
    EXPECT_EQ(mt->subtype, "form-data");
    EXPECT_EQ(*mt->param("BOUNDARY"), "a b\"c");
    EXPECT_EQ(*multipart_boundary("multipart/form-data; boundary=XyZ"), "XyZ");
    EXPECT_FALSE(multipart_boundary("multipart/form-data").has_value());
    EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=").has_value());
    EXPECT_FALSE(multipart_boundary("multipart/mixed; boundary=x").has_value());
    EXPECT_FALSE(parse_media_type("text").has_value());
    EXPECT_FALSE(parse_media_type("text/plain; charset").has_value());
}

TEST(Multipart, ReadsPartsInOrderAndReportsBrokenBodies) {
    std::string body =
        "preamble\r\n--B\r\n"
        "Content-Disposition: form-data; name=\"f1\"\r\n\r\nhello\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.tar.gz\"\r\nContent-Type: application/gzip\r\n\r\n"
        "\x01\x02\r\n--B--\r\nepilogue";
    MultipartReader r(body, "B");
    auto p1 = r.next();
    ASSERT_TRUE(p1.has_value() && *p1);
    EXPECT_EQ((*p1)->name, "f1");
    EXPECT_FALSE((*p1)->filename.has_value());
    EXPECT_EQ((*p1)->body, "hello");
    auto p2 = r.next();
    ASSERT_TRUE(p2.has_value() && *p2);
    EXPECT_EQ(*(*p2)->filename, "a.tar.gz");
    EXPECT_EQ(*(*p2)->content_type, "application/gzip");
    EXPECT_EQ((*p2)->body, "\x01\x02");
    auto end = r.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());

    MultipartReader truncated("--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end", "B");
    auto t = truncated.next();
    ASSERT_TRUE(t.has_value() && *t);
    EXPECT_TRUE((*t)->body_error.has_value());
    EXPECT_FALSE(truncated.next().has_value());

    MultipartReader nobound("just text", "B");
    EXPECT_FALSE(nobound.next().has_value());
    EXPECT_EQ(upload_extension("report.PDF"), "PDF");
    EXPECT_EQ(upload_extension("Makefile"), "Makefile");
    EXPECT_EQ(upload_extension("trailing."), "");
}

TEST(Multipart, ExtendedFilenameNamesAFilePartAndWins) {
    struct Case {
        std::string disposition;
        std::optional<std::string> filename;
    };
    for (const auto& k : std::vector<Case>{
             {"name=\"f\"; filename*=UTF-8''r%C3%A9sum%C3%A9.docx", "r\xC3\xA9sum\xC3\xA9.docx"},
             {"name=\"f\"; FILENAME*=utf-8'en'a%20b.docx", "a b.docx"},
             {"name=\"f\"; filename*=ISO-8859-1''caf%E9.docx", "caf\xC3\xA9.docx"},
             {"name=\"f\"; filename=\"cover.png\"; filename*=UTF-8''real.docx", "real.docx"},
             {"name=\"f\"; filename*=UTF-8''real.docx; filename=\"cover.png\"", "real.docx"},
             {"name=\"f\"; filename*=\"UTF-8''q.docx\"", "q.docx"},
             // Odd shapes still name a file: unknown charset, no quotes, bad escapes.
             {"name=\"f\"; filename*=x-unknown''k%41.docx", "kA.docx"},
             {"name=\"f\"; filename*=plain.docx", "plain.docx"},
             {"name=\"f\"; filename*=UTF-8''%ZZ%4.docx%", "%ZZ%4.docx%"},
             {"name=\"f\"; filename*=UTF-8''%FF.docx", "\xEF\xBF\xBD.docx"},
             {"name=\"f\"; filename*=UTF-8''", ""},
             {"name=\"f\"", std::nullopt},
         }) {
        std::string body = "--B\r\nContent-Disposition: form-data; " + k.disposition + "\r\n\r\nPK\r\n--B--\r\n";
        MultipartReader r(body, "B");
        auto p = r.next();
        ASSERT_TRUE(p.has_value() && *p) << k.disposition;
        EXPECT_EQ((*p)->name, "f");
        EXPECT_EQ((*p)->filename, k.filename) << k.disposition;
    }
}

TEST(Charsets, WhatwgDecode) {
    struct Case {
        std::string bytes, label, text;
    };
    for (const auto& k : std::vector<Case>{
             {"caf\xC3\xA9", "utf-8", "caf\xC3\xA9"},
             {"caf\xC3\xA9", "x-no-such-charset", "caf\xC3\xA9"},
             {"\xEF\xBB\xBFhi", "windows-1252", "hi"},
             {std::string("\xFF\xFEh\0i\0", 6), "utf-8", "hi"},
             {std::string("\xFE\xFF\0h\0i", 6), "", "hi"},
             {std::string("h\0\x3D\xD8\x00\xDE", 6), "utf-16le", "h\xF0\x9F\x98\x80"},
             {std::string("\x00\xD8x", 3), "UTF-16", "\xEF\xBF\xBD\xEF\xBF\xBD"},
             {"caf\xE9 \x80", " Latin1 ", "caf\xC3\xA9 \xE2\x82\xAC"},
             {"\xF0\x80\x80", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
             {"\xE1\xA0", "utf-8", "\xEF\xBF\xBD"},
             {"\xC1\xD4", "koi8-r", "\xD0\xB0\xD1\x82"},
             {"\x82\xA0", "shift_jis", "\xE3\x81\x82"},
             {"abc", "iso-2022-kr", "\xEF\xBF\xBD"},
         }) {
        EXPECT_EQ(decode_text(k.bytes, k.label), k.text) << k.label;
    }
}

TEST(RelayedHeaders, GroupedWithoutFramingCodingOrBrokenNames) {
    http::Headers up{{"Set-Cookie", "a"},   {"Content-Length", "9"}, {"X-T", "1"},          {"set-cookie", "b"},
                     {"Connection", "x-hop"}, {"X-Hop", "h"},         {"Content-Encoding", "br"}, {"Transfer-Encoding", "chunked"},
                     {"", "empty"},         {"Bad Name", "v"},       {"X-Ok", "fine"}};
    EXPECT_EQ(relayed_answer_headers(up), (http::Headers{{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"X-T", "1"}, {"X-Ok", "fine"}}));
}

TEST(UpstreamUrl, KeepsTheBaseOrigin) {
    EXPECT_EQ(*single_upstream_url("http://up:1//", "/v1/x?q=1"), "http://up:1/v1/x?q=1");
    EXPECT_EQ(*single_upstream_url("http://up:1/base", "http://other:2/v1?k"), "http://up:1/base/v1?k");
    EXPECT_EQ(*single_upstream_url("http://up:1", "//other/x"), "http://up:1//other/x");
    for (const char* bad : {"@evil/x", "evil:80", "*", ":80@evil/", "x"})
        EXPECT_FALSE(single_upstream_url("http://up:1", bad).has_value()) << bad;
    EXPECT_FALSE(single_upstream_url("http://up", ":80@evil/").has_value());
}

}  // namespace
}  // namespace nimbrel::proxy
