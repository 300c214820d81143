// Word 97-2003 documents: the text of the piece table, with field codes and
// Word's special characters cleaned, paragraphs as blocks and table rows as
// Markdown tables.
#include <fmt/format.h>

#include "binary_text.hpp"
#include "markdown.hpp"
#include "nimbrel/base/text.hpp"
#include "readers.hpp"

namespace nimbrel::file_inspector::readers {
namespace {

constexpr std::uint16_t kWordIdent = 0xA5EC;
constexpr std::uint16_t kFirstWord97Fib = 0xC0;
constexpr std::uint16_t kComplex = 0x0004;  // the last save was a fast (incremental) save
constexpr std::uint16_t kEncrypted = 0x0100;
constexpr std::uint16_t kWhichTable = 0x0200;
constexpr std::uint16_t kObfuscated = 0x8000;
constexpr std::size_t kClxIndex = 33;  // fcClx/lcbClx among the FIB's offset-length pairs

struct Piece {
    std::uint32_t cp_start, cp_end;  // character positions
    std::uint32_t fc;                // where the text starts in the WordDocument stream
    bool compressed;                 // 8-bit code page text rather than UTF-16
};

Result<std::vector<Piece>> piece_table(std::string_view clx) {
    std::size_t pos = 0;
    // Property modifiers (Prc) come first; the piece table (Pcdt) follows.
    while (pos < clx.size() && clx[pos] == 0x01) {
        if (pos + 3 > clx.size()) return fail("corrupt Word document: property list cut short");
        pos += 3 + bin::u16(clx, pos + 1);
    }
    if (pos + 5 > clx.size() || clx[pos] != 0x02) return fail("corrupt Word document: piece table missing");
    const std::uint32_t lcb = bin::u32(clx, pos + 1);
    std::string_view plc = clx.substr(pos + 5);
    if (lcb > plc.size() || lcb < 4 || (lcb - 4) % 12 != 0)
        return fail("corrupt Word document: piece table size does not fit");
    const std::size_t n = (lcb - 4) / 12;
    std::vector<Piece> pieces;
    pieces.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t a = bin::u32(plc, 4 * i), b = bin::u32(plc, 4 * (i + 1));
        if (b < a) return fail("corrupt Word document: piece positions go backwards");
        std::uint32_t fc = bin::u32(plc, 4 * (n + 1) + 8 * i + 2);
        bool compressed = fc & 0x40000000;
        fc &= 0x3FFFFFFF;
        pieces.push_back({a, b, compressed ? fc / 2 : fc, compressed});
    }
    return pieces;
}

// Turns the character stream into Markdown. Fields (0x13 code 0x14 result
// 0x15) show their result only; fields nest, so a counter of the open levels
// still in their code part says whether a character is shown.
class TextCleaner {
public:
    explicit TextCleaner(md::Output& out) : out_(out) {}

    void put(char32_t c) {
        if (c == 0x13) {
            fields_.push_back(true);
            ++in_code_;
            return;
        }
        if (c == 0x14) {
            if (!fields_.empty() && fields_.back()) {
                fields_.back() = false;
                --in_code_;
            }
            return;
        }
        if (c == 0x15) {
            if (!fields_.empty()) {
                if (fields_.back()) --in_code_;
                fields_.pop_back();
            }
            return;
        }
        if (in_code_ > 0) return;
        const bool after_cell = last_was_cell_;
        last_was_cell_ = false;
        switch (c) {
            case 0x0D:  // paragraph end
            case 0x0C:  // page or section break
                paragraph();
                return;
            case 0x07:  // cell end; a second one right after ends the row
                if (after_cell) {
                    rows_.push_back(std::move(cells_));
                    cells_.clear();
                } else {
                    cells_.push_back(std::move(para_));
                    para_.clear();
                    last_was_cell_ = true;
                }
                return;
            case 0x0B:
                para_ += '\n';
                return;  // line break
            case 0x09:
                para_ += '\t';
                return;
            case 0x1E:
                para_ += '-';
                return;  // non-breaking hyphen
            case 0xA0:
                para_ += ' ';
                return;
            default:
                break;
        }
        if (c < 0x20)
            return;  // pictures, footnote and comment marks, drawn objects, optional
                     // hyphens
        append_utf8(para_, c);
    }

