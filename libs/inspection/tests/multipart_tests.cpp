/*
 * Checks media type parsing, part reading, extended file names and charset decoding against fixed
 * inputs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nimbrel/inspection/multipart.hpp"

namespace nimbrel::inspection {
namespace {

TEST(MediaTypes, ParseAndBoundary) {
    // Covers blanks before ';', a quoted boundary with an escaped quote, and mixed case in the
    // type and the parameter name.
    auto mt = parse_media_type("Multipart/Form-Data ; boundary=\"a b\\\"c\"; charset=utf-8");
    ASSERT_TRUE(mt.has_value());
    EXPECT_EQ(mt->type, "multipart");
    EXPECT_EQ(mt->subtype, "form-data");
    EXPECT_EQ(*mt->param("BOUNDARY"), "a b\"c");
    EXPECT_EQ(*multipart_boundary("multipart/form-data; boundary=XyZ"), "XyZ");
    // A missing boundary, an empty one and a wrong subtype all fail.
    EXPECT_FALSE(multipart_boundary("multipart/form-data").has_value());
    EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=").has_value());
    EXPECT_FALSE(multipart_boundary("multipart/mixed; boundary=x").has_value());
    EXPECT_FALSE(parse_media_type("text").has_value());
    // A parameter name with no '=' fails the whole media type.
    EXPECT_FALSE(parse_media_type("text/plain; charset").has_value());
}

TEST(Multipart, ReadsPartsInOrderAndReportsBrokenBodies) {
    // The preamble before the first delimiter and the epilogue after the closing one are both
    // ignored.
    std::string body =
        "preamble\r\n--B\r\n"
        "Content-Disposition: form-data; name=\"f1\"\r\n\r\nhello\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.tar.gz\"\r\nContent-Type: "
        "application/gzip\r\n\r\n"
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
    // After the closing delimiter, next() succeeds and returns no part.
    auto end = r.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());

    // Data with no closing delimiter is returned once with body_error set, and the call after it
    // fails.
    MultipartReader truncated("--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end", "B");
    auto t = truncated.next();
    ASSERT_TRUE(t.has_value() && *t);
    EXPECT_TRUE((*t)->body_error.has_value());
    EXPECT_FALSE(truncated.next().has_value());

    // A body without the delimiter fails on the first call.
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
    // Each disposition is read from a one-part body. filename* wins in either order and may be
    // quoted, odd shapes still yield a file name, and an absent filename leaves it unset.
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
    // Cases cover byte order marks overriding labels, surrogates pairing or becoming replacements,
    // trimmed and case-folded labels, malformed UTF-8, labels backed by iconv, and a replacement
    // label giving one replacement character.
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
        // The label is printed on failure so the failing case can be told apart.
        EXPECT_EQ(decode_text(k.bytes, k.label), k.text) << k.label;
    }
}

}  // namespace
}  // namespace nimbrel::inspection
