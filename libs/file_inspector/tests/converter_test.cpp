/*
 * Drives extract_text end to end on documents built in memory with fixtures::make_zip and checks
 * the Markdown it returns, mostly character for character. Format tests cover spreadsheets,
 * presentations, word-processing files, OpenDocument, EPUB and RTF. Hostile-input tests cover deep
 * nesting, entity declarations, compression bombs, sparse grids, mutated archives, tag counts and
 * duplicate entry names, and each expects a given error or merely no crash. The builder helpers
 * feed the exact expectations, so changing a helper's markup means changing those strings too. One
 * test reads files written by an office suite from the source tree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "fixtures.hpp"
#include "nimbrel/file_inspector/converter.hpp"
#include "nimbrel/file_inspector/extract.hpp"

namespace fi = nimbrel::file_inspector;
using fixtures::make_zip;
using fixtures::ZipItem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Folds a failed result into "<error: ...>" text, so one string assertion covers success and
// failure alike; the third argument is passed as nullptr.
std::string text_of(std::string_view name, const std::string& bytes, const fi::ExtractOptions& options = {}) {
    auto r = fi::extract_text(name, fi::byte_view(bytes), nullptr, options);
    return r ? *r : "<error: " + r.error().error + ">";
}

// A relationship type is this prefix plus a suffix such as "worksheet"; kPkgRels is the namespace
// of the .rels part itself.
const std::string kRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string kPkgRels = "http://schemas.openxmlformats.org/package/2006/relationships";

// Builds a .rels part from (Id, type suffix, Target) tuples. Targets are written as given, so
// relative, "/"-rooted and "../" forms can each be tested.
std::string rels(const std::vector<std::tuple<std::string, std::string, std::string>>& items) {
    std::string s = "<?xml version=\"1.0\"?><Relationships xmlns=\"" + kPkgRels + "\">";
    for (auto& [id, type, target] : items)
        s += "<Relationship Id=\"" + id + "\" Type=\"" + kRels + "/" + type + "\" Target=\"" + target + "\"/>";
    return s + "</Relationships>";
}

// A two-sheet workbook whose every part uses the given method, 8 for deflate or 93 for zstd. Sheet
// one's target is relative to xl/ and sheet two's is rooted at "/", so both resolutions are
// exercised.
std::string xlsx(std::uint16_t method = 8) {
    std::string workbook =
        "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"" +
        kRels +
        "\"><sheets><sheet name=\"Customers\" sheetId=\"1\" r:id=\"rId1\"/>"
        "<sheet name=\"Second\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>";
    // Shared string 3 has two rich runs that must join into one value, plus a phonetic run that
    // must be dropped.
    std::string shared =
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>Name</t></si>"
        "<si><t>Email</t></si><si><t>Card</t></si><si><r><t>Ada </t></r><r><t>Lovelace</t></r>"
        "<rPh><t>PHONETIC</t></rPh></si><si><t>user_name@example.com</t></si></sst>";
    // Row 2 has a number in exponent form that is expected back in full digits. The "b" cell's 1
    // prints as TRUE and the "str" formula cell prints its cached value. Rows 3 and 4 are absent
    // and produce no lines, and B5 comes out as an empty cell.
    std::string sheet1 =
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"s\"><v>2</v></c>"
        "<c r=\"D1\" t=\"inlineStr\"><is><t>Active</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>3</v></c><c r=\"B2\" t=\"s\"><v>4</v></c>"
        "<c r=\"C2\"><v>4.111111111111111E+15</v></c><c r=\"D2\" t=\"b\"><v>1</v></c></row>"
        "<row r=\"5\"><c r=\"A5\"><v>1234567890123456789</v></c><c r=\"C5\"><v>0.25</v></c>"
        "<c r=\"D5\" t=\"str\"><f>A1</f><v>formula result</v></c></row>"
        "</sheetData></worksheet>";
    // The "x:" prefix checks that element matching ignores prefixes. The first cells have no r
    // attribute and are placed in order; "1E-3" prints as 0.001 and the error value as written.
    // Per the expectation, the XFD2 cell lands in a third column instead of widening the row to
    // thousands of columns.
    std::string sheet2 =
        "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:sheetData>"
        "<x:row><x:c><x:v>1E-3</x:v></x:c><x:c t=\"e\"><x:v>#DIV/0!</x:v></x:c></x:row>"
        "<x:row><x:c r=\"XFD2\" t=\"inlineStr\"><x:is><x:t>far right</x:t></x:is></x:c></x:row>"
        "</x:sheetData></x:worksheet>";
    // Items are {name, content, method}; later fixtures omit the method and take the fixture's
    // default.
    return make_zip({{"[Content_Types].xml", "<Types/>", method},
                     {"_rels/.rels", rels({{"rId1", "officeDocument", "xl/workbook.xml"}}), method},
                     {"xl/workbook.xml", workbook, method},
                     {"xl/_rels/workbook.xml.rels",
                      rels({{"rId1", "worksheet", "worksheets/sheet1.xml"},
                            {"rId2", "worksheet", "/xl/worksheets/sheet2.xml"},
                            {"rId3", "sharedStrings", "sharedStrings.xml"}}),
                      method},
                     {"xl/sharedStrings.xml", shared, method},
                     {"xl/worksheets/sheet1.xml", sheet1, method},
                     {"xl/worksheets/sheet2.xml", sheet2, method}});
}

// The slide list names rId3 before rId2, so slide2.xml must print as slide 1: order follows the
// presentation list, not ids or file names.
std::string pptx() {
    std::string pres =
        "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
        "xmlns:r=\"" +
        kRels +
        "\"><p:sldIdLst><p:sldId id=\"257\" r:id=\"rId3\"/>"
        "<p:sldId id=\"256\" r:id=\"rId2\"/></p:sldIdLst></p:presentation>";
    // ph is placeholder markup placed in nvPr. The expectations show a title placeholder becoming
    // a "#" heading and the slide-number placeholder being left out.
    auto shape = [](const std::string& ph, const std::string& text) {
        return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr>" + ph +
               "</p:nvPr></p:nvSpPr><p:txBody><a:bodyPr/>" + text + "</p:txBody></p:sp>";
    };
    auto slide = [](const std::string& tree) {
        return "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
               "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree>" +
               tree + "</p:spTree></p:cSld></p:sld>";
    };
    // The title's two runs join into one heading, a:br becomes a line break, and the shape nested
    // in grpSp must still be found.
    std::string s1 =
        slide(shape("<p:ph type=\"title\"/>", "<a:p><a:r><a:t>Quarterly </a:t></a:r><a:r><a:t>Plan</a:t></a:r></a:p>") +
              shape("<p:ph idx=\"1\"/>",
                    "<a:p><a:r><a:t>First point</a:t></a:r></a:p>"
                    "<a:p><a:r><a:t>Contact user_name@example.com</a:t></a:r><a:br/>"
                    "<a:r><a:t>next line</a:t></a:r></a:p>") +
              shape("<p:ph type=\"sldNum\"/>", "<a:p><a:fld><a:t>1</a:t></a:fld></a:p>") + "<p:grpSp>" +
              shape("", "<a:p><a:r><a:t>Grouped text</a:t></a:r></a:p>") + "</p:grpSp>");
    // A table inside a graphic frame, expected back as a Markdown table with its first row as the
    // header.
    std::string s2 = slide(
        "<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr><a:tc><a:txBody><a:p><a:r><a:t>H1</a:t></a:r></a:p>"
        "</a:txBody></a:tc><a:tc><a:txBody><a:p><a:r><a:t>H2</a:t></a:r></a:p></a:txBody></a:tc></a:tr><a:tr><a:tc>"
        "<a:txBody><a:p><a:r><a:t>v1</a:t></a:r></a:p></a:txBody></a:tc><a:tc><a:txBody><a:p><a:r><a:t>v2</a:t>"
        "</a:r></a:p></a:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>");
    // The notes are reachable only through the slide's own relationship part, whose "../" target
    // climbs out of the slides folder.
    std::string notes =
        "<p:notes xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree>" +
        shape("<p:ph type=\"body\" idx=\"1\"/>", "<a:p><a:r><a:t>Speaker secret note</a:t></a:r></a:p>") +
        "</p:spTree></p:cSld></p:notes>";
    return make_zip(
        {{"_rels/.rels", rels({{"rId1", "officeDocument", "ppt/presentation.xml"}})},
         {"ppt/presentation.xml", pres},
         {"ppt/_rels/presentation.xml.rels",
          rels({{"rId2", "slide", "slides/slide1.xml"}, {"rId3", "slide", "slides/slide2.xml"}})},
         {"ppt/slides/slide1.xml", s1},
         {"ppt/slides/_rels/slide1.xml.rels", rels({{"rId1", "notesSlide", "../notesSlides/notesSlide1.xml"}})},
         {"ppt/notesSlides/notesSlide1.xml", notes},
         {"ppt/slides/slide2.xml", s2}});
}

// Wraps body in content.xml under office:body and adds a mimetype entry stored with method 0; only
// content.xml carries text.
std::string odf(const std::string& mime, const std::string& body) {
    std::string content =
        "<?xml version=\"1.0\"?><office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
        "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
        "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\"><office:body>" +
        body + "</office:body></office:document-content>";
    return make_zip({{"mimetype", mime, 0}, {"META-INF/manifest.xml", "<manifest/>"}, {"content.xml", content}});
}

// The spine lists c2, then a CSS item, then c1, so chapter two must print first and the stylesheet
// must be skipped. c1's href is percent-encoded while its entry name holds a space, and ch2 is
// compressed with zstd.
std::string epub() {
    std::string container =
        "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
        "<rootfile full-path=\"OEBPS/content.opf\" "
        "media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
    std::string opf =
        "<package xmlns=\"http://www.idpf.org/2007/opf\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" version=\"3.0\">"
        "<metadata><dc:title>The Test Book</dc:title></metadata><manifest>"
        "<item id=\"c1\" href=\"text/chapter%201.xhtml\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"c2\" href=\"text/ch2.xhtml\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/></manifest>"
        "<spine><itemref idref=\"c2\"/><itemref idref=\"css\"/><itemref idref=\"c1\"/></spine></package>";
    // The DOCTYPE, head, style and script must print nothing, and runs of spaces and a newline
    // collapse. HTML-only entities such as &nbsp; and &mdash; are decoded, and "&amp;nbsp;" is
    // decoded only once.
    std::string ch1 =
        "<?xml version=\"1.0\"?><!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>x</title>"
        "<style>p{}</style></head><body><h1>Chapter One</h1><p>Mail   <b>user_name@example.com</b>\n now.</p>"
        "<ul><li>alpha</li><li>beta</li></ul><p>See <a href=\"https://example.com/?token=abc\">the site</a>"
        "<br/>next</p><p>John&nbsp;Smith &mdash; "
        "&amp;nbsp;</p><table><tr><th>K</th><th>V</th></tr><tr><td>key</td><td>value</td></tr></table>"
        "<script>var hidden = 1;</script></body></html>";
    // Text placed directly inside div before a nested p becomes its own paragraph.
    std::string ch2 =
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><div>Second chapter first<p>inner</p></div></body></html>";
    return make_zip({{"mimetype", "application/epub+zip", 0},
                     {"META-INF/container.xml", container},
                     {"OEBPS/content.opf", opf},
                     {"OEBPS/text/chapter 1.xhtml", ch1},
                     {"OEBPS/text/ch2.xhtml", ch2, 93},
                     {"OEBPS/style.css", "p{}"}});
}

}  // namespace

// Extension matching ignores case. "odg" and "xlsx2" are rejected, and XLSB resolves to the same
// format as xls.
TEST(ConverterFormats, KnownExtensions) {
    for (auto ext : {"doc", "ODT",  "ppt",  "pps",  "pot", "pptx", "pptm", "ppsx", "ppsm", "rtf", "epub",
                     "xls", "XLSX", "xlsm", "xlsb", "ods", "odp",  "pdf",  "csv",  "docx", "docm"})
        EXPECT_TRUE(fi::converter_format(ext)) << ext;
    for (auto ext : {"", "gz", "readme", "odg", "xlsx2"}) EXPECT_FALSE(fi::converter_format(ext)) << ext;
    EXPECT_EQ(fi::converter_format("XLSB"), fi::converter_format("xls"));
}

// Every combination of compression method and extension must give identical text, and each sheet's
// first row becomes its table header.
TEST(Xlsx, SheetsAsTablesWithNumbersInFull) {
    for (std::uint16_t method : {8, 93}) {
        for (auto name : {"book.xlsx", "macro.XLSM"}) {
            std::string md = text_of(name, xlsx(method));
            EXPECT_EQ(md,
                      "## Customers\n\n"
                      "| Name | Email | Card | Active |\n"
                      "| --- | --- | --- | --- |\n"
                      "| Ada Lovelace | user_name@example.com | 4111111111111111 | TRUE |\n"
                      "| 1234567890123456789 |  | 0.25 | formula result |\n"
                      "\n"
                      "## Second\n\n"
                      "| 0.001 | #DIV/0! |  |\n"
                      "| --- | --- | --- |\n"
                      "|  |  | far right |\n")
                << name << " method " << method;
        }
    }
}

// Each slide starts with a numbered HTML comment, slides are separated by blank lines, and notes
// follow a "### Notes:" line.
TEST(Pptx, SlidesInOrderWithTitlesTablesAndNotes) {
    for (auto name : {"deck.pptx", "deck.pptm", "show.PPSX", "show.ppsm"}) {
        std::string md = text_of(name, pptx());
        EXPECT_EQ(md,
                  "<!-- Slide number: 1 -->\n"
                  "| H1 | H2 |\n| --- | --- |\n| v1 | v2 |\n\n\n"
                  "<!-- Slide number: 2 -->\n"
                  "# Quarterly Plan\n\n"
                  "First point\nContact user_name@example.com\nnext line\n\n"
                  "Grouped text\n\n"
                  "### Notes:\nSpeaker secret note\n")
            << name;
    }
}

TEST(OpenDocument, TextSpreadsheetAndPresentation) {
    // Outline level 2 gives "##" and the double space in the heading collapses. text:s with c=3
    // gives three spaces, text:tab a tab and text:line-break a newline. Sequence declarations
    // print nothing, a nested list indents by two spaces, and text inside the section is kept.
    std::string odt = odf(
        "application/vnd.oasis.opendocument.text",
        "<office:text><text:sequence-decls><text:sequence-decl text:name=\"x\"/></text:sequence-decls>"
        "<text:h text:outline-level=\"2\">Contract  terms</text:h>"
        "<text:p>Pay to<text:s text:c=\"3\"/>IBAN <text:span>DE89 3704 0044 0532 0130 00</text:span><text:tab/>now"
        "<text:line-break/>second line</text:p>"
        "<text:list><text:list-item><text:p>one</text:p></text:list-item><text:list-item><text:p>two</text:p>"
        "<text:list><text:list-item><text:p>nested</text:p></text:list-item></text:list></text:list-item></text:list>"
        "<table:table table:name=\"T\"><table:table-row><table:table-cell><text:p>a</text:p></table:table-cell>"
        "<table:table-cell><text:p>b</text:p></table:table-cell></table:table-row></table:table>"
        "<text:section><text:p>in section</text:p></text:section></office:text>");
    EXPECT_EQ(text_of("c.odt", odt),
              "## Contract terms\n\n"
              "Pay to   IBAN DE89 3704 0044 0532 0130 00\tnow\nsecond line\n\n"
              "- one\n\n- two\n\n  - nested\n\n"
              "| a | b |\n| --- | --- |\n\n"
              "in section\n");

    // The first row is padded with 16382 repeated empty cells and followed by 1048000 repeated
    // empty rows, and the expectation shows these blanks dropped rather than expanded. The float
    // cell prints office:value in full, not its displayed text. The last row and its cell each
    // repeat twice, giving a 2 x 2 block.
    std::string ods =
        odf("application/vnd.oasis.opendocument.spreadsheet",
            "<office:spreadsheet><table:table table:name=\"Accounts\">"
            "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>Card</text:p></table:table-cell>"
            "<table:table-cell table:number-columns-repeated=\"16382\"/></table:table-row>"
            "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell "
            "table:number-columns-repeated=\"1024\"/></table:table-row>"
            "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"4111111111111111\">"
            "<text:p>4.11111E+15</text:p></table:table-cell></table:table-row>"
            "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell table:number-columns-repeated=\"2\">"
            "<text:p>rep</text:p></table:table-cell></table:table-row>"
            "</table:table></office:spreadsheet>");
    EXPECT_EQ(text_of("a.ods", ods),
              "## Accounts\n\n"
              "| Card |  |\n| --- | --- |\n| 4111111111111111 |  |\n| rep | rep |\n| rep | rep |\n");

    // A frame with presentation:class title becomes a "#" heading, the notes page thumbnail prints
    // nothing, and text inside a custom shape on the second page is kept.
    std::string odp =
        odf("application/vnd.oasis.opendocument.presentation",
            "<office:presentation><draw:page draw:name=\"p1\"><draw:frame presentation:class=\"title\"><draw:text-box>"
            "<text:p>Roadmap</text:p></draw:text-box></draw:frame><draw:frame><draw:text-box><text:p>Body text</text:p>"
            "</draw:text-box></draw:frame><presentation:notes><draw:page-thumbnail/><draw:frame><draw:text-box>"
            "<text:p>my notes</text:p></draw:text-box></draw:frame></presentation:notes></draw:page>"
            "<draw:page><draw:custom-shape><text:p>Shape "
            "text</text:p></draw:custom-shape></draw:page></office:presentation>");
    EXPECT_EQ(text_of("s.odp", odp),
              "<!-- Slide number: 1 -->\n# Roadmap\n\nBody text\n\n### Notes:\nmy notes\n\n\n"
              "<!-- Slide number: 2 -->\nShape text\n");
}

// An encryption-data element in the manifest is reported as password protection, even though
// content.xml is not XML. A missing content.xml surfaces the ZIP reader's error under the
// conversion prefix.
TEST(OpenDocument, PasswordProtectedAndMissingContent) {
    auto enc =
        make_zip({{"META-INF/manifest.xml", "<manifest:manifest><manifest:encryption-data/></manifest:manifest>"},
                  {"content.xml", "garbage"}});
    EXPECT_EQ(text_of("x.odt", enc), "<error: document conversion failed: the document is password-protected>");
    EXPECT_EQ(text_of("x.ods", make_zip({{"mimetype", "x", 0}})),
              "<error: document conversion failed: ZIP archive has no entry named 'content.xml'>");
}

// The title comes from dc:title, a link keeps its target as a Markdown link, and br becomes a line
// break.
TEST(Epub, SpineOrderTitleAndXhtml) {
    EXPECT_EQ(text_of("book.epub", epub()),
              "# The Test Book\n\n"
              "Second chapter first\n\ninner\n\n"
              "# Chapter One\n\n"
              "Mail user_name@example.com now.\n\n"
              "- alpha\n\n- beta\n\n"
              "See [the site](https://example.com/?token=abc)\nnext\n\n"
              "John Smith \xE2\x80\x94 &nbsp;\n\n"
              "| K | V |\n| --- | --- |\n| key | value |\n");
}

TEST(Rtf, TextEscapesUnicodeAndDestinations) {
    std::string rtf =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Helvetica;}}{\\colortbl;\\red255\\green0\\blue0;}"
        "{\\*\\generator Writer;}{\\info{\\author Secret Author}}"
        "\\pard\\f0\\fs24 Hello {\\b bold} caf\\'e9 \\u8364?uro \\{braces\\}\\par\n"
        "Email user_name@example.com\\line next\\tab tabbed\\par"
        "{\\pict\\pngblip 89504e470d0a}{\\*\\unknowndest hidden}"
        "smile \\u-10179?\\u-8704? end\\emdash done\\par}";
    EXPECT_EQ(text_of("letter.RTF", rtf),
              "Hello bold caf\xC3\xA9 \xE2\x82\xACuro {braces}\n\n"
              "Email user_name@example.com\nnext\ttabbed\n\n"
              "smile \xF0\x9F\x98\x80 end\xE2\x80\x94"
              "done\n");
    // Input without the {\rtf header is refused rather than passed through as plain text.
    EXPECT_EQ(text_of("x.rtf", "plain words"),
              "<error: document conversion failed: not an RTF document (no {\\rtf header)>");
}

TEST(Rtf, CodePages) {
    // Windows-1251 Cyrillic and the double-byte Shift-JIS page, as older writers emit them.
    EXPECT_EQ(text_of("ru.rtf", "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2 world}"),
              "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 world\n");
    // In a double-byte code page, two \' bytes combine into one character.
    EXPECT_EQ(text_of("ja.rtf", "{\\rtf1\\ansi\\ansicpg932 \\'93\\'fa\\'96\\'7b}"), "\xE6\x97\xA5\xE6\x9C\xAC\n");
    // A Unicode escape skips its fallback bytes whatever the page.
    EXPECT_EQ(text_of("u.rtf", "{\\rtf1\\ansicpg932\\uc2 \\u26085\\'93\\'fa!}"), "\xE6\x97\xA5!\n");
}

// 100000 unclosed groups must fail at the 256-level bound instead of recursing.
TEST(Rtf, NestingIsBounded) {
    std::string deep = "{\\rtf1 ";
    for (int i = 0; i < 100000; ++i) deep += '{';
    deep += "x";
    EXPECT_EQ(text_of("deep.rtf", deep), "<error: document conversion failed: RTF groups nest deeper than 256 levels>");
    // 200 levels stay under the bound and convert normally. Prefixes of this text taken every 7
    // bytes must then merely return.
    std::string ok = "{\\rtf1 ";
    for (int i = 0; i < 200; ++i) ok += '{';
    ok += "inside";
    for (int i = 0; i < 200; ++i) ok += '}';
    EXPECT_EQ(text_of("ok.rtf", ok + "}"), "inside\n");
    // Cut short anywhere: text or an error, never a crash.
    for (std::size_t len = 0; len < ok.size(); len += 7) (void)text_of("cut.rtf", ok.substr(0, len));
}

// 50000 nested sections, and below them 50000 nested spans in an XHTML chapter, must convert with
// only the innermost text coming out.
TEST(Xml, DeepNestingIsFlattenedNotRecursed) {
    std::string body = "<office:text>";
    for (int i = 0; i < 50000; ++i) body += "<text:section>";
    body += "<text:p>deep <text:span>text</text:span></text:p>";
    for (int i = 0; i < 50000; ++i) body += "</text:section>";
    body += "</office:text>";
    EXPECT_EQ(text_of("deep.odt", odf("x", body)), "deep text\n");

    std::string html = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>";
    for (int i = 0; i < 50000; ++i) html += "<span>";
    html += "deep span";
    for (int i = 0; i < 50000; ++i) html += "</span>";
    html += "</body></html>";
    std::string book = epub();
    // A container and an OPF without namespaces must still lead to the chapter.
    auto zip = make_zip(
        {{"META-INF/container.xml", "<container><rootfiles><rootfile full-path=\"a.opf\"/></rootfiles></container>"},
         {"a.opf",
          "<package><manifest><item id=\"x\" href=\"x.xhtml\" media-type=\"application/xhtml+xml\"/>"
          "</manifest><spine><itemref idref=\"x\"/></spine></package>"},
         {"x.xhtml", html}});
    EXPECT_EQ(text_of("deep.epub", zip), "deep span\n");
}

// An internal entity chain and an external SYSTEM entity are declared and used. The output must
// contain neither the expanded text nor any file content.
TEST(Xml, NoEntityExpansionAndNoExternalFetch) {
    std::string lol =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">"
        "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>";
    std::string body =
        "<office:document-content><office:body><office:text><text:p>a &lol2; b &ext; c</text:p>"
        "</office:text></office:body></office:document-content>";
    auto zip = make_zip({{"content.xml", lol + body}});
    std::string md = text_of("x.odt", zip);
    EXPECT_THAT(md, Not(HasSubstr("lollol")));
    EXPECT_THAT(md, Not(HasSubstr("root:")));

    // Relationship targets that leave the archive are ignored.
    auto wb = make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
                        {"xl/_rels/workbook.xml.rels",
                         "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"file:///etc/passwd\" "
                         "TargetMode=\"External\"/></Relationships>"}});
    // A relationship marked External with a file: target yields no sheet, so the output is empty.
    EXPECT_EQ(text_of("x.xlsx", wb), "");
}

// The sheet's data is replaced by a small zstd frame while its header claims 64 MiB and a CRC of
// 0, and the whole archive stays under 4 KiB. With a 1 MiB entry cap, inflate_entry stops at the
// cap before the CRC is checked and reports the per-entry limit.
TEST(Converter, ZipBombInsideADocumentFailsCleanly) {
    ZipItem sheet{"xl/worksheets/sheet1.xml", "", 93};
    sheet.raw = fixtures::zstd_zeros(64);
    sheet.declared_size = 64u << 20;
    sheet.crc = 0;
    auto bomb =
        make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
                  {"xl/_rels/workbook.xml.rels", rels({{"rId1", "worksheet", "worksheets/sheet1.xml"}})},
                  sheet});
    ASSERT_LT(bomb.size(), 4096u);
    fi::ExtractOptions options;
    options.limits.max_entry_bytes = 1 << 20;
    EXPECT_EQ(text_of("bomb.xlsx", bomb, options),
              "<error: document conversion failed: ZIP entry 'xl/worksheets/sheet1.xml' expands past the 1048576-byte "
              "limit>");
}

// 500 characters of output against a 100-byte cap must fail instead of returning a cut-off text,
// and the spreadsheet path must fail the same way.
TEST(Converter, OutputCapFailsInsteadOfTruncating) {
    fi::ExtractOptions options;
    options.limits.max_output_bytes = 100;
    std::string rtf = "{\\rtf1 " + std::string(500, 'a') + "}";
    EXPECT_EQ(text_of("big.rtf", rtf, options),
              "<error: document conversion failed: converted text exceeds the 100-byte limit>");
    EXPECT_THAT(text_of("big.xlsx", xlsx(), options), HasSubstr("the 100-byte limit"));
}

// A fixed-seed linear congruential generator makes every run mutate the same way. Odd rounds
// truncate the archive; even rounds XOR one byte with a mask from 1 to 128, so that byte always
// changes. Results are discarded, and only a crash fails the test.
TEST(Converter, CorruptDocumentsNeverCrash) {
    for (auto [name, doc] : {std::pair{"f.xlsx", xlsx()}, {"f.pptx", pptx()}, {"f.epub", epub()}}) {
        std::uint32_t seed = 99;
        for (int round = 0; round < 300; ++round) {
            std::string bad = doc;
            seed = seed * 1103515245u + 12345u;
            if (round % 2)
                bad.resize((seed >> 4) % bad.size());
            else {
                char& b = bad[(seed >> 4) % bad.size()];
                b = static_cast<char>(b ^ static_cast<char>(1 + (seed & 0x7F)));
            }
            (void)text_of(name, bad);
        }
    }
}

TEST(Converter, SparseSheetsCannotBlowUpTheGrid) {
    // 3000 cells on a diagonal would make a 3000 x 3000 table: refused before it is built.
    std::string sheet = "<worksheet><sheetData>";
    for (int i = 0; i < 3000; ++i) {
        std::string col;
        // Converts the 1-based column number to letters. For 28, (28 - 1) % 26 = 1 gives 'B' and c
        // becomes 1, which then gives 'A', for "AB".
        for (int c = i + 1; c > 0; c = (c - 1) / 26) col.insert(col.begin(), static_cast<char>('A' + (c - 1) % 26));
        sheet += "<row r=\"" + std::to_string(i + 1) + "\"><c r=\"" + col + std::to_string(i + 1) +
                 "\" t=\"inlineStr\"><is><t>v</t></is></c></row>";
    }
    sheet += "</sheetData></worksheet>";
    auto zip = make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
                         {"xl/_rels/workbook.xml.rels", rels({{"rId1", "worksheet", "worksheets/sheet1.xml"}})},
                         {"xl/worksheets/sheet1.xml", sheet}});
    fi::ExtractOptions options;
    // The diagonal's full grid of mostly empty cells is larger than this 1 MiB cap, so conversion
    // must fail.
    options.limits.max_output_bytes = 1 << 20;
    EXPECT_EQ(text_of("diag.xlsx", zip, options),
              "<error: document conversion failed: converted text exceeds the 1048576-byte limit>");
}

// The files sit in the source tree under NIMBREL_SOURCE_DIR. A missing file reads as empty and
// fails the substring checks, and only substrings of the output are checked.
TEST(OfficeFiles, WrittenByAnOfficeSuite) {
    // tests/fixtures/office/make.sh converts the flat ODF sources beside it.
    auto read = [](const std::string& file) {
        std::ifstream in(std::string(NIMBREL_SOURCE_DIR) + "/libs/file_inspector/tests/fixtures/office/" + file,
                         std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Each format must keep a sentence, the special characters and a token from the shared sample
    // text, with "&" and "<tag>" decoded.
    for (auto file : {"sample.docx", "sample.odt", "sample.rtf", "sample.epub", "sample.pdf", "sample.doc"}) {
        std::string text = text_of(file, read(file));
        EXPECT_THAT(text, HasSubstr("Contact user_name@example.com about card 4111 1111 1111 1111.")) << file;
        EXPECT_THAT(text, HasSubstr("Caf\xC3\xA9 & bar <tag>")) << file;
        EXPECT_THAT(text, HasSubstr("sk-test-123")) << file;
    }
    EXPECT_THAT(text_of("sample.odt", read("sample.odt")), HasSubstr("| token | sk-test-123 |"));
    // The xlsx expectation ends its numeric cell with a different last digit from the ods and xls
    // ones; keep them distinct.
    EXPECT_THAT(text_of("sample.xlsx", read("sample.xlsx")),
                HasSubstr("| Ada Lovelace | user_name@example.com | 4111111111111110 | 12.5 |"));
    EXPECT_THAT(text_of("sample.ods", read("sample.ods")),
                HasSubstr("| Ada Lovelace | user_name@example.com | 4111111111111111 | 12.5 |"));
    for (auto file : {"sample.pptx", "sample.odp"}) {
        std::string text = text_of(file, read(file));
        EXPECT_THAT(text, HasSubstr("Send results to user_name@example.com")) << file;
        EXPECT_THAT(text, HasSubstr("### Notes:\nSecret speaker note")) << file;
        // Slide order is checked by comparing the positions of each slide's text.
        EXPECT_LT(text.find("Quarterly plan"), text.find("Second slide")) << file;
    }
    EXPECT_THAT(text_of("sample.doc", read("sample.doc")), HasSubstr("| token | sk-test-123 |"));
    EXPECT_THAT(text_of("sample.xls", read("sample.xls")),
                HasSubstr("| Ada Lovelace | user_name@example.com | 4111111111111111 | 12.5 |"));
}

TEST(Xlsx, StreamedSheetMarkup) {
    // Worksheets are tokenised, not parsed into a tree: the tokenizer must
    // agree with an XML parser on what is text.
    std::string sheet =
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY big \"expanded\">]><!-- <row><c><v>99</v></c></row> -->"
        "<worksheet><sheetData><row r=\"1\">"
        "<c r=\"A1\" t=\"inlineStr\" x:note=\"a > b\"><is><t><![CDATA[<raw> & text]]></t></is></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><t>&amp;lt; &#x41;&#66; &big; &bogus</t></is></c>"
        "<c r=\"C1\" t=\"inlineStr\"><is><r><t>rich </t></r><r><t>text</t></r><rPh><t>skip</t></rPh></is></c>"
        "<c r=\"D1\"/><c t=\"str\"><f>1+1</f><v>after empty</v></c></row>"
        "<row r=\"3\"><c r=\"A3\" t=\"s\"><v> 0 </v></c></row></sheetData>"
        "<mergeCells><c><v>outside the sheet data</v></c></mergeCells></worksheet>";
    // The DOCTYPE's entity stays literal and the commented-out row prints nothing. A quoted '>' in
    // an attribute does not end the tag, and CDATA prints verbatim. "&amp;lt;" decodes once, the
    // numeric references give "AB", and "&bogus" without ';' stays as written. The phonetic run is
    // dropped, the padded index " 0 " still resolves, and cells under mergeCells print nothing.
    auto zip = make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
                         {"xl/_rels/workbook.xml.rels", rels({{"rId1", "worksheet", "worksheets/sheet1.xml"},
                                                              {"rId2", "sharedStrings", "sharedStrings.xml"}})},
                         {"xl/sharedStrings.xml", "<sst><si><t>shared &amp; decoded</t></si></sst>"},
                         {"xl/worksheets/sheet1.xml", sheet}});
    EXPECT_EQ(text_of("s.xlsx", zip),
              "## S\n\n"
              "| <raw> & text | &lt; AB &big; &bogus | rich text | after empty |\n"
              "| --- | --- | --- | --- |\n"
              "| shared & decoded |  |  |  |\n");
}

// 2000 paragraphs make over 4000 tags, past a limit of 1000, and the error names the part.
TEST(Xml, TreeSizeIsBounded) {
    std::string body = "<office:text>";
    for (int i = 0; i < 2000; ++i) body += "<text:p>p</text:p>";
    body += "</office:text>";
    fi::ExtractOptions options;
    options.limits.max_xml_markup = 1000;
    EXPECT_EQ(text_of("many.odt", odf("x", body), options),
              "<error: document conversion failed: XML part 'content.xml' has more than 1000 tags>");
}

// Each case appends two or three entries with one name, one of them holding "SECRET". The text of
// every copy must appear, whatever its position.
TEST(DuplicateEntries, EveryCopyOfAReadEntryIsExtracted) {
    const std::string xlsx_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    auto sheet = [&](const std::string& cells) {
        return "<worksheet xmlns=\"" + xlsx_ns + "\"><sheetData><row r=\"1\">" + cells +
               "</row></sheetData></worksheet>";
    };
    auto inline_cell = [](const std::string& t) { return "<c r=\"A1\" t=\"inlineStr\"><is><t>" + t + "</t></is></c>"; };
    const std::vector<ZipItem> xlsx_base = {
        {"xl/workbook.xml", "<workbook xmlns=\"" + xlsx_ns + "\" xmlns:r=\"" + kRels +
                                "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         rels({{"rId1", "worksheet", "worksheets/sheet1.xml"}, {"rId2", "sharedStrings", "sharedStrings.xml"}})}};
    auto shared = [&](const std::string& t) {
        return "<sst xmlns=\"" + xlsx_ns + "\"><si><t>" + t + "</t></si></sst>";
    };
    auto slide = [](const std::string& t) {
        return "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
               "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>"
               "<a:p><a:r><a:t>" +
               t + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
    };
    const std::vector<ZipItem> pptx_base = {
        {"ppt/presentation.xml",
         "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
         "xmlns:r=\"" +
             kRels +
             "\"><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId1\"/>"
             "</p:sldIdLst></p:presentation>"},
        {"ppt/_rels/presentation.xml.rels", rels({{"rId1", "slide", "slides/slide1.xml"}})}};
    auto word = [](const std::string& t) {
        return "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p>"
               "<w:r><w:t>" +
               t + "</w:t></w:r></w:p></w:body></w:document>";
    };
    auto content = [](const std::string& t) {
        return "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
               "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text><text:p>" +
               t + "</text:p></office:text></office:body></office:document-content>";
    };
    auto chapter = [](const std::string& t) {
        return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>" + t + "</p></body></html>";
    };
    const std::vector<ZipItem> epub_base = {
        {"META-INF/container.xml",
         "<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
         "<rootfile full-path=\"content.opf\"/></rootfiles></container>"},
        {"content.opf",
         "<package xmlns=\"http://www.idpf.org/2007/opf\"><manifest><item id=\"c\" href=\"c.xhtml\" "
         "media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"c\"/></spine></package>"}};

    // file's extension picks the converter, base supplies the other parts it needs, entry is the
    // duplicated name, and holding builds that entry's content from a text.
    struct Case {
        std::string file;
        std::vector<ZipItem> base;
        std::string entry;
        std::function<std::string(const std::string&)> holding;
    };
    // The sheet refers to shared string 0, so the duplicated sharedStrings.xml copies are actually
    // consulted.
    std::vector<ZipItem> shared_base = xlsx_base;
    shared_base.push_back({"xl/worksheets/sheet1.xml", sheet("<c r=\"A1\" t=\"s\"><v>0</v></c>")});
    // The docx and odt cases have no base parts, so only the duplicated part is present.
    for (const auto& k : std::vector<Case>{
             {"memo.docx", {}, "word/document.xml", word},
             {"book.xlsx", xlsx_base, "xl/worksheets/sheet1.xml",
              [&](const std::string& t) { return sheet(inline_cell(t)); }},
             {"book.xlsx", shared_base, "xl/sharedStrings.xml", shared},
             {"deck.pptx", pptx_base, "ppt/slides/slide1.xml", slide},
             {"text.odt", {}, "content.xml", content},
             {"book.epub", epub_base, "c.xhtml", chapter},
         }) {
        // The copy that carries the text comes first, last, or in the middle.
        for (const auto& order : std::vector<std::vector<std::string>>{
                 {"DECOY", "SECRET"}, {"SECRET", "DECOY"}, {"DECOY", "SECRET", "DECOY2"}}) {
            auto items = k.base;
            // Three-copy orders are stored with method 0 and two-copy orders with deflate, so
            // duplicates pass through both decode paths.
            for (const auto& t : order)
                items.push_back({k.entry, k.holding(t), static_cast<std::uint16_t>(order.size() == 3 ? 0 : 8)});
            const std::string text = text_of(k.file, make_zip(items));
            for (const auto& t : order) EXPECT_THAT(text, HasSubstr(t)) << k.file << " " << k.entry << " " << text;
        }
    }
}
