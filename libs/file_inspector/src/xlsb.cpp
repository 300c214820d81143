// Excel binary workbooks (xlsb): the Open XML package with BIFF12 records in
// place of the workbook, shared-string and worksheet XML. Rendered like xlsx.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>

#include "binary_text.hpp"
#include "markdown.hpp"
#include "readers.hpp"

namespace nimbrel::file_inspector::readers {
namespace {

// BIFF12 record types as `Biff12::varint` decodes them; anything not listed here is skipped by the
// readers below.
enum : std::uint32_t {
    kRowHdr = 0,
    kCellRk = 2,
    kCellError = 3,
    kCellBool = 4,
    kCellReal = 5,
    kCellSt = 6,
    kCellIsst = 7,
    kFmlaString = 8,
    kFmlaNum = 9,
    kFmlaBool = 10,
    kFmlaError = 11,
    kSstItem = 19,
    kCellRString = 62,
    kBundleSh = 156,
};

struct Rec {
    std::uint32_t type;
    std::string_view data;
};

// Record type (up to two bytes) and size (up to four), seven bits a byte,
// the high bit saying another byte follows.
class Biff12 {
public:
    explicit Biff12(std::string_view s, std::string_view part) : s_(s), part_(part) {}
    // Returns an empty optional at the clean end of the stream. It fails when a type or size
    // varint is cut off or longer than allowed, or when the size runs past the part. Record data
    // is a view into `s_`.
    Result<std::optional<Rec>> next() {
        if (pos_ >= s_.size()) return std::optional<Rec>();
        auto type = varint(2);
        auto size = type ? varint(4) : std::nullopt;
        if (!type || !size || *size > s_.size() - pos_)
            return fail(fmt::format("corrupt Excel workbook: record in '{}' runs past the end", part_));
        Rec r{*type, s_.substr(pos_, *size)};
        pos_ += *size;
        return std::optional<Rec>(r);
    }

private:
    // Little-endian groups of seven bits: the bytes 0x94 0x01 give 0x14 | (1 << 7) = 148. A byte
    // with the high bit still set at `max_bytes` makes the varint invalid.
    std::optional<std::uint32_t> varint(int max_bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < max_bytes; ++i) {
            if (pos_ >= s_.size()) return std::nullopt;
            auto b = static_cast<std::uint8_t>(s_[pos_++]);
            v |= std::uint32_t{b & 0x7Fu} << (7 * i);
            if (!(b & 0x80)) return v;
        }
        return std::nullopt;
    }
    std::string_view s_, part_;
    std::size_t pos_ = 0;
};

// XLWideString at `at`: a 32-bit count of UTF-16 units, then the units.
// Nullopt when it does not fit; `at` moves past it.
std::optional<std::string> wide_string(std::string_view d, std::size_t& at) {
    if (at + 4 > d.size()) return std::nullopt;
    const std::uint32_t n = bin::u32(d, at);
    if (n == 0xFFFFFFFF) {  // the nullable form's null
        at += 4;
        return std::string();
    }
    // The count is compared against half the remaining bytes, so `n * 2` is computed only once it
    // is known to fit.
    if (n > (d.size() - at - 4) / 2) return std::nullopt;
    std::string out;
    bin::append_utf16le(out, d.substr(at + 4, std::size_t{n} * 2));
    at += 4 + std::size_t{n} * 2;
    return out;
}

// Passes errors through unchanged; the result is the part's raw bytes.
Result<std::string> read_bin(ZipArchive& zip, const std::string& path) {
    auto r = zip.read(path);
    if (!r) return std::unexpected(std::move(r.error()));
    return r;
}

// The value of a cell record, or nullopt for records that are no cell.
std::optional<std::string> cell_text(const Rec& r, const std::vector<std::string>& shared) {
    const std::string_view d = r.data;
    // Every cell record starts with a 4-byte column and a 4-byte style, so shorter records are
    // never cells.
    if (d.size() < 8) return std::nullopt;
    std::size_t at = 8;  // after the column and the style
    switch (r.type) {
        case kCellRk:
            if (d.size() >= 12) return bin::number_text(bin::rk_number(bin::u32(d, 8)));
            return std::nullopt;
        case kCellReal:
        case kFmlaNum:
            if (d.size() >= 16) return bin::number_text(bin::f64(d, 8));
            return std::nullopt;
        case kCellBool:
        case kFmlaBool:
            if (d.size() >= 9) return std::string(d[8] ? "TRUE" : "FALSE");
            return std::nullopt;
        case kCellError:
        case kFmlaError:
            // Every error code gives the same text.
            return std::string("#ERROR");
        case kCellIsst:
            if (d.size() >= 12) {
                const std::uint32_t i = bin::u32(d, 8);
                // An index past the shared-string table gives an empty cell rather than no cell.
                return i < shared.size() ? shared[i] : std::string();
            }
            return std::nullopt;
        case kCellSt:
        case kFmlaString:
            return wide_string(d, at);
        case kCellRString:
            ++at;  // the rich-string flags
            return wide_string(d, at);
        default:
            return std::nullopt;
    }
}

}  // namespace

