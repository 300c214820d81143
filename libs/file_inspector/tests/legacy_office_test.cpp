#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "fixtures.hpp"
#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/file_inspector/zip_reader.hpp"

namespace fi = nimbrel::file_inspector;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

std::string fixture(const std::string& file) {
    std::ifstream in(std::string(NIMBREL_SOURCE_DIR) + "/libs/file_inspector/tests/fixtures/legacy/" + file,
                     std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
    return v;
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Where the fixtures keep things: 512-byte sectors, sector n at (n + 1) * 512.
std::size_t sector_offset(std::uint32_t n) { return (std::size_t{n} + 1) * 512; }
// The directory entry of a stream, found by its UTF-16 name.
std::size_t dir_entry(const std::string& file, std::string_view name) {
    std::string utf16;
    for (char c : name) utf16 += std::string{c, '\0'};
    std::size_t at = file.find(utf16 + std::string(2, '\0'), sector_offset(get32(file, 0x30)));
    EXPECT_NE(at, std::string::npos) << name;
    return at;
}
// The first bytes of a stream held in regular sectors (4096 bytes or more).
std::size_t stream_offset(const std::string& file, std::string_view name) {
    return sector_offset(get32(file, dir_entry(file, name) + 116));
}

std::string text_of(std::string_view name, const std::string& bytes) {
    auto r = fi::extract_text(name, fi::byte_view(bytes), nullptr);
    return r ? *r : "<error: " + r.error().error + ">";
}

// The fixtures come from tests/fixtures/legacy/make_fixtures.sh, which also
// holds the documents they were made from.
TEST(LegacyOffice, WordDocumentText) {
    EXPECT_EQ(text_of("legacy.doc", fixture("legacy.doc")),
              "Migration notes\n\n"
              "Deploy with key AKIAIOSFODNN7EXAMPLE before Friday.\n\n"
              "Caf\xC3\xA9 \xE2\x80\x93 \xE2\x80\x9Cquoted\xE2\x80\x9D \xCE\xA9mega & "
              "bar\n\n"
              "See the wiki page for details.\n\n"  // the hyperlink's field code is
                                                    // dropped
              "| token | sk-test-123 |\n| --- | --- |\n| owner | Ada Lovelace |\n\n"
              "Last paragraph.\n\n"
              "Footnote text here\n");
}

TEST(LegacyOffice, ExcelWorkbooksCellsAndSharedStrings) {
    // The same workbook as BIFF8 (from LibreOffice) and as BIFF12 (from
    // make_xlsb.py); only the xlsb one holds a string formula and an error.
    struct Case {
        std::string file, numbers;
    } cases[] = {
        {"legacy.xls", "| 3000 | TRUE |  |  |\n"},
        {"legacy.xlsb", "| 3000 | TRUE | total 3 | #ERROR |\n| inline text |  |  |  |\n"},
    };
    for (auto& c : cases) {
        const std::string text = text_of(c.file, fixture(c.file));
        EXPECT_THAT(text, HasSubstr("## Customers\n\n| Name | Key | Card | Amount |\n| --- | --- | --- | --- |\n"
                                    "| Ada Lovelace | AKIAIOSFODNN7EXAMPLE | 4111111111111111 | 12.5 |\n"
                                    "| Grace Hopper | n/a | 1234567890123 | -7 |\n\n## Numbers\n\n"))
            << c.file;
        // Numbers in full digits, formulas by their cached values.
        EXPECT_THAT(text, HasSubstr("## Numbers\n\n| 3 | 0.1 | 100000000000000000000 | 0.00000025 |\n"
                                    "| --- | --- | --- | --- |\n" +
                                    c.numbers + "\n## Strings\n\n"))
            << c.file;
        // In the xls the shared-string table spans several CONTINUE records,
        // some strings split across two: each comes back whole and in order.
        std::size_t at = text.find("## Strings");
        ASSERT_NE(at, std::string::npos) << c.file;
        for (int i = 1; i <= 1500; ++i) {
            std::string want =
                (i % 10 == 0 ? "| \xCE\xA9mega text number " : "| shared text number ") + std::to_string(i) + " |\n";
            std::size_t found = text.find(want, at);
            ASSERT_NE(found, std::string::npos) << c.file << ": " << want;
            at = found + want.size();
        }
    }
}

TEST(LegacyOffice, SheetsClaimingTheSameRecordsAreReadOnce) {
    // Point the second sheet entry at the first sheet's records: reading them
    // again would cost as much as the sheet each time, for any number of entries.
    std::string f = fixture("legacy.xls");
    std::vector<std::size_t> entries;
    for (std::size_t at = stream_offset(f, "Workbook"); entries.size() < 2 && at + 4 <= f.size();) {
        const std::uint16_t type = static_cast<std::uint8_t>(f[at]) | static_cast<std::uint8_t>(f[at + 1]) << 8;
        if (type == 0x0085) entries.push_back(at + 4);
        at += 4 + (static_cast<std::uint8_t>(f[at + 2]) | static_cast<std::uint8_t>(f[at + 3]) << 8);
    }
    ASSERT_EQ(entries.size(), 2u);
    put32(f, entries[1], get32(f, entries[0]));
    const std::string text = text_of("twice.xls", f);
    EXPECT_THAT(text, StartsWith("## Customers\n"));
    EXPECT_THAT(text, Not(HasSubstr("## Numbers")));
    EXPECT_EQ(text.find("Ada Lovelace"), text.rfind("Ada Lovelace"));
    EXPECT_THAT(text, HasSubstr("## Strings\n"));
}

TEST(LegacyOffice, PowerPointSlidesInOrderWithNotes) {
    const std::string slides =
        "<!-- Slide number: 1 -->\n"
        "Quarterly plan\n\n"
        "Deploy with key AKIAIOSFODNN7EXAMPLE\nCaf\xC3\xA9 \xCE\xA9mega\n\n"
        "### Notes:\nSecret speaker note\n\n\n"
        "<!-- Slide number: 2 -->\nSecond slide\n\n"
        "<!-- Slide number: 3 -->\nThird slide\n\nFree text box\n";
    for (auto name : {"legacy.ppt", "legacy.PPS", "legacy.pot"})
        EXPECT_EQ(text_of(name, fixture("legacy.ppt")), slides) << name;
}

// The current-user record points at the live edit; its header token says
// whether the presentation is encrypted.
std::size_t current_user(const std::string& ppt) {
    std::size_t at = ppt.find("\x5F\xC0\x91\xE3");
    EXPECT_NE(at, std::string::npos);
    return at;
}

TEST(LegacyOffice, PowerPointWithoutAUsableEditStillYieldsItsText) {
    // The edit offset leads nowhere: every text atom is read in stream order
    // (the masters' placeholder texts too), so damage hides nothing.
    std::string f = fixture("legacy.ppt");
    put32(f, current_user(f) + 4, 0x7FFFFFF0);
    std::string text = text_of("damaged.ppt", f);
    EXPECT_THAT(text, HasSubstr("Deploy with key AKIAIOSFODNN7EXAMPLE"));
    EXPECT_THAT(text, HasSubstr("Secret speaker note"));
    EXPECT_LT(text.find("Quarterly plan"), text.find("Third slide"));
}

TEST(LegacyOffice, RtfSavedAsDocIsReadAsRtf) {
    EXPECT_EQ(text_of("letter.doc", "{\\rtf1\\ansi Key AKIAIOSFODNN7EXAMPLE\\par}"), "Key AKIAIOSFODNN7EXAMPLE\n");
}

TEST(LegacyOffice, DamagedFilesFailCleanly) {
    struct Case {
        std::string name, file;
        std::function<void(std::string&)> damage;
        std::string message;
    };
    auto fat_of = [](const std::string& f) { return sector_offset(get32(f, 0x4C)); };  // the first FAT sector
    const std::string corrupt = "document conversion failed: corrupt compound file: ";
    std::vector<Case> cases = {
        {"cut in half", "legacy.doc", [](std::string& f) { f.resize(f.size() / 2); },
         corrupt + "directory: sector 19 lies beyond the end of the file (truncated?)"},
        {"last sector cut short", "legacy.xls", [](std::string& f) { f.resize(f.size() - 100); },
         corrupt + "directory: sector 192 is cut short (truncated?)"},
        {"cut inside the header", "legacy.xls", [](std::string& f) { f.resize(100); }, corrupt + "truncated header"},
        {"directory chain loops", "legacy.doc",
         [&](std::string& f) { put32(f, fat_of(f) + 4 * get32(f, 0x30), get32(f, 0x30)); },
         corrupt + "directory: sector chain loops"},
        {"stream chain loops", "legacy.xls",
         [&](std::string& f) {
             std::uint32_t start = get32(f, dir_entry(f, "Workbook") + 116);
             put32(f, fat_of(f) + 4 * (start + 1), start);
         },
         corrupt + "stream 'Workbook': sector chain loops"},
        {"chain leaves the FAT", "legacy.doc",
         [&](std::string& f) { put32(f, fat_of(f) + 4 * get32(f, 0x30), 0x00FFFFFF); },
         corrupt + "directory: sector 16777215 is outside the FAT"},
        {"directory entry is its own sibling", "legacy.doc",
         [](std::string& f) {
             std::size_t root = sector_offset(get32(f, 0x30));
             std::uint32_t child = get32(f, root + 76);
             put32(f, root + 128 * child + 68, child);
         },
         corrupt + "directory tree has a cycle"},
        {"directory entry points back at the root", "legacy.xls",
         [](std::string& f) {
             std::size_t root = sector_offset(get32(f, 0x30));
             put32(f, root + 128 * get32(f, root + 76) + 72, 0);
         },
         corrupt + "directory tree has a cycle"},
        {"DIFAT chain loops", "legacy.ppt",
         [](std::string& f) {
             put32(f, 0x2C, 400);  // more FAT sectors than the header can name
             put32(f, 0x44, 100);  // a DIFAT sector whose link slot names itself
             put32(f, 0x48, 5);
             put32(f, sector_offset(100) + 508, 100);
         },
         corrupt + "DIFAT chain loops"},
        {"more FAT sectors than the file holds", "legacy.doc", [](std::string& f) { put32(f, 0x2C, 1000); },
         corrupt + "1000 FAT sectors in a file of"},
    };
    for (auto& c : cases) {
        std::string f = fixture(c.file);
        c.damage(f);
        EXPECT_THAT(text_of(c.file, f), StartsWith("<error: " + c.message)) << c.name;
    }
}

TEST(LegacyOffice, DamagedBinaryWorkbookRecordsFailCleanly) {
    const std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet1.bin\"/></Relationships>";
    // A sheet entry (type 156) naming rId1 and "S".
    const std::string sheet_entry = std::string("\x9C\x01\x1A", 3) + std::string(8, '\0') +
                                    std::string(
                                        "\x04\0\0\0r\0I\0d\0"
                                        "1\0",
                                        12) +
                                    std::string("\x01\0\0\0S\0", 6);
    struct Case {
        std::string name, workbook, sheet, message;
    } cases[] = {
        {"size runs past the end", std::string("\x9C\x01\x7F", 3), "",
         "corrupt Excel workbook: record in 'xl/workbook.bin' runs past the end"},
        {"size never ends", std::string("\x9C\x01\xFF\xFF\xFF\xFF\x01", 7), "",
         "corrupt Excel workbook: record in 'xl/workbook.bin' runs past the end"},
        {"name longer than its record", std::string("\x9C\x01\x0C", 3) + std::string(8, '\0') + "\xFF\xFF\xFF\x7F", "",
         "corrupt Excel workbook: sheet entry cut short"},
        {"cell record cut short", sheet_entry, std::string("\x07\x20", 2) + std::string(8, '\0'),
         "corrupt Excel workbook: record in 'xl/worksheets/sheet1.bin' runs past the end"},
    };
    for (auto& c : cases) {
        auto zip = fixtures::make_zip({{"xl/workbook.bin", c.workbook},
                                       {"xl/_rels/workbook.bin.rels", rels},
                                       {"xl/worksheets/sheet1.bin", c.sheet}});
        EXPECT_EQ(text_of("book.xlsb", zip), "<error: document conversion failed: " + c.message + ">") << c.name;
    }
}

// Whatever the damage, a file yields text or a conversion error: never a
// fault, which extract_text would report as a contained panic.
void expect_clean(const std::string& name, const std::string& bytes, const std::string& what) {
    auto r = fi::extract_text(name, fi::byte_view(bytes), nullptr);
    if (!r) {
        EXPECT_THAT(r.error().error, StartsWith("document conversion failed: ")) << what;
    }
}

TEST(LegacyOffice, MangledFilesNeverFault) {
    std::uint32_t seed = 11;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    // The small workbook of the office fixtures keeps the rounds quick.
    for (auto [file, stream] : {std::pair{"legacy.doc", "WordDocument"}, std::pair{"../office/sample.xls", "Workbook"},
                                std::pair{"legacy.ppt", "PowerPoint Document"}}) {
        const std::string original = fixture(file);
        for (std::size_t len = 0; len < original.size(); len += original.size() / 40 + 1)
            expect_clean(file, original.substr(0, len), "cut");
        // Flips where the structure is: the header, the first FAT and
        // directory sectors, and the start of the main stream.
        const std::size_t regions[] = {0, sector_offset(get32(original, 0x4C)), sector_offset(get32(original, 0x30)),
                                       stream_offset(original, stream)};
        for (int round = 0; round < 500; ++round) {
            std::string bad = original;
            for (int k = 0; k < 4; ++k) {
                std::size_t at = regions[next() % 4] + next() % (k == 3 ? 4096 : 512);
                if (at < bad.size()) bad[at] = static_cast<char>(next());
            }
            expect_clean(file, bad, std::string(file) + " round " + std::to_string(round));
        }
    }
    // xlsb: the records inside an intact archive.
    const std::string xlsb = fixture("legacy.xlsb");
    auto zip = fi::ZipArchive::open(fi::byte_view(xlsb));
    ASSERT_TRUE(zip);
    std::vector<fixtures::ZipItem> items;
    for (auto& e : zip->entries()) items.emplace_back(e.name, *zip->read(e.name), 0);  // stored: quick to remake
    for (int round = 0; round < 200; ++round) {
        auto bad = items;
        for (int k = 0; k < 3; ++k) {
            auto& item = bad[next() % bad.size()];
            if (item.name.ends_with(".bin") && !item.data.empty())
                item.data[next() % std::min<std::size_t>(item.data.size(), 2048)] = static_cast<char>(next());
        }
        expect_clean("legacy.xlsb", fixtures::make_zip(bad), "xlsb round " + std::to_string(round));
    }
}

TEST(LegacyOffice, EncryptedAndFastSavedFilesNameTheReason) {
    struct Case {
        std::string file;
        std::function<void(std::string&)> change;
        std::string message;
    };
    auto word_flags = [](std::string& f, char bit) { f[stream_offset(f, "WordDocument") + 0x0B] |= bit; };
    // A password-protected Open XML document is a compound file whose stream
    // "EncryptedPackage" holds the package: here a stream renamed to that.
    auto package = [](std::string_view stream) {
        return [stream](std::string& f) {
            std::size_t e = dir_entry(f, stream);
            std::string name;
            for (char c : std::string_view("EncryptedPackage")) name += std::string{c, '\0'};
            f.replace(e, name.size() + 2, name + std::string(2, '\0'));
            f[e + 64] = static_cast<char>(name.size() + 2);
        };
    };
    std::vector<Case> cases = {
        {"legacy.doc", [&](std::string& f) { word_flags(f, 0x01); },
         "document conversion failed: the Word document is encrypted "
         "(password-protected)"},
        {"legacy.doc", [&](std::string& f) { word_flags(f, static_cast<char>(0x80)); },
         "document conversion failed: the Word document is encrypted "
         "(password-protected)"},
        {"legacy.doc", [&](std::string& f) { f[stream_offset(f, "WordDocument") + 0x0A] |= 0x04; },
         "document conversion failed: the Word document was fast-saved "
         "(incremental save); save it again in full "
         "to convert it"},
        // FILEPASS in place of the record after the workbook's BOF.
        {"legacy.xls",
         [](std::string& f) {
             std::size_t wb = stream_offset(f, "Workbook");
             std::size_t second =
                 wb + 4 + (static_cast<std::uint8_t>(f[wb + 2]) | static_cast<std::uint8_t>(f[wb + 3]) << 8);
             f[second] = 0x2F;
             f[second + 1] = 0;
         },
         "document conversion failed: the Excel workbook is encrypted "
         "(password-protected)"},
        {"legacy.ppt", [](std::string& f) { put32(f, current_user(f), 0xF3D1C4DF); },
         "document conversion failed: the PowerPoint presentation is encrypted (password-protected)"},
        {"legacy.ppt", package("PowerPoint Document"),
         "document conversion failed: the document is encrypted (password-protected)"},
        {"legacy.doc", package("1Table"),
         "document conversion failed: the document is encrypted "
         "(password-protected)"},
        {"legacy.xls", package("Workbook"),
         "document conversion failed: the document is encrypted "
         "(password-protected)"},
    };
    for (auto& c : cases) {
        std::string f = fixture(c.file);
        c.change(f);
        EXPECT_EQ(text_of(c.file, f), "<error: " + c.message + ">") << c.message;
    }
}

}  // namespace
