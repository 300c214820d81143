#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "fixtures.hpp"
#include "nimbrel/base/text.hpp"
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

// A compound file of 512-byte sectors holding the given streams: one FAT
// sector, the directory, then each stream in a run of sectors. The mini
// stream cut-off is zero, so no stream goes to the mini stream.
std::string make_compound(const std::vector<std::pair<std::string, std::string>>& streams) {
    auto put16 = [](std::string& s, std::size_t at, std::uint16_t v) {
        s[at] = static_cast<char>(v & 0xFF);
        s[at + 1] = static_cast<char>(v >> 8);
    };
    const std::size_t dir_sectors = (streams.size() + 1 + 3) / 4;
    std::vector<std::uint32_t> fat(128, 0xFFFFFFFF);
    fat[0] = 0xFFFFFFFD;
    std::uint32_t next = 1;
    for (std::size_t i = 0; i < dir_sectors; ++i, ++next) fat[next] = i + 1 < dir_sectors ? next + 1 : 0xFFFFFFFE;
    std::vector<std::uint32_t> starts;
    std::string body;
    for (auto& [name, data] : streams) {
        const std::size_t n = std::max<std::size_t>(1, (data.size() + 511) / 512);
        starts.push_back(next);
        for (std::size_t i = 0; i < n; ++i, ++next) fat[next] = i + 1 < n ? next + 1 : 0xFFFFFFFE;
        body += data + std::string(n * 512 - data.size(), '\0');
    }
    std::string header(512, '\0');
    header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    put16(header, 0x18, 0x3E);
    put16(header, 0x1A, 3);
    put16(header, 0x1C, 0xFFFE);
    put16(header, 0x1E, 9);
    put16(header, 0x20, 6);
    put32(header, 0x2C, 1);
    put32(header, 0x30, 1);
    put32(header, 0x38, 0);
    put32(header, 0x3C, 0xFFFFFFFE);
    put32(header, 0x44, 0xFFFFFFFE);
    for (std::size_t i = 0; i < 109; ++i) put32(header, 0x4C + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
    std::string fat_sector(512, '\0');
    for (std::size_t i = 0; i < 128; ++i) put32(fat_sector, 4 * i, fat[i]);
    std::string dir(dir_sectors * 512, '\0');
    auto entry = [&](std::size_t i, std::string_view name, std::uint8_t type, std::uint32_t child, std::uint32_t right,
                     std::uint32_t start, std::uint32_t size) {
        std::size_t e = 128 * i;
        for (std::size_t k = 0; k < name.size(); ++k) dir[e + 2 * k] = name[k];
        put16(dir, e + 64, static_cast<std::uint16_t>(2 * name.size() + 2));
        dir[e + 66] = static_cast<char>(type);
        put32(dir, e + 68, 0xFFFFFFFF);
        put32(dir, e + 72, right);
        put32(dir, e + 76, child);
        put32(dir, e + 116, start);
        put32(dir, e + 120, size);
    };
    entry(0, "Root Entry", 5, streams.empty() ? 0xFFFFFFFF : 1, 0xFFFFFFFF, 0xFFFFFFFE, 0);
    for (std::size_t i = 0; i < streams.size(); ++i)
        entry(i + 1, streams[i].first, 2, 0xFFFFFFFF, i + 1 < streams.size() ? i + 2 : 0xFFFFFFFF, starts[i],
              static_cast<std::uint32_t>(streams[i].second.size()));
    return header + fat_sector + dir + body;
}

// A Word document whose pieces are the given texts, 8-bit (Windows-1252)
// or UTF-16, in a minimal file information block.
struct WordPiece {
    std::string text;  // UTF-8 for UTF-16 pieces, raw bytes for 8-bit ones
    bool eight_bit;
};
std::string make_word(const std::vector<WordPiece>& pieces, std::uint32_t cp_shift = 0) {
    std::string w(1024, '\0');
    w[0] = '\xEC';
    w[1] = '\xA5';
    w[2] = '\xC1';
    w[32] = 14;   // FibRgW entries
    w[62] = 22;   // FibRgLw entries
    w[152] = 93;  // offset-length pairs
    std::vector<std::uint32_t> cps{0}, fcs;
    for (auto& p : pieces) {
        std::string bytes;
        if (p.eight_bit) {
            bytes = p.text;
        } else {
            for (std::size_t i = 0; i < p.text.size();) {
                char32_t c = nimbrel::decode_utf8(p.text, i);
                bytes += static_cast<char>(c & 0xFF);
                bytes += static_cast<char>(c >> 8);
            }
        }
        fcs.push_back(p.eight_bit ? (static_cast<std::uint32_t>(w.size()) * 2) | 0x40000000
                                  : static_cast<std::uint32_t>(w.size()));
        cps.push_back(cps.back() + static_cast<std::uint32_t>(bytes.size() / (p.eight_bit ? 1 : 2)) + cp_shift);
        w += bytes;
    }
    std::string plc;
    plc.resize(4 * cps.size() + 8 * fcs.size());
    for (std::size_t i = 0; i < cps.size(); ++i) put32(plc, 4 * i, cps[i]);
    for (std::size_t i = 0; i < fcs.size(); ++i) put32(plc, 4 * cps.size() + 8 * i + 2, fcs[i]);
    std::string clx(5, '\0');
    clx[0] = '\x02';
    clx += plc;
    put32(clx, 1, static_cast<std::uint32_t>(plc.size()));
    put32(w, 154 + 33 * 8, 0);
    put32(w, 154 + 33 * 8 + 4, static_cast<std::uint32_t>(clx.size()));
    return make_compound({{"WordDocument", w}, {"0Table", clx}});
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

TEST(LegacyOffice, WordPiecesFieldsAndSpecialCharacters) {
    struct Case {
        std::string name;
        std::vector<WordPiece> pieces;
        std::string text;
    } cases[] = {
        {"8-bit and UTF-16 pieces",
         {{"Key AKIAIOSFODNN7EXAMPLE \x93quoted\x94 \x96 \x80", true}, {"\xCE\xA9mega\r", false}},
         "Key AKIAIOSFODNN7EXAMPLE \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x93 \xE2\x82\xAC\xCE\xA9mega\n"},
        {"field code dropped, result kept",
         {{"See \x13 HYPERLINK \"https://x.example\" \x14link text\x15 done\r", true}},
         "See link text done\n"},
        {"nested fields",
         {{"\x13 IF \x13 PAGE \x14"
           "1\x15 = 1 \"a\" \x14yes\x15 and \x13 PAGE \x15.\r",
           false}},
         "yes and .\n"},
        {"unbalanced field ends",
         {{"\x15\x14"
           "a\x13 code\r",
           true}},
         "a\n"},
        {"breaks, hyphens and marks",
         {{"a\x0B"
           "b\tc x\x1Ey\x1Fz\x01\x08\x02w\xA0v\x0Cnext\r",
           true}},
         "a\nb\tc x-yzw v\n\nnext\n"},
        {"table rows",
         {{"before\rk\x07v\x07\x07k2\x07two\rlines\x07\x07"
           "after\r",
           true}},
         "before\n\n| k | v |\n| --- | --- |\n| k2 | two lines |\n\nafter\n"},
    };
    for (auto& c : cases) EXPECT_EQ(text_of("made.doc", make_word(c.pieces)), c.text) << c.name;
}

TEST(LegacyOffice, DamagedPieceTablesFailCleanly) {
    // A piece that claims more characters than the stream holds.
    EXPECT_EQ(text_of("long.doc", make_word({{"abc", true}}, 5000)),
              "<error: document conversion failed: corrupt Word document: a piece lies outside the text (truncated?)>");
    std::string backwards = make_word({{"abc", true}, {"def", true}});
    std::size_t table =
        backwards.find(std::string("\x02", 1), sector_offset(get32(backwards, dir_entry(backwards, "0Table") + 116)));
    put32(backwards, table + 5 + 4, 9);  // the second position past the third
    EXPECT_EQ(text_of("back.doc", backwards),
              "<error: document conversion failed: corrupt Word document: piece positions go backwards>");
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

// BIFF8 records: a record, and the little-endian fields inside them.
std::string biff(std::uint16_t type, const std::string& data) {
    std::string r(4, '\0');
    r[0] = static_cast<char>(type & 0xFF);
    r[1] = static_cast<char>(type >> 8);
    r[2] = static_cast<char>(data.size() & 0xFF);
    r[3] = static_cast<char>(data.size() >> 8);
    return r + data;
}
std::string le(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
std::string le_double(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof d);
    return le(bits, 8);
}
std::string cell(int row, int col) { return le(row, 2) + le(col, 2) + le(0, 2); }
std::string utf16(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += le(c, 2);
    return out;
}

TEST(LegacyOffice, ExcelRecordsAndSharedStringsAcrossContinueRecords) {
    using namespace std::string_literals;
    // The table's strings break at record edges in each way the format allows.
    const std::string sst_head = le(7, 4) + le(7, 4);
    const std::string part1 = sst_head + le(5, 2) +
                              "\x00"
                              "plain"s +  // 0
                              le(4, 2) +
                              "\x08" + le(2, 2) + "rich" + std::string(8, 'r') +            // 1: two format runs
                              le(3, 2) + "\x04" + le(6, 4) + "ext" + std::string(6, 'e') +  // 2: phonetic data
                              le(9, 2) +
                              "\x00"
                              "split"s;  // 3: 8-bit, then UTF-16 below
    const std::string part2 = std::string("\x01", 1) + utf16(u"\u03A9end") + le(3, 2) +
                              std::string("\x00", 1);  // 4: characters all in the next record
    const std::string part3 =
        std::string("\x00", 1) + "abc" + le(2, 2) + "\x08" + le(1, 2) + "xy" + "rr";  // 5: its run split in two
    const std::string part4 = std::string("rr") + le(4, 2) + std::string("\x00", 1) + "last";  // 6
    const std::string sheet_name = le(1, 1) + std::string("\x00", 1) + "S";
    std::string globals_tail =
        biff(0x00FC, part1) + biff(0x003C, part2) + biff(0x003C, part3) + biff(0x003C, part4) + biff(0x000A, "");
    const std::string bof_globals = biff(0x0809, le(0x0600, 2) + le(0x0005, 2) + std::string(12, '\0'));
    const std::size_t sheet_at = bof_globals.size() + 4 + 6 + sheet_name.size() + globals_tail.size();
    const std::string globals = bof_globals + biff(0x0085, le(sheet_at, 4) + "\x00\x00"s + sheet_name) + globals_tail;
    std::string sheet = biff(0x0809, le(0x0600, 2) + le(0x0010, 2) + std::string(12, '\0'));
    for (int i = 0; i < 7; ++i) sheet += biff(0x00FD, cell(0, i) + le(i, 4));
    sheet += biff(0x0204, cell(1, 0) + le(5, 2) +
                              "\x00"
                              "label"s);
    sheet += biff(0x027E, cell(1, 1) + le((12345 << 2) | 0x03, 4));  // 123.45
    sheet += biff(0x00BD, le(1, 2) + le(2, 2) + le(0, 2) + le((-7 << 2) | 0x02, 4) + le(0, 2) + le(0x3FF00000, 4) +
                              le(3, 2));  // -7, then 1.0
    sheet += biff(0x0203, cell(1, 4) + le_double(4111111111111111.0));
    sheet += biff(0x0205, cell(2, 0) + "\x01\x00"s) + biff(0x0205, cell(2, 1) + "\x07\x01"s);
    const std::string flags_and_formula = le(0, 2) + le(0, 4) + le(0, 2);
    sheet += biff(0x0006, cell(2, 2) + "\x00\x00\x00\x00\x00\x00\xFF\xFF"s + flags_and_formula) +
             biff(0x0207, le(12, 2) +
                              "\x00"
                              "from formula"s);
    sheet += biff(0x0006, cell(2, 3) + le_double(1e21) + flags_and_formula);
    sheet += biff(0x0006, cell(2, 4) + "\x01\x00\x01\x00\x00\x00\xFF\xFF"s + flags_and_formula);
    sheet += biff(0x000A, "");
    ASSERT_EQ(globals.size(), sheet_at);
    EXPECT_EQ(text_of("made.xls", make_compound({{"Workbook", globals + sheet}})),
              "## S\n\n"
              "| plain | rich | ext | split\xCE\xA9"
              "end | abc | xy | last |\n"
              "| --- | --- | --- | --- | --- | --- | --- |\n"
              "| label | 123.45 | -7 | 1 | 4111111111111111 |  |  |\n"
              "| TRUE | #ERROR | from formula | 1000000000000000000000 | TRUE |  |  |\n");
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
    auto word_flags = [](std::string& f, char bit) {
        char& flags = f[stream_offset(f, "WordDocument") + 0x0B];
        flags = static_cast<char>(flags | bit);
    };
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