Result<std::string> xlsb(ZipArchive& zip, const ExtractLimits& limits) {
    std::string workbook = "xl/workbook.bin";
    for (auto& r : md::read_relationships(zip, "", limits))
        if (r.type.ends_with("/officeDocument") && zip.contains(r.target)) workbook = r.target;
    std::map<std::string, std::string, std::less<>> targets;
    std::string shared_path;
    // Relationship ids map to the targets that `BundleSh` records refer to.
    for (auto& r : md::read_relationships(zip, workbook, limits)) {
        targets[r.id] = r.target;
        if (r.type.ends_with("/sharedStrings")) shared_path = r.target;
    }

    std::vector<std::string> shared;
    if (!shared_path.empty() && zip.contains(shared_path)) {
        auto bin = read_bin(zip, shared_path);
        if (!bin) return std::unexpected(std::move(bin.error()));
        Biff12 recs(*bin, shared_path);
        std::size_t bytes = 0;
        for (;;) {
            auto r = recs.next();
            if (!r) return std::unexpected(std::move(r.error()));
            if (!*r) break;
            if ((*r)->type != kSstItem) continue;
            std::size_t at = 1;  // after the rich-string flags
            auto s = wide_string((*r)->data, at);
            if (!s) return fail("corrupt Excel workbook: shared string cut short");
            // Each string also counts `sizeof(std::string)`, so a great many short strings still
            // reach the limit.
            bytes += s->size() + sizeof(std::string);
            if (bytes > limits.max_output_bytes)
                return fail(fmt::format("shared strings exceed the {}-byte limit", limits.max_output_bytes));
            shared.push_back(std::move(*s));
        }
    }

    auto wb = read_bin(zip, workbook);
    if (!wb) return std::unexpected(std::move(wb.error()));
    struct Sheet {
        std::string name, rel;
    };
    std::vector<Sheet> sheets;
    Biff12 wb_recs(*wb, workbook);
    for (;;) {
        auto r = wb_recs.next();
        if (!r) return std::unexpected(std::move(r.error()));
        if (!*r) break;
        // Only sheet entries are read; the order of these records becomes the order of the output.
        if ((*r)->type != kBundleSh) continue;
        std::size_t at = 8;  // after the visibility and the tab id
        auto rel = wide_string((*r)->data, at);
        // The name follows the relationship id, and is read only after the id fit, since `at` has
        // moved past it.
        auto name = rel ? wide_string((*r)->data, at) : std::nullopt;
        if (!name) return fail("corrupt Excel workbook: sheet entry cut short");
        sheets.push_back({std::move(*name), std::move(*rel)});
    }

    std::set<std::string, std::less<>> read_parts;
    md::Output out(limits.max_output_bytes);
    for (const Sheet& sh : sheets) {
        if (out.full()) break;
        auto it = targets.find(sh.rel);
        // A part named by two sheets is read once.
        if (it == targets.end() || !zip.contains(it->second) || !read_parts.insert(it->second).second) continue;
        auto data = read_bin(zip, it->second);
        if (!data) return std::unexpected(std::move(data.error()));
        Biff12 recs(*data, it->second);
        std::vector<md::Cell> cells;
        std::size_t row = 0, bytes = 0;
        for (;;) {
            auto r = recs.next();
            if (!r) return std::unexpected(std::move(r.error()));
            if (!*r) break;
            if ((*r)->type == kRowHdr) {
                // Cells carry no row of their own, so every cell takes the row from the last row
                // header before it; cells before any header fall into row 0.
                if ((*r)->data.size() >= 4) row = bin::u32((*r)->data, 0);
                continue;
            }
            auto text = cell_text(**r, shared);
            if (!text) continue;
            // Each cell also counts `sizeof(md::Cell)` toward the limit.
            bytes += sizeof(md::Cell) + text->size();
            if (bytes > limits.max_output_bytes)
                return fail(fmt::format("converted text exceeds the {}-byte limit", limits.max_output_bytes));
            // `cell_text` returned a value only for records of at least 8 bytes, so the column
            // read at offset 0 is in range.
            cells.push_back({row, bin::u32((*r)->data, 0), std::move(*text)});
        }
        // Every sheet read gets a level-2 heading, even when it has no cells.
        out.heading(2, sh.name);
        md::sparse_table(out, std::move(cells));
    }
    return out.finish();
}

}  // namespace nimbrel::file_inspector::readers