    void finish() {
        paragraph();
        if (!cells_.empty()) rows_.push_back(std::move(cells_));
        flush_table();
    }

private:
    void paragraph() {
        if (!cells_.empty()) {  // a paragraph inside a cell
            para_ += ' ';
            return;
        }
        flush_table();
        out_.block(trim_unicode(para_));
        para_.clear();
    }
    void flush_table() {
        if (rows_.empty()) return;
        md::table(out_, rows_);
        rows_.clear();
    }

    md::Output& out_;
    std::string para_;
    std::vector<std::string> cells_;
    md::Table rows_;
    std::vector<bool> fields_;  // per open field: still in its code part
    std::size_t in_code_ = 0;
    bool last_was_cell_ = false;
};

}  // namespace

Result<std::string> doc(const ole2::CompoundFile& cf, const ExtractLimits& limits) {
    const auto* main_entry = cf.find("WordDocument");
    if (!main_entry) return fail("not a Word document: no WordDocument stream");
    auto main = cf.read(*main_entry);
    if (!main) return std::unexpected(std::move(main.error()));
    const std::string_view w = *main;
    if (w.size() < 34 || bin::u16(w, 0) != kWordIdent) return fail("not a Word document: bad file information block");
    const std::uint16_t fib = bin::u16(w, 2), flags = bin::u16(w, 0x0A);
    if (flags & (kEncrypted | kObfuscated)) return fail("the Word document is encrypted (password-protected)");
    if (fib < kFirstWord97Fib) return fail(fmt::format("Word 6/95 documents (version {}) are not supported", fib));
    if (flags & kComplex)
        return fail(
            "the Word document was fast-saved (incremental save); save it "
            "again in full to convert it");

    // FibBase (32 bytes), then three arrays that each start with their count.
    std::size_t pos = 32;
    pos += 2 + std::size_t{bin::u16(w, pos)} * 2;  // FibRgW
    if (pos + 2 > w.size()) return fail("corrupt Word document: file information block cut short");
    pos += 2 + std::size_t{bin::u16(w, pos)} * 4;  // FibRgLw
    if (pos + 2 > w.size()) return fail("corrupt Word document: file information block cut short");
    const std::size_t pairs = bin::u16(w, pos);
    pos += 2;
    if (pairs <= kClxIndex || pos + (kClxIndex + 1) * 8 > w.size())
        return fail("corrupt Word document: file information block has no piece table");
    const std::uint32_t fc_clx = bin::u32(w, pos + kClxIndex * 8), lcb_clx = bin::u32(w, pos + kClxIndex * 8 + 4);

    const auto* table_entry = cf.find(flags & kWhichTable ? "1Table" : "0Table");
    if (!table_entry) return fail("corrupt Word document: table stream missing");
    auto table = cf.read(*table_entry);
    if (!table) return std::unexpected(std::move(table.error()));
    if (fc_clx > table->size() || lcb_clx > table->size() - fc_clx)
        return fail("corrupt Word document: piece table lies outside the table stream");
    auto pieces = piece_table(std::string_view(*table).substr(fc_clx, lcb_clx));
    if (!pieces) return std::unexpected(std::move(pieces.error()));

    md::Output out(limits.max_output_bytes);
    TextCleaner cleaner(out);
    for (const Piece& p : *pieces) {
        const std::size_t chars = p.cp_end - p.cp_start, width = p.compressed ? 1 : 2;
        if (p.fc > w.size() || chars > (w.size() - p.fc) / width)
            return fail("corrupt Word document: a piece lies outside the text (truncated?)");
        std::string_view bytes = w.substr(p.fc, chars * width);
        std::string text;
        if (p.compressed)
            bin::append_cp1252(text, bytes);
        else
            bin::append_utf16le(text, bytes);
        for (std::size_t i = 0; i < text.size() && !out.full();) cleaner.put(decode_utf8(text, i));
        if (out.full()) break;
    }
    cleaner.finish();
    return out.finish();
}

}  // namespace nimbrel::file_inspector::readers
