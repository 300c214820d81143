/*
 * Tests the in-memory ZIP reader and the Word run scanner, mostly over archives built by
 * fixtures::make_zip with chosen compression methods, flags, CRCs and declared sizes. read_entry
 * opens an archive under given limits and reads one entry as text, while docx_text runs the whole
 * extract_text path for a .docx name, so each ZIP failure can be checked both at the reader and as
 * the Word path reports it. The cases cover exact error messages, per-entry and per-archive
 * expansion caps, corrupt directories, ZIP64 and streamed archives, duplicate entry names and the
 * scanner's handling of tags and entities.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/file_inspector/word_scanner.hpp"
#include "nimbrel/file_inspector/zip_reader.hpp"

namespace fi = nimbrel::file_inspector;
using fixtures::make_zip;
using fixtures::ZipItem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Open errors are rewrapped with std::unexpected so that open and read failures come back in the
// same Result type; read_text, unlike read, also rejects entries that are not valid UTF-8, as the
// utf8 case shows.
nimbrel::Result<std::string> read_entry(const std::string& zip, const std::string& name,
                                        fi::ExtractLimits limits = {}) {
    auto a = fi::ZipArchive::open(fi::byte_view(zip), limits);
    if (!a) return std::unexpected(a.error());
    return a->read_text(name);
}

// Folds success and failure into one string, using the error's error field, so a test can compare
// a reader message with the Word path's result in a single EXPECT.
std::string docx_text(const std::string& zip) {
    auto r = fi::extract_text("memo.docx", fi::byte_view(zip), nullptr);
    return r ? *r : "<error: " + r.error().error + ">";
}

}  // namespace

// Methods 0, 8 and 93 are the ZIP ids for stored, deflate and zstd; the archive comment puts bytes
// after the end record, so the reader must find that record without assuming it ends the file.
TEST(ZipReader, ReadsStoredDeflateAndZstdEntries) {
    const std::string big(100000, 'x');
    auto zip = make_zip({{"a.txt", "stored text", 0}, {"dir/b.xml", big, 8}, {"c.json", "{\"zstd\":true}", 93}},
                        "archive comment");
    auto a = fi::ZipArchive::open(fi::byte_view(zip));
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_EQ(a->entries().size(), 3u);
    EXPECT_EQ(*a->read("a.txt"), "stored text");
    EXPECT_EQ(*a->read("dir/b.xml"), big);
    EXPECT_EQ(*a->read("c.json"), "{\"zstd\":true}");
    // Names are matched exactly, so "A.TXT" does not find "a.txt".
    EXPECT_FALSE(a->contains("A.TXT"));  // names are exact lookup keys
}

// ZipItem fields are name, data, method, flags, CRC and declared size in that order. Flag 0x0001
// is the ZIP encryption bit and method 99 the AES marker, and both give the same message. In "size
// lie" 5000 bytes sit behind a declared 100, caught while inflating; in "short" 50 bytes fall
// short of the declared 100, caught once the entry ends.
TEST(ZipReader, FailureMessages) {
    struct Case {
        std::string what;
        std::string zip;
        std::string message;
    } cases[] = {
        {"no archive", "just some text, not a zip", "not a ZIP archive: no end of central directory record"},
        {"too short", "PK", "not a ZIP archive: too short to hold an end of central directory record"},
        {"missing", make_zip({{"other.xml", "x"}}), "ZIP archive has no entry named 'word/document.xml'"},
        {"encrypted", make_zip({{"word/document.xml", "x", 8, 0x0001}}), "ZIP entry 'word/document.xml' is encrypted"},
        {"aes", make_zip({{"word/document.xml", "x", 99}}), "ZIP entry 'word/document.xml' is encrypted"},
        {"method", make_zip({{"word/document.xml", "x", 14}}),
         "ZIP entry 'word/document.xml' uses unsupported compression method 14"},
        {"crc", make_zip({{"word/document.xml", "<w:t>x</w:t>", 8, 0, 0xDEADBEEF}}),
         "CRC mismatch in ZIP entry 'word/document.xml'"},
        {"utf8", make_zip({{"word/document.xml", "<w:t>\xFF</w:t>", 0}}),
         "ZIP entry 'word/document.xml' is not valid UTF-8"},
        {"size lie", make_zip({{"word/document.xml", std::string(5000, 'a'), 8, 0, std::nullopt, 100}}),
         "corrupt ZIP entry 'word/document.xml': data exceeds its declared size of 100 bytes"},
        {"short", make_zip({{"word/document.xml", std::string(50, 'a'), 8, 0, std::nullopt, 100}}),
         "corrupt ZIP entry 'word/document.xml': size 50 differs from the declared 100"},
    };
    for (auto& c : cases) {
        auto r = read_entry(c.zip, "word/document.xml");
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
        // The Word reader passes the ZIP reader's message on unchanged.
        EXPECT_EQ(docx_text(c.zip), "<error: " + r.error().message() + ">") << c.what;
    }
}

// 256 << 10 is 262144, the figure in the message; the bomb compresses to under 1400 bytes, so the
// cap, not the input size, is what stops it.
TEST(ZipReader, ZipBombsFailWithBoundedMemory) {
    // About 1 KB of deflate data that expands to 1 MiB, against a 256 KiB cap.
    auto bomb = make_zip({{"word/document.xml", std::string(1 << 20, 'A')}});
    ASSERT_LT(bomb.size(), 1400u);
    fi::ExtractLimits small;
    small.max_entry_bytes = 256 << 10;
    auto r = read_entry(bomb, "word/document.xml", small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ZIP entry 'word/document.xml' expands past the 262144-byte limit");

    // A declared size is only an upper bound: inflation stops right past it.
    auto liar = make_zip({{"e", std::string(1 << 20, 'A'), 8, 0, std::nullopt, 10}});
    r = read_entry(liar, "e", small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "corrupt ZIP entry 'e': data exceeds its declared size of 10 bytes");

    // A zstd entry of about 12 KB that would expand to 300 MiB.
    ZipItem z{"huge.xml", "", 93};
    z.raw = fixtures::zstd_zeros(300);
    z.declared_size = 0xFFFFFFF0u;
    z.crc = 0;
    auto zbomb = make_zip({z});
    ASSERT_LT(zbomb.size(), 64u << 10);
    fi::ExtractLimits eight;
    eight.max_entry_bytes = 8 << 20;
    r = read_entry(zbomb, "huge.xml", eight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ZIP entry 'huge.xml' expands past the 8388608-byte limit");

    // The default cap, met by a stored entry that claims 300 MiB: refused before any copy.
    auto claims = make_zip({{"big.bin", "tiny", 0, 0, std::nullopt, 300u << 20}});
    r = read_entry(claims, "big.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ZIP entry 'big.bin' expands past the 268435456-byte limit");

    // Many entries each under the entry cap still meet the per-document budget.
    fi::ExtractLimits budget;
    budget.max_inflated_bytes = 300 << 10;
    auto several = make_zip({{"a", std::string(200 << 10, 'a')}, {"b", std::string(200 << 10, 'b')}});
    auto a = fi::ZipArchive::open(fi::byte_view(several), budget);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->read("a"));
    auto second = a->read("b");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "ZIP archive expands past the 307200-byte limit while reading entry 'b'");
}

// Without a comment the end record is the last 22 bytes; offsets 8 and 10 hold the
// entries-on-this-disk and total-entries counts, and claiming 65535 of them makes the directory
// walk run out of data.
TEST(ZipReader, EntryCountIsCheckedAgainstTheDirectory) {
    auto zip = make_zip({{"a", "x"}});
    // Claim 65535 entries in a one-entry directory.
    std::size_t eocd = zip.size() - 22;
    for (std::size_t off : {eocd + 8, eocd + 10}) {
        zip[off] = '\xFF';
        zip[off + 1] = '\xFF';
    }
    auto a = fi::ZipArchive::open(fi::byte_view(zip));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "corrupt ZIP archive: central directory is truncated");

    // The entry limit is checked on open: three entries against a limit of two fail before any
    // read.
    fi::ExtractLimits few;
    few.max_archive_entries = 2;
    auto three = make_zip({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    a = fi::ZipArchive::open(fi::byte_view(three), few);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "corrupt ZIP archive: 3 entries exceed the limit of 2");
}

// Each prefix shorter than the whole archive is opened and all entries read, checking only that
// nothing crashes; the random rounds then also require any read that succeeds to stay within 4000
// bytes, above the largest entry of 16 + 3000 + 16 = 3032 bytes.
TEST(ZipReader, TruncatedAndCorruptArchivesNeverCrash) {
    auto zip = make_zip({{"word/document.xml", "<w:t>Hello</w:t>" + std::string(3000, ' ') + "<w:t>World</w:t>"},
                         {"z.xml", std::string(2000, 'z'), 93},
                         {"s.txt", "stored", 0}});
    for (std::size_t len = 0; len < zip.size(); ++len) {
        std::string cut = zip.substr(0, len);
        auto a = fi::ZipArchive::open(fi::byte_view(cut));
        if (a)
            for (auto& e : a->entries()) (void)a->read(e.name);
        (void)docx_text(cut);
    }
    std::uint32_t seed = 7;
    for (int round = 0; round < 3000; ++round) {
        std::string bad = zip;
        for (int k = 0; k < 3; ++k) {
            // A fixed seed makes the three corrupted bytes per round repeat from run to run; the
            // position comes from seed >> 8 modulo the size and the new byte from seed >> 3.
            seed = seed * 1103515245u + 12345u;
            bad[(seed >> 8) % bad.size()] = static_cast<char>(seed >> 3);
        }
        auto a = fi::ZipArchive::open(fi::byte_view(bad));
        if (!a) continue;
        for (auto& e : a->entries()) {
            auto r = a->read(e.name);
            if (r) {
                EXPECT_LE(r->size(), 4000u);
            }
        }
    }
}

// Each w:t element's content is followed by one space; only &amp;, &lt;, &gt;, &quot; and &apos;
// are decoded, once, so &amp;lt; stays "&lt;" and numeric or &nbsp; references stay literal.
// Self-closing w:t adds nothing, an empty pair adds a space, tags such as w:tab, w:tabs or w:tbl
// are not w:t, and a run left unclosed at the end is dropped.
TEST(WordScanner, RunTextCases) {
    struct Case {
        std::string xml, text;
    } cases[] = {
        {"<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>", "Hello World "},
        {"<w:t>A&amp;B</w:t>", "A&B "},
        {"<w:t>&amp;lt;</w:t>", "&lt; "},
        {"<w:t>&lt;&gt;&quot;&apos;&#65;&nbsp;</w:t>", "<>\"'&#65;&nbsp; "},
        {"<w:t/><w:t />", ""},
        {"<w:t></w:t>", " "},
        {"<w:t xml:space=\"preserve\"> padded </w:t>", " padded  "},
        {"<w:tbl><w:tr><w:tc><w:p><w:r><w:t>X</w:t></w:r></w:p></w:tc></w:tr></w:tbl>", "X "},
        {"<w:r><w:tab/><w:t>after tab</w:t></w:r>", "after tab "},
        {"<w:txbxContent><w:tabs/><w:t>in box</w:t></w:txbxContent>", "in box "},
        {"<w:t>Wo</w:t><w:t>rd</w:t>", "Wo rd "},
        {"<w:t>kept</w:t><w:t>never closed", "kept "},
        {"<w:t>kept</w:t><w:t", "kept "},
        {"<w:t\n>newline tag</w:t>", "newline tag "},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(fi::scan_word_runs(c.xml), c.text) << c.xml;
}

// extract_text picks the Word path from the file name's extension, matched without regard to case
// as "macro.DOCM" shows; a document with no runs yields an empty string.
TEST(WordScanner, DocxEndToEnd) {
    EXPECT_EQ(docx_text(fixtures::docx("<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>")),
              "Hello World ");
    EXPECT_EQ(docx_text(fixtures::docx("<w:p/>")), "");
    // A zstd-compressed main part.
    auto zstd = make_zip({{"word/document.xml", "<w:t>user_name@example.com</w:t>", 93}});
    EXPECT_EQ(docx_text(zstd), "user_name@example.com ");
    auto r = fi::extract_text("macro.DOCM", fi::byte_view(zstd), nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "user_name@example.com ");
}

// Both archives are binary files from the source tree, one using ZIP64 records and one, by its
// name, streamed entries.
TEST(ZipReader, Zip64AndDataDescriptorArchives) {
    // Written by tests/fixtures/make_fixtures.py.
    for (auto [file, text] : {std::pair{"zip64.docx", "zip64 entry "}, {"streamed.docx", "streamed entry "}}) {
        std::ifstream in(std::string(NIMBREL_SOURCE_DIR) + "/libs/file_inspector/tests/fixtures/" + file,
                         std::ios::binary);
        ASSERT_TRUE(in) << file;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(docx_text(bytes), text) << file;
        if (std::string_view(file) == "zip64.docx") {
            // Saturate the classic end record so that only the ZIP64 end record can be used.
            std::string saturated = bytes;
            std::size_t eocd = saturated.size() - 22;
            // Bytes 8 through 19 of the end record hold the entry counts, directory size and
            // directory offset; filling them with 0xFF sets the ZIP64 sentinel values, so only the
            // ZIP64 end record can locate the directory.
            for (std::size_t k = eocd + 8; k < eocd + 20; ++k) saturated[k] = '\xFF';
            EXPECT_EQ(docx_text(saturated), text);
        }
    }
}

// The archive holds three copies of a, one of b and two of c. select_copy(n) makes read return
// each name's nth copy, or its last copy when it has fewer, as c2 at copy 2 and all last copies at
// copy 7 show. further_copies_seen starts false after select_copy and turns true only when a read
// name has a copy past the selected one.
TEST(DuplicateEntries, CopiesAreSelectedPerNameAndPassesEndWhenNothingIsNew) {
    auto zip = make_zip({{"a", "a1"}, {"b", "b-only"}, {"a", "a2"}, {"c", "c1"}, {"a", "a3"}, {"c", "c2"}});
    auto a = fi::ZipArchive::open(fi::byte_view(zip));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->entries().size(), 6u);
    struct Step {
        std::size_t copy;
        std::string a, b, c;
        bool further;
    };
    for (const auto& s : std::vector<Step>{{0, "a1", "b-only", "c1", true},
                                           {1, "a2", "b-only", "c2", true},
                                           {2, "a3", "b-only", "c2", false},
                                           {7, "a3", "b-only", "c2", false}}) {
        a->select_copy(s.copy);
        EXPECT_FALSE(a->further_copies_seen());
        EXPECT_EQ(*a->read("b"), s.b);
        EXPECT_FALSE(a->further_copies_seen());  // a name without copies never asks for another pass
        EXPECT_EQ(*a->read("a"), s.a);
        EXPECT_EQ(*a->read("c"), s.c);
        EXPECT_EQ(a->further_copies_seen(), s.further) << s.copy;
    }

    // A well-formed document is read once; a reader that fails stops the passes.
    int passes = 0;
    // read_each_copy runs the reader once per copy index and stops after a pass that saw no
    // further copies, so reading only b takes one pass while reading a takes three, joined by
    // blank lines.
    auto once = fi::read_each_copy(*a, 1 << 20, [&](fi::ZipArchive& z) -> nimbrel::Result<std::string> {
        ++passes;
        return z.read("b");
    });
    EXPECT_EQ(*once, "b-only");
    EXPECT_EQ(passes, 1);
    passes = 0;
    auto joined = fi::read_each_copy(*a, 1 << 20, [&](fi::ZipArchive& z) -> nimbrel::Result<std::string> {
        ++passes;
        return z.read("a");
    });
    EXPECT_EQ(*joined, "a1\n\na2\n\na3");
    EXPECT_EQ(passes, 3);
    // The joined text "a1\n\na2\n\na3" is 10 bytes, over the 5-byte cap given here, so the call
    // fails with the converted-text limit instead of returning text.
    auto capped = fi::read_each_copy(*a, 5, [&](fi::ZipArchive& z) { return z.read("a"); });
    EXPECT_EQ(capped.error().message(), "converted text exceeds the 5-byte limit");
}
