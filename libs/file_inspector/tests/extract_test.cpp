/*
 * Exercises extract_text and its helpers: extension parsing, dispatch by extension to the
 * plain-text, PDF, document-converter and OCR paths, lossy UTF-8 decoding, alphanumeric counting
 * and control-character escaping. Before each fixture test a capturing log sink is installed at
 * trace level, and afterwards logging is reset, so tests can count the WARN lines that failed
 * extractions emit. Fake OCR engines and callbacks injected through ExtractOptions show whether,
 * and how often, each path is taken without real recognition. The fixtures helpers build PDFs and
 * ZIPs, which tests then corrupt, truncate or edit to pin exact error messages and robustness.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures.hpp"
#include "nimbrel/file_inspector/converter.hpp"
#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/logging/logging.hpp"

namespace fi = nimbrel::file_inspector;
namespace logging = nimbrel::logging;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Returns the same Result from every recognize call and counts the calls. recognize is const, so
// the counter must be mutable, and being atomic it counts correctly when threads share one engine.
class FakeOcr : public fi::OcrEngine {
public:
    explicit FakeOcr(nimbrel::Result<std::string> answer) : answer_(std::move(answer)) {}
    nimbrel::Result<std::string> recognize(fi::ByteView) const override {
        // Counted before returning, so tests can assert the engine was reached exactly once (the
        // built-in scanned-PDF fallback) or never (unreadable PDFs).
        ++calls;
        return answer_;
    }
    mutable std::atomic<int> calls{0};

private:
    nimbrel::Result<std::string> answer_;
};

// Throws instead of returning, to check that extract_text turns an exception from the engine into
// an error message instead of letting it escape.
class ThrowingOcr : public fi::OcrEngine {
public:
    nimbrel::Result<std::string> recognize(fi::ByteView) const override { throw std::runtime_error("boom"); }
};

// Adapts std::string bytes for extract_text; by default no OCR engine and default options, which
// is the "not initialized" image case.
auto extract(std::string_view name, const std::string& bytes, const fi::OcrEngine* ocr = nullptr,
             const fi::ExtractOptions& options = {}) {
    return fi::extract_text(name, fi::byte_view(bytes), ocr, options);
}

// Collapses a result into one string: the error message, or the text wrapped as "<ok: ...>" so an
// unexpected success shows in the failure output and cannot equal an expected message.
std::string error_of(std::string_view name, const std::string& bytes, const fi::OcrEngine* ocr = nullptr) {
    auto r = extract(name, bytes, ocr);
    return r ? "<ok: " + *r + ">" : r.error().error;
}

class ExtractTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<logging::CaptureSink>();
        // Trace level lets every message through, and a fresh sink per test keeps warning counts
        // from leaking between tests.
        logging::set_for_tests({logging::Filter::at(logging::Level::Trace), false, nimbrel::system_clock(), sink_});
    }
    // Restores the default configuration so later tests no longer write into this fixture's sink.
    void TearDown() override { logging::set_for_tests({}); }
    // Keeps captured lines whose level tag is " WARN " with its surrounding spaces; each failed
    // extraction is expected to add one such line.
    std::vector<std::string> warnings() const {
        std::vector<std::string> w;
        for (auto& l : sink_->lines())
            if (l.find(" WARN ") != std::string::npos) w.push_back(l);
        return w;
    }
    std::shared_ptr<logging::CaptureSink> sink_;
};

}  // namespace

TEST(FileExtension, TakesTextAfterLastDot) {
    struct Case {
        std::string_view name, ext;
    } cases[] = {
        {"Report.PDF", "PDF"},
        {"archive.tar.gz", "gz"},
        {"README", "README"},
        {"txt", "txt"},
        {".json", "json"},
        {"name.", ""},
        {"", ""},
        {"a.b.c.docx", "docx"},
    };
    // The cases show the rule: text after the last dot, the whole name when there is no dot, empty
    // after a trailing dot, and case kept as given; lower-casing happens only during dispatch.
    for (auto& c : cases) EXPECT_EQ(fi::file_extension(c.name), c.ext) << c.name;
}

TEST_F(ExtractTest, DispatchByExtension) {
    // Holds a two-byte UTF-8 é so the plain-text formats must return the bytes unchanged, not just
    // ASCII.
    const std::string text = "plain \xC3\xA9 text";
    FakeOcr ocr(std::string("from ocr"));
    struct Case {
        std::string name;
        std::string expect;  // the text, or the failure message
    } cases[] = {
        {"notes.TXT", text},
        {"txt", text},
        {".json", text},
        {"page.Html", text},
        {"data.csv", text},
        {"config.YAML", text},
        {"report.pdf.txt", text},  // double extension: the last one decides
        {"archive.tar.gz", "unrecognized file extension 'gz'"},
        {"README", "unrecognized file extension 'readme'"},
        {"ends-with-dot.", "unrecognized file extension ''"},
        {"", "unrecognized file extension ''"},
        {"weird.\xC3\x89XT", "unrecognized file extension '\xC3\x89xt'"},  // ASCII-only lower-casing
        {"Photo.JPEG", "image OCR not available (not initialized)"},
        {"scan.webp", "image OCR not available (not initialized)"},
    };
    // No engine is passed here, so image extensions fail with the "not initialized" message; the
    // same names succeed further down once an engine is given.
    for (auto& c : cases) {
        auto r = extract(c.name, text);
        EXPECT_EQ(r ? *r : r.error().error, c.expect) << "name: " << c.name;
    }
    // The input is plain text, so these formats fail and only message prefixes are pinned; XLSX
    // carries the "document conversion failed:" prefix while DOCX and DOCM do not, so they fail
    // along different routes.
    EXPECT_THAT(error_of("Report.PDF", text), StartsWith("could not read the PDF document"));
    EXPECT_THAT(error_of("memo.DOCX", text), StartsWith("not a ZIP archive"));
    EXPECT_THAT(error_of("memo.docm", text), StartsWith("not a ZIP archive"));
    EXPECT_THAT(error_of("book.XLSX", text), StartsWith("document conversion failed: not a ZIP archive"));
    EXPECT_EQ(*extract("Photo.JPEG", text, &ocr), "from ocr");
    EXPECT_EQ(*extract("x.tif", text, &ocr), "from ocr");
}

TEST_F(ExtractTest, FailureKeepsNameAndIsLoggedEscaped) {
    // A name with a newline and an escape sequence: the error keeps it raw, while the logged
    // warning shows it escaped.
    std::string name = "Evil\nName\x1b[31m.GZ";
    auto r = extract(name, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (fi::ExtractFailure{name, "unrecognized file extension 'gz'"}));
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_THAT(w[0], HasSubstr("nimbrel_file_inspector: could not extract text from Evil\\nName\\u{1b}[31m.GZ: "
                                "unrecognized file extension 'gz'"));
}

TEST_F(ExtractTest, PlainTextIsLossyUtf8AndOtherwiseUntouched) {
    // The invalid 0xFF byte becomes one U+FFFD (EF BF BD) and the valid bytes around it are kept.
    EXPECT_EQ(*extract("a.txt", "\x41\xFF\x42"),
              "A\xEF\xBF\xBD"
              "B");
    EXPECT_EQ(*extract("a.txt", ""), "");
    // A BOM, CRLF and markup all survive, so HTML goes through the plain-text path with no
    // stripping; successful extraction logs no warning.
    std::string bom = "\xEF\xBB\xBFline1\r\nline2 <b>x</b>";
    EXPECT_EQ(*extract("a.html", bom), bom);
    EXPECT_TRUE(warnings().empty());
}

// Each maximal prefix of a valid sequence becomes one replacement, and any byte that can neither
// start nor continue one gets its own. Example: E2 82 is a valid start cut off by C3, so it yields
// one replacement, then C3 A9 decodes as é.
TEST(DecodeUtf8Lossy, ReplacesMaximalSubparts) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\x80", R},          // lone continuation
        {"\xBF\x80", R + R},  // each continuation on its own
        {"\xC0\x80", R + R},  // C0 never starts a sequence
        {"\xC1\xBF", R + R},
        {"\xE0\x80\x80", R + R + R},          // overlong: 80 is outside E0's range
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xE2\x82", R},  // truncated at the end: one subpart
        {"\xF0\x9F\x98", R},
        {"\xF0\x9F\x98"
         "A",
         R + "A"},
        {"\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
        // The Unicode standard's own example (Table 3-8).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (auto& c : cases) EXPECT_EQ(fi::decode_utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
}

// Counts code points that are alphabetic or numeric, including the Nd, Nl and No numeric
// categories; currency signs, dashes and no-break spaces count zero.
TEST(CountAlphanumerics, UnicodeAlphabeticAndNumeric) {
    struct Case {
        std::string text;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"abc XYZ 019", 9},
        {"!?-_ .,;:", 0},
        {"\xC3\xA9\xC3\x9F", 2},                  // é ß
        {"\xE4\xB8\xAD\xE6\x96\x87", 2},          // 中文
        {"\xD9\xA1\xD9\xA2", 2},                  // Arabic-Indic digits (Nd)
        {"\xE2\x85\xAB", 1},                      // Roman numeral twelve (Nl)
        {"\xC2\xBD", 1},                          // vulgar fraction one half (No)
        {"\xE2\x82\xAC\xE2\x80\x94\xC2\xA0", 0},  // € — nbsp
    };
    for (auto& c : cases) EXPECT_EQ(fi::count_alphanumerics(c.text), c.count) << c.text;
    // The second argument caps the count: six letters with a cap of 3 give 3.
    EXPECT_EQ(fi::count_alphanumerics("abcdef", 3), 3u);
}

TEST(EscapeControlChars, WritesControlsVisibly) {
    EXPECT_EQ(fi::escape_control_chars("a\tb\r\n\x1b\x7f"
                                       "\xC2\x85"
                                       "\xC3\xA9\xFF"),
              "a\\tb\\r\\n\\u{1b}\\u{7f}\\u{85}\xC3\xA9\\xff");
}

TEST_F(ExtractTest, PdfTextAndPages) {
    auto pdf = fixtures::make_pdf({"Hello from page one", "Card 4111 1111 1111 1111 on page two"});
    auto r = extract("doc.pdf", pdf);
    ASSERT_TRUE(r) << r.error().error;
    EXPECT_THAT(*r, HasSubstr("Hello from page one"));
    EXPECT_THAT(*r, HasSubstr("Card 4111 1111 1111 1111 on page two"));
    // Page texts are joined in page order.
    EXPECT_LT(r->find("page one"), r->find("page two"));
}

// A page with fewer than 20 alphanumerics counts as scanned. nineteen holds 3 é + 5 digits + 10
// letters + k = 19, with the € and the exclamation marks not counted; adding z reaches 20, which
// is not scanned.
TEST_F(ExtractTest, ScannedPdfThresholdAtTwentyAlphanumerics) {
    // 0xE9 is é in WinAnsiEncoding: non-ASCII letters count, punctuation and € (0x80) do not.
    const std::string nineteen = "\xE9\xE9\xE9 12345 abcde fghij k \x80 !!";
    const std::string twenty = nineteen + "z";
    // Checks the 19-count arithmetic on the UTF-8 form that the PDF text decodes to.
    ASSERT_EQ(fi::count_alphanumerics(fi::decode_utf8_lossy("\xC3\xA9\xC3\xA9\xC3\xA9 12345 abcde fghij k")), 19u);

    FakeOcr ocr(std::string("unused"));
    int fallback_calls = 0;
    fi::ExtractOptions options;
    // The custom fallback prefixes the sparse text it receives, so the result proves both that it
    // ran and what it was given.
    options.scanned_pdf_fallback = [&](fi::ByteView, const fi::OcrEngine&, const std::string& sparse) {
        ++fallback_calls;
        return "recognised:" + sparse;
    };

    auto with20 = extract("a.pdf", fixtures::make_pdf({twenty}), &ocr, options);
    ASSERT_TRUE(with20);
    EXPECT_EQ(fallback_calls, 0);
    EXPECT_THAT(*with20, HasSubstr("\xC3\xA9\xC3\xA9\xC3\xA9 12345"));

    auto with19 = extract("a.pdf", fixtures::make_pdf({nineteen}), &ocr, options);
    ASSERT_TRUE(with19);
    EXPECT_EQ(fallback_calls, 1);
    EXPECT_THAT(*with19, StartsWith("recognised:"));
    EXPECT_THAT(*with19, HasSubstr("\xE2\x82\xAC"));  // the sparse text reached the fallback

    // Without an engine the fallback is skipped even below the threshold, and the sparse text is
    // returned as is.
    auto no_engine = extract("a.pdf", fixtures::make_pdf({nineteen}), nullptr, options);
    ASSERT_TRUE(no_engine);
    EXPECT_EQ(fallback_calls, 1);
    EXPECT_THAT(*no_engine, HasSubstr("12345 abcde"));

    // An empty page has zero alphanumerics and so also triggers the fallback.
    auto empty = extract("a.pdf", fixtures::make_pdf({""}), &ocr, options);
    ASSERT_TRUE(empty);
    EXPECT_EQ(fallback_calls, 2);

    // The built-in fallback renders the page and hands it to the engine.
    ::setenv("PDFIUM_DYLIB_PATH", NIMBREL_RUNTIME_DIR "/libpdfium.so", 0);
    auto builtin = extract("a.pdf", fixtures::make_pdf({nineteen}), &ocr);
    ASSERT_TRUE(builtin);
    EXPECT_EQ(*builtin, "unused");
    // Exactly one call: the earlier extractions used the custom fallback, which never touched the
    // engine.
    EXPECT_EQ(ocr.calls, 1);
}

TEST_F(ExtractTest, UnreadablePdfFailsWithoutOcr) {
    FakeOcr ocr(std::string("text"));
    int fallback_calls = 0;
    fi::ExtractOptions options;
    options.scanned_pdf_fallback = [&](fi::ByteView, const fi::OcrEngine&, std::string s) {
        ++fallback_calls;
        return s;
    };
    auto pdf = fixtures::make_pdf({"Some text that will be cut"});
    // Non-PDF bytes, a 20-byte truncation and empty input all fail before the scanned check, so
    // neither fallback nor engine runs, and each logs one warning for three in total.
    for (const std::string& bytes : {std::string("not a pdf"), pdf.substr(0, 20), std::string()}) {
        auto r = extract("x.pdf", bytes, &ocr, options);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().error, StartsWith("could not read the PDF document"));
    }
    EXPECT_EQ(fallback_calls, 0);
    EXPECT_EQ(ocr.calls, 0);
    EXPECT_EQ(warnings().size(), 3u);
}

TEST_F(ExtractTest, PdfSurvivesCorruption) {
    auto pdf = fixtures::make_pdf({"Robust text one", "Robust text two"});
    // A fixed linear congruential seed makes every run corrupt the same bytes: each round
    // overwrites four bytes with the seed's top byte, and every third round also truncates.
    std::uint32_t seed = 12345;
    for (int round = 0; round < 200; ++round) {
        std::string bad = pdf;
        for (int k = 0; k < 4; ++k) {
            seed = seed * 1664525u + 1013904223u;
            bad[seed % bad.size()] = static_cast<char>(seed >> 24);
        }
        if (round % 3 == 0) bad.resize(seed % bad.size());
        (void)extract("fuzz.pdf", bad);  // an error or some text, never a crash
    }
}

// Object numbers taken from headers, the trailer /Size, xref subsections and /Index ranges are
// checked against a bound based on file size, with start plus count as the checked value (29999990
// + 20 = 30000010). Numbers too large for any integer are refused as well, while 99999 in a small
// file is still accepted.
TEST_F(ExtractTest, PdfObjectNumbersBeyondTheFileAreRefusedBeforeParsing) {
    const auto pdf = fixtures::make_pdf({"Numbered text"});
    // Throws if the pattern is missing, so a changed fixture fails loudly instead of quietly
    // testing the unedited PDF.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = pdf;
        auto at = s.find(from);
        if (at == std::string::npos) throw std::logic_error(from);
        return s.replace(at, from.size(), to);
    };
    struct Case {
        std::string what, bytes, refused;  // a part of the refusal, "" when the text is read
    };
    for (const auto& k : std::vector<Case>{
             {"object header", replaced("2 0 obj", "30000900 0 obj"), "object number 30000900 is beyond"},
             {"object header, spaces", replaced("2 0 obj", "30000900\r\n0\tobj"), "object number 30000900 is"},
             {"trailer size", replaced("/Size ", "/Size 30000000 /X "), "object number 30000000 is"},
             {"xref subsection", replaced("xref\n0 ", "xref\n29999999 1\n0000000000 65535 f \n0 "),
              "number 30000000 is"},
             {"index range", replaced("/Root", "/Index [0 5 29999990 20] /Root"), "object number 30000010 is"},
             {"huge number", replaced("2 0 obj", "99999999999999999999999999 0 obj"), "is beyond what a file of"},
             {"within the floor", pdf + "99999 0 obj\n<<>>\nendobj\n", ""},
             {"as given", pdf, ""},
         }) {
        auto r = extract("n.pdf", k.bytes);
        if (k.refused.empty()) {
            ASSERT_TRUE(r) << k.what << ": " << r.error().error;
            EXPECT_THAT(*r, HasSubstr("Numbered text")) << k.what;
            continue;
        }
        ASSERT_FALSE(r) << k.what;
        EXPECT_THAT(r.error().error, StartsWith("could not read the PDF document: ")) << k.what;
        EXPECT_THAT(r.error().error, HasSubstr(k.refused)) << k.what;
        EXPECT_THAT(r.error().error, HasSubstr(" bytes can hold")) << k.what;
    }
}

// Four threads run 25 extractions each on the same bytes; all 100 must succeed and include the
// second page.
TEST_F(ExtractTest, ConcurrentPdfExtraction) {
    auto pdf = fixtures::make_pdf({"Parallel page text A", "Parallel page text B"});
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto r = extract("p.pdf", pdf);
                if (r && r->find("Parallel page text B") != std::string::npos) ++ok;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 100);
}

// An empty answer from the engine is a success with empty text, an engine error passes through
// unchanged, and a thrown exception becomes a fixed message.
TEST_F(ExtractTest, ImagesGoThroughTheEngine) {
    FakeOcr empty(std::string(""));
    EXPECT_EQ(*extract("blank.png", "\x89PNG", &empty), "");
    FakeOcr failing(nimbrel::fail("not a recognizable image format: bad magic"));
    EXPECT_EQ(error_of("x.gif", "junk", &failing), "not a recognizable image format: bad magic");
    ThrowingOcr throwing;
    EXPECT_EQ(error_of("x.bmp", "junk", &throwing),
              "OCR pipeline panicked while processing this image (caught, not propagated)");
}

// A converter that throws bad_alloc is caught and reported with a fixed message instead of
// propagating.
TEST_F(ExtractTest, ConverterFaultsAreContained) {
    fi::ExtractOptions options;
    options.converter = [](fi::ByteView, fi::DocumentFormat, const fi::ExtractLimits&) -> nimbrel::Result<std::string> {
        throw std::bad_alloc();
    };
    auto r = extract("sheet.xlsx", "whatever", nullptr, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, "document converter panicked while parsing this file (caught, not propagated)");

    options.converter = [](fi::ByteView, fi::DocumentFormat f,
                           const fi::ExtractLimits&) -> nimbrel::Result<std::string> {
        if (f != fi::DocumentFormat::Odt) return nimbrel::fail("wrong format");
        return nimbrel::fail(nimbrel::Error("inner").context("outer message"));
    };
    // The upper-case ODT extension still maps to DocumentFormat::Odt, and only the outermost
    // context message follows the prefix; "inner" does not appear.
    r = extract("a.ODT", "x", nullptr, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, "document conversion failed: outer message");
}

TEST_F(ExtractTest, BinaryOfficeFormatsFailWithConverterText) {
    // An 8-byte signature padded with zeros to 512 bytes passes the signature check but fails the
    // byte-order-mark check, while plain text fails at the signature.
    const std::string cfb = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
    struct Case {
        std::string name, bytes, message;
    } cases[] = {
        {"old.doc", cfb, "document conversion failed: corrupt compound file: byte order mark missing"},
        {"old.XLS", cfb, "document conversion failed: corrupt compound file: byte order mark missing"},
        {"old.ppt", cfb, "document conversion failed: corrupt compound file: byte order mark missing"},
        {"old.pps", cfb, "document conversion failed: corrupt compound file: byte order mark missing"},
        {"old.pot", "plain text", "document conversion failed: not a compound file: signature missing"},
        {"new.xlsb", fixtures::make_zip({{"xl/workbook.bin", "bin"}}),
         "document conversion failed: corrupt Excel workbook: record in 'xl/workbook.bin' runs past the end"},
    };
    // The XLSB case is a ZIP whose workbook entry holds only three bytes, too short for a record,
    // so conversion stops with that entry named.
    for (auto& c : cases) EXPECT_EQ(error_of(c.name, c.bytes), c.message) << c.name;
}
