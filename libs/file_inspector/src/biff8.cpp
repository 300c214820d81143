// Excel 97-2003 workbooks (BIFF8): sheet names from the workbook globals, the
// shared-string table across its CONTINUE records, and cell values, rendered
// like the Open XML workbooks: one Markdown table per sheet.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "binary_text.hpp"
#include "markdown.hpp"
#include "readers.hpp"

namespace nimbrel::file_inspector::readers {
namespace {

enum : std::uint16_t {
    kFormula = 0x0006,
    kEof = 0x000A,
    kFilePass = 0x002F,
    kContinue = 0x003C,
    kBoundSheet = 0x0085,
    kMulRk = 0x00BD,
    kSst = 0x00FC,
    kLabelSst = 0x00FD,
    kRString = 0x00D6,
    kNumber = 0x0203,
    kLabel = 0x0204,
    kBoolErr = 0x0205,
    kString = 0x0207,
    kRk = 0x027E,
    kBof = 0x0809,
};

struct Record {
    std::uint16_t type;
    std::string_view data;
    std::size_t offset;  // of the header in the stream
};

// Records in stream order from an offset; a header whose length runs past
// the end ends the walk with an error. Every step advances at least the
// 4-byte header, so the walk ends.
class Records {
public:
    Records(std::string_view stream, std::size_t at) : s_(stream), pos_(at) {}
    Result<std::optional<Record>> next() {
        if (pos_ + 4 > s_.size()) return std::optional<Record>();
        const std::uint16_t type = bin::u16(s_, pos_), len = bin::u16(s_, pos_ + 2);
        if (pos_ + 4 + len > s_.size())
            return fail(fmt::format("corrupt Excel workbook: record at {} runs past the end (truncated?)", pos_));
        Record r{type, s_.substr(pos_ + 4, len), pos_};
        pos_ += 4 + std::size_t{len};
        return std::optional<Record>(r);
    }
    // The type of the record that next() would return, or 0 at the end.
    std::uint16_t peek() const { return pos_ + 4 <= s_.size() ? bin::u16(s_, pos_) : 0; }
    std::size_t pos() const { return pos_; }

private:
    std::string_view s_;
    std::size_t pos_;
};

// Reads a record and the CONTINUE records after it as one run of segments.
// Strings may break at a segment edge; the next segment then restarts with a
// flags byte that says how wide its characters are.
class Segments {
public:
    explicit Segments(std::vector<std::string_view> segs) : segs_(std::move(segs)) {}
    bool at_end() {
        skip_empty();
        return seg_ >= segs_.size();
    }
    std::optional<std::uint8_t> byte() {
        skip_empty();
        if (seg_ >= segs_.size()) return std::nullopt;
        return static_cast<std::uint8_t>(segs_[seg_][off_++]);
    }
    std::optional<std::uint32_t> le(int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            auto b = byte();
            if (!b) return std::nullopt;
            v |= std::uint32_t{*b} << (8 * i);
        }
        return v;
    }
    bool skip(std::size_t n) {
        while (n > 0) {
            skip_empty();
            if (seg_ >= segs_.size()) return false;
            std::size_t take = std::min(n, segs_[seg_].size() - off_);
            off_ += take;
            n -= take;
        }
        return true;
    }
    // `n` characters, 8-bit or UTF-16 by `high`. Where they run on into the
    // next segment, its first byte gives the width of the rest.
    bool chars(std::size_t n, bool high, std::string& out) {
        for (;;) {
            std::string_view rest = seg_ < segs_.size() ? segs_[seg_].substr(off_) : std::string_view();
            const std::size_t width = high ? 2 : 1, take = std::min(n, rest.size() / width);
            if (high)
                bin::append_utf16le(out, rest.substr(0, take * 2));
            else
                bin::append_latin1(out, rest.substr(0, take));
            off_ += take * width;
            n -= take;
            if (n == 0) return true;
            if (off_ < seg_size()) return false;  // half a UTF-16 unit at a segment's end
            next_segment();
            if (seg_ >= segs_.size() || segs_[seg_].empty()) return false;
            high = segs_[seg_][0] & 0x01;
            off_ = 1;
        }
    }

private:
    std::size_t seg_size() const { return seg_ < segs_.size() ? segs_[seg_].size() : 0; }
    void skip_empty() {
        while (seg_ < segs_.size() && off_ >= segs_[seg_].size()) next_segment();
    }
    void next_segment() {
        ++seg_;
        off_ = 0;
    }
    std::vector<std::string_view> segs_;
    std::size_t seg_ = 0, off_ = 0;
};

// XLUnicodeRichExtendedString: count, flags, optional run and phonetic sizes,
// characters, then the formatting runs and phonetic data that are skipped.
bool unicode_string(Segments& s, std::string& out, bool wide_count = true) {
    auto cch = s.le(wide_count ? 2 : 1);
    auto flags = s.byte();
    if (!cch || !flags) return false;
    std::uint32_t runs = 0, ext = 0;
    if (*flags & 0x08) {
        auto r = s.le(2);
        if (!r) return false;
        runs = *r;
    }
    if (*flags & 0x04) {
        auto e = s.le(4);
        if (!e) return false;
        ext = *e;
    }
    if (*cch > 0 && !s.chars(*cch, *flags & 0x01, out)) return false;
    return s.skip(std::size_t{runs} * 4) && s.skip(ext);
}

// A string at the start of a single record (LABEL, STRING, BOUNDSHEET names).
std::string record_string(std::string_view data, std::size_t at, bool wide_count) {
    if (at >= data.size()) return {};
    Segments s({data.substr(at)});
    std::string out;
    unicode_string(s, out, wide_count);
    return out;
}

struct Sheet {
    std::string name;
    std::uint32_t offset;
    std::uint8_t kind;  // 0 worksheet, 1 macro sheet, 2 chart, 6 VBA module
};

}  // namespace

Result<std::string> xls(const ole2::CompoundFile& cf, const ExtractLimits& limits) {
    const auto* entry = cf.find("Workbook");
    if (!entry) {
        if (cf.find("Book")) return fail("Excel 5.0/95 workbooks are not supported");
        return fail("not an Excel workbook: no Workbook stream");
    }
    auto stream = cf.read(*entry);
    if (!stream) return std::unexpected(std::move(stream.error()));
    const std::string_view wb = *stream;

    std::vector<std::string> sst;
    std::vector<Sheet> sheets;
    std::size_t sst_bytes = 0;
    Records globals(wb, 0);
    auto first = globals.next();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first || (*first)->type != kBof || (*first)->data.size() < 4 || bin::u16((*first)->data, 0) != 0x0600)
        return fail("not an Excel workbook: no BIFF8 workbook globals");
    for (;;) {
        auto rec = globals.next();
        if (!rec) return std::unexpected(std::move(rec.error()));
        if (!*rec || (*rec)->type == kEof) break;
        const Record& r = **rec;
        if (r.type == kFilePass) return fail("the Excel workbook is encrypted (password-protected)");
        if (r.type == kBoundSheet && r.data.size() >= 8) {
            sheets.push_back(
                {record_string(r.data, 6, false), bin::u32(r.data, 0), static_cast<std::uint8_t>(r.data[5])});
        } else if (r.type == kSst && r.data.size() >= 8) {
            std::vector<std::string_view> segs{r.data.substr(8)};
            while (globals.peek() == kContinue) {
                auto c = globals.next();
                if (!c) return std::unexpected(std::move(c.error()));
                segs.push_back((*c)->data);
            }
            const std::uint32_t unique = bin::u32(r.data, 4);
            Segments s(std::move(segs));
            // The declared count is only believed as far as strings are found.
            for (std::uint32_t i = 0; i < unique && !s.at_end(); ++i) {
                std::string str;
                if (!unicode_string(s, str)) return fail("corrupt Excel workbook: shared string cut short");
                sst_bytes += str.size() + sizeof(std::string);
                if (sst_bytes > limits.max_output_bytes)
                    return fail(fmt::format("shared strings exceed the {}-byte limit", limits.max_output_bytes));
                sst.push_back(std::move(str));
            }
        }
    }

    // Each sheet's records are read from its BOF up to its EOF, and never past
    // the next sheet's start, and each start once: sheets that claim the same
    // or overlapping offsets cost no more than reading the stream once.
    std::vector<std::size_t> starts;
    starts.reserve(sheets.size());
    for (auto& sh : sheets) starts.push_back(sh.offset);
    std::sort(starts.begin(), starts.end());

    std::set<std::uint32_t> read_starts;
    md::Output out(limits.max_output_bytes);
    for (const Sheet& sh : sheets) {
        if (out.full()) break;
        if (sh.kind != 0 && sh.kind != 1) continue;  // charts and modules hold no cells
        if (sh.offset >= wb.size())
            return fail(fmt::format("corrupt Excel workbook: sheet '{}' lies past the end", sh.name));
        if (!read_starts.insert(sh.offset).second) continue;
        auto next_start = std::upper_bound(starts.begin(), starts.end(), std::size_t{sh.offset});
        const std::size_t end = next_start == starts.end() ? wb.size() : *next_start;
        Records recs(wb.substr(0, end), sh.offset);
        std::vector<md::Cell> cells;
        std::size_t bytes = 0;
        bool pending_string = false;  // a FORMULA whose text follows in a STRING record
        std::size_t pending_row = 0, pending_col = 0;
        auto add = [&](std::size_t row, std::size_t col, std::string text) -> Status {
            bytes += sizeof(md::Cell) + text.size();
            if (bytes > limits.max_output_bytes)
                return fail(fmt::format("converted text exceeds the {}-byte limit", limits.max_output_bytes));
            cells.push_back({row, col, std::move(text)});
            return {};
        };
        int depth = 0;  // embedded substreams (charts) between a BOF and its EOF
        for (;;) {
            auto rec = recs.next();
            if (!rec) return std::unexpected(std::move(rec.error()));
            if (!*rec) break;
            const Record& r = **rec;
            if (r.type == kBof) {
                ++depth;
                continue;
            }
            if (r.type == kEof) {
                if (--depth <= 0) break;
                continue;
            }
            if (depth != 1) continue;
            const std::string_view d = r.data;
            Status st;
            switch (r.type) {
                case kLabelSst:
                    if (d.size() >= 10) {
                        std::uint32_t i = bin::u32(d, 6);
                        st = add(bin::u16(d, 0), bin::u16(d, 2), i < sst.size() ? sst[i] : std::string());
                    }
                    break;
                case kLabel:
                case kRString:
                    if (d.size() >= 9) st = add(bin::u16(d, 0), bin::u16(d, 2), record_string(d, 6, true));
                    break;
                case kNumber:
                    if (d.size() >= 14) st = add(bin::u16(d, 0), bin::u16(d, 2), bin::number_text(bin::f64(d, 6)));
                    break;
                case kRk:
                    if (d.size() >= 10)
                        st = add(bin::u16(d, 0), bin::u16(d, 2), bin::number_text(bin::rk_number(bin::u32(d, 6))));
                    break;
                case kMulRk:
                    if (d.size() >= 6) {
                        const std::size_t row = bin::u16(d, 0), col = bin::u16(d, 2);
                        for (std::size_t i = 0; 4 + 6 * i + 6 <= d.size() - 2 && st; ++i)
                            st = add(row, col + i, bin::number_text(bin::rk_number(bin::u32(d, 4 + 6 * i + 2))));
                    }
                    break;
                case kBoolErr:
                    if (d.size() >= 8) {
                        const std::uint8_t v = static_cast<std::uint8_t>(d[6]);
                        st = add(bin::u16(d, 0), bin::u16(d, 2),
                                 d[7] ? std::string("#ERROR") : std::string(v ? "TRUE" : "FALSE"));
                    }
                    break;
                case kFormula:
                    if (d.size() >= 14) {
                        const std::size_t row = bin::u16(d, 0), col = bin::u16(d, 2);
                        if (bin::u16(d, 12) != 0xFFFF) {
                            st = add(row, col, bin::number_text(bin::f64(d, 6)));
                        } else if (d[6] == 0) {
                            pending_string = true;
                            pending_row = row;
                            pending_col = col;
                        } else if (d[6] == 1) {
                            st = add(row, col, d[8] ? "TRUE" : "FALSE");
                        } else if (d[6] == 2) {
                            st = add(row, col, "#ERROR");
                        }
                    }
                    break;
                case kString:
                    if (pending_string) {
                        pending_string = false;
                        st = add(pending_row, pending_col, record_string(d, 0, true));
                    }
                    break;
                default:
                    break;
            }
            if (!st) return std::unexpected(std::move(st.error()));
        }
        out.heading(2, sh.name);
        md::sparse_table(out, std::move(cells));
    }
    return out.finish();
}

}  // namespace nimbrel::file_inspector::readers
