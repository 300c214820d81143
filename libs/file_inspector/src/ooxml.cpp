// Open XML workbooks (xlsx, xlsm) and presentations (pptx, pptm, ppsx, ppsm).
#include <fmt/format.h>

#include <map>

#include "markdown.hpp"
#include "readers.hpp"
#include "xml_pull.hpp"

namespace nimbrel::file_inspector::readers {
namespace {

using md::attr;
using md::child;
using md::is;

// The relationship id of an element: the prefixed "r:id", never a plain "id".
std::string_view rel_id(const pugi::xml_node& n) {
    // Returns the value of the first attribute whose name ends in ":id" with at least one
    // character before it, so "r:id" matches and ":id" does not; returns empty when there is none.
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name = a.name();
        if (name.size() > 3 && name.ends_with(":id")) return a.value();
    }
    return {};
}

// The main part named by the package relationships, else the usual path.
std::string main_part(ZipArchive& zip, std::string_view fallback, const ExtractLimits& limits) {
    // An empty source path reads the package-level relationships; the first officeDocument target
    // that exists in the archive wins.
    for (auto& r : md::read_relationships(zip, "", limits))
        if (r.type.ends_with("/officeDocument") && zip.contains(r.target)) return r.target;
    return std::string(fallback);
}

// Reads a part into the caller's buf, parses it into doc and returns the path on success, passing
// on any read or parse error.
Result<std::string> read_part(ZipArchive& zip, const std::string& path, pugi::xml_document& doc, std::string& buf,
                              const ExtractLimits& limits) {
    auto text = zip.read_text(path);
    if (!text) return std::unexpected(std::move(text.error()));
    buf = std::move(*text);
    auto parsed = md::parse_xml(doc, buf, path, limits);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return path;
}

// "BC12" -> column 54 (0-based 53); nullopt when absent or out of the sheet's range.
std::optional<std::size_t> column_of(std::string_view ref) {
    std::size_t col = 0, letters = 0;
    for (char c : ref) {
        // Clearing bit 0x20 upper-cases ASCII letters, while digits land below 'A' and end the run
        // of letters.
        char u = static_cast<char>(c & ~0x20);
        if (u < 'A' || u > 'Z') break;
        if (++letters > 3) return std::nullopt;
        col = col * 26 + static_cast<std::size_t>(u - 'A' + 1);
    }
    // Worked cases: "BC12" gives 2*26+3 = 55 and returns 54, and "a1" returns 0; "XFE1" (16385)
    // and any reference with four letters give nullopt.
    if (letters == 0 || col > 16384) return std::nullopt;
    return col - 1;
}

std::optional<std::size_t> number_attr(std::string_view v) {
    std::size_t n = 0;
    // At most nine digits are accepted, so the value fits without overflow; empty or non-digit
    // text is rejected.
    if (v.empty() || v.size() > 9) return std::nullopt;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

std::string cell_value(std::string_view type, std::string_view value, const std::string& inline_text,
                       const std::vector<std::string>& shared) {
    // Shared-string cells hold an index into shared; an unparseable or out-of-range index gives an
    // empty cell.
    if (type == "s") {
        auto idx = number_attr(md::collapse_spaces(value));
        return idx && *idx < shared.size() ? shared[*idx] : std::string();
    }
    if (type == "inlineStr") return inline_text;
    // Booleans print as TRUE or FALSE; any other text passes through unchanged.
    if (type == "b") return value == "1" ? "TRUE" : value == "0" ? "FALSE" : std::string(value);
    if (type == "str" || type == "e" || type == "d") return std::string(value);
    // Any other type, including a missing t attribute, is treated as a number.
    return md::full_number(value);
}

// Shared strings and worksheets are the parts that grow with the data, so
// they are read by streaming rather than as a DOM.
Status shared_strings(std::string_view xml, const ExtractLimits& limits, std::vector<std::string>& shared) {
    // Pulls tokens one at a time, collects the text of each si item into current and pushes it
    // when the item closes.
    md::XmlPull p(xml);
    std::string current;
    bool in_si = false, in_t = false;
    int phonetic = 0;
    std::size_t bytes = 0;
    for (auto tok = p.next(); tok != md::XmlPull::Token::Eof; tok = p.next()) {
        if (tok == md::XmlPull::Token::Start) {
            if (p.name() == "si" && !p.self_closing()) {
                in_si = true;
                current.clear();
            } else if (p.name() == "si") {
                shared.emplace_back();
            } else if (p.name() == "rPh" && !p.self_closing()) {
                // Phonetic runs are tracked by a depth count, and text inside them is left out of
                // the string.
                ++phonetic;
            } else if (p.name() == "t" && in_si && !phonetic && !p.self_closing()) {
                in_t = true;
            }
        } else if (tok == md::XmlPull::Token::End) {
            if (p.name() == "t") {
                in_t = false;
            } else if (p.name() == "rPh" && phonetic) {
                --phonetic;
            } else if (p.name() == "si" && in_si) {
                in_si = false;
                // Each string is charged its length plus one string object, and the whole read
                // fails once the total passes max_output_bytes.
                bytes += current.size() + sizeof(std::string);
                if (bytes > limits.max_output_bytes)
                    return fail(fmt::format("shared strings exceed the {}-byte limit", limits.max_output_bytes));
                shared.push_back(std::move(current));
                current.clear();
            }
        } else if (in_t) {
            p.append_text(current);
        }
    }
    return {};
}

// Streams a worksheet into cells with rows numbered as the r attribute gives them and 0-based
// columns, resolving each cell's value when its c element closes.
Result<std::vector<md::Cell>> sheet_cells(std::string_view xml, const std::vector<std::string>& shared,
                                          const ExtractLimits& limits) {
    md::XmlPull p(xml);
    std::vector<md::Cell> cells;
    std::size_t row_no = 0, col = 0, bytes = 0;
    bool in_data = false, in_cell = false;
    enum class Capture { None, Value, Inline } capture = Capture::None;
    int phonetic = 0;
    std::string type, value, inline_text;
    for (auto tok = p.next(); tok != md::XmlPull::Token::Eof; tok = p.next()) {
        if (tok == md::XmlPull::Token::Start) {
            auto n = p.name();
            // Everything outside sheetData is ignored, and a self-closing sheetData leaves in_data
            // false.
            if (n == "sheetData") {
                in_data = !p.self_closing();
            } else if (!in_data) {
                continue;
            } else if (n == "row") {
                auto r = number_attr(p.attr("r"));
                // A row without a valid r follows the previous one, so 6 comes after r=5 and the
                // first such row is 1; column counting restarts at 0.
                row_no = r ? *r : row_no + 1;
                col = 0;
            } else if (n == "c") {
                auto cc = column_of(p.attr("r"));
                // A cell without a parseable reference takes the column after the previous cell.
                col = cc ? *cc : col;
                if (p.self_closing()) {
                    // An empty self-closing cell yields nothing but still advances the column.
                    ++col;
                    continue;
                }
                in_cell = true;
                type = p.attr("t");
                value.clear();
                inline_text.clear();
            } else if (in_cell && n == "v" && !p.self_closing()) {
                capture = Capture::Value;
            } else if (in_cell && n == "rPh" && !p.self_closing()) {
                // Phonetic runs inside inline strings are skipped by counting their depth.
                ++phonetic;
            } else if (in_cell && n == "t" && !phonetic && !p.self_closing()) {
                capture = Capture::Inline;
            }
        } else if (tok == md::XmlPull::Token::End) {
            auto n = p.name();
            if (n == "sheetData") {
                in_data = false;
            } else if (n == "v" || n == "t") {
                capture = Capture::None;
            } else if (n == "rPh" && phonetic) {
                --phonetic;
            } else if (n == "c" && in_cell) {
                // Every closed cell becomes a Cell, even one with empty text; passing the byte
                // limit fails the whole conversion instead of truncating it.
                in_cell = false;
                capture = Capture::None;
                std::string text = cell_value(type, value, inline_text, shared);
                bytes += sizeof(md::Cell) + text.size();  // what the cell costs in memory
                if (bytes > limits.max_output_bytes)
                    return fail(fmt::format("converted text exceeds the {}-byte limit", limits.max_output_bytes));
                cells.push_back({row_no, col, std::move(text)});
                ++col;
            }
        } else if (capture == Capture::Value) {
            p.append_text(value);
        } else if (capture == Capture::Inline) {
            p.append_text(inline_text);
        }
    }
    return cells;
}

}  // namespace

// Converts an Open XML workbook. A binary workbook part goes to xlsb. Otherwise the shared strings
// are read first, and then each sheet in workbook order becomes a level-2 heading followed by a
// sparse table.
Result<std::string> xlsx(ZipArchive& zip, const ExtractLimits& limits) {
    if (zip.contains("xl/workbook.bin")) return xlsb(zip, limits);
    const std::string workbook = main_part(zip, "xl/workbook.xml", limits);
    pugi::xml_document wb;
    std::string wb_buf;
    if (auto r = read_part(zip, workbook, wb, wb_buf, limits); !r) return std::unexpected(std::move(r.error()));

    // Maps relationship ids to targets, so each sheet's r:id can locate its worksheet part.
    std::map<std::string, std::string, std::less<>> targets;
    std::string shared_path;
    for (auto& r : md::read_relationships(zip, workbook, limits)) {
        targets[r.id] = r.target;
        if (r.type.ends_with("/sharedStrings")) shared_path = r.target;
    }
    // Falls back to the usual shared strings path when the relationships name none.
    if (shared_path.empty() && zip.contains("xl/sharedStrings.xml")) shared_path = "xl/sharedStrings.xml";

    std::vector<std::string> shared;
    if (!shared_path.empty() && zip.contains(shared_path)) {
        auto xml = zip.read_text(shared_path);
        if (!xml) return std::unexpected(std::move(xml.error()));
        auto r = shared_strings(*xml, limits, shared);
        if (!r) return std::unexpected(std::move(r.error()));
    }

    md::Output out(limits.max_output_bytes);
    auto sheets = child(wb.document_element(), "sheets");
    for (auto sheet = sheets.first_child(); sheet && !out.full(); sheet = sheet.next_sibling()) {
        if (!is(sheet, "sheet")) continue;
        auto it = targets.find(rel_id(sheet));
        // Sheets whose target is unknown or absent from the archive are skipped; a sheet that
        // cannot be read or parsed fails the whole conversion.
        if (it == targets.end() || !zip.contains(it->second)) continue;
        auto xml = zip.read_text(it->second);
        if (!xml) return std::unexpected(std::move(xml.error()));
        auto cells = sheet_cells(*xml, shared, limits);
        if (!cells) return std::unexpected(std::move(cells.error()));
        out.heading(2, attr(sheet, "name"));
        md::sparse_table(out, std::move(*cells));
    }
    return out.finish();
}

namespace {

// Paragraphs of a text body: runs, fields and line breaks.
std::vector<std::string> paragraphs(const pugi::xml_node& body) {
    // Every p element yields one string, possibly empty, and joined drops the empty ones later.
    std::vector<std::string> ps;
    for (auto p = body.first_child(); p; p = p.next_sibling()) {
        if (!is(p, "p")) continue;
        std::string s;
        for (auto r = p.first_child(); r; r = r.next_sibling()) {
            if (is(r, "r") || is(r, "fld")) {
                auto t = child(r, "t");
                if (t) s += t.text().get();
            } else if (is(r, "br")) {
                s += '\n';
            }
        }
        ps.push_back(std::move(s));
    }
    return ps;
}

// Joins the non-empty strings with sep, so blank paragraphs never create extra separators.
std::string joined(const std::vector<std::string>& ps, std::string_view sep) {
    std::string s;
    for (auto& p : ps) {
        if (p.empty()) continue;
        if (!s.empty()) s.append(sep);
        s += p;
    }
    return s;
}

// Finds a shape's placeholder through its nv* property child; a ph without a type counts as body,
// and a shape with no ph yields empty.
std::string_view placeholder_type(const pugi::xml_node& shape) {
    for (auto nv = shape.first_child(); nv; nv = nv.next_sibling()) {
        if (!md::local_name(nv).starts_with("nv")) continue;
        auto ph = child(child(nv, "nvPr"), "ph");
        if (ph) return attr(ph, "type").empty() ? std::string_view("body") : attr(ph, "type");
    }
    return {};
}

void shape_tree(md::Output& out, const pugi::xml_node& tree, std::size_t depth, const ExtractLimits& limits) {
    for (auto s = tree.first_child(); s && !out.full(); s = s.next_sibling()) {
        if (is(s, "sp")) {
            auto body = child(s, "txBody");
            if (!body) continue;
            auto ph = placeholder_type(s);
            // Slide number, date, footer and slide image placeholders are skipped.
            if (ph == "sldNum" || ph == "dt" || ph == "ftr" || ph == "sldImg") continue;
            // Title placeholders become one level-1 heading with paragraphs joined by spaces;
            // other text keeps one line per paragraph.
            if (ph == "title" || ph == "ctrTitle")
                out.heading(1, md::collapse_spaces(joined(paragraphs(body), " ")));
            else
                out.block(joined(paragraphs(body), "\n"));
        } else if (is(s, "graphicFrame")) {
            auto data = child(child(s, "graphic"), "graphicData");
            auto tbl = child(data, "tbl");
            // A graphic frame without a table is flattened into a single text block.
            if (!tbl) {
                std::string text;
                md::append_all_text(data, text, " ");
                out.block(text);
                continue;
            }
            md::Table t;
            // Rows and cells are read in document order, and each cell's paragraphs are joined
            // with spaces.
            for (auto tr = tbl.first_child(); tr; tr = tr.next_sibling()) {
                if (!is(tr, "tr")) continue;
                auto& row = t.emplace_back();
                for (auto tc = tr.first_child(); tc; tc = tc.next_sibling())
                    if (is(tc, "tc")) row.push_back(joined(paragraphs(child(tc, "txBody")), " "));
            }
            md::table(out, t);
        } else if (is(s, "grpSp")) {
            // Groups recurse until max_nesting, after which their remaining text is flattened into
            // one block.
            if (depth < limits.max_nesting) {
                shape_tree(out, s, depth + 1, limits);
            } else {
                std::string text;
                md::append_all_text(s, text, " ");
                out.block(text);
            }
        } else if (is(s, "pic")) {
            // A picture contributes its alt text as a Markdown image with an empty target, once
            // for each child whose cNvPr carries a description.
            for (auto nv = s.first_child(); nv; nv = nv.next_sibling()) {
                auto descr = attr(child(nv, "cNvPr"), "descr");
                if (!descr.empty()) out.block(fmt::format("![{}]()", descr));
            }
        }
    }
}

}  // namespace

// Walks the slides in sldIdLst order and writes, for each one, a numbered comment marker, the
// slide's shapes and then any notes pages named in the slide's relationships.
Result<std::string> pptx(ZipArchive& zip, const ExtractLimits& limits) {
    const std::string pres = main_part(zip, "ppt/presentation.xml", limits);
    pugi::xml_document doc;
    std::string buf;
    if (auto r = read_part(zip, pres, doc, buf, limits); !r) return std::unexpected(std::move(r.error()));
    std::map<std::string, std::string, std::less<>> targets;
    for (auto& r : md::read_relationships(zip, pres, limits)) targets[r.id] = r.target;

    md::Output out(limits.max_output_bytes);
    std::size_t number = 0;
    auto list = child(doc.document_element(), "sldIdLst");
    for (auto id = list.first_child(); id && !out.full(); id = id.next_sibling()) {
        if (!is(id, "sldId")) continue;
        auto it = targets.find(rel_id(id));
        // Slides that cannot be found are skipped without using up a number, so slide numbers stay
        // consecutive.
        if (it == targets.end() || !zip.contains(it->second)) continue;
        pugi::xml_document slide;
        std::string slide_buf;
        if (auto r = read_part(zip, it->second, slide, slide_buf, limits); !r)
            return std::unexpected(std::move(r.error()));
        out.append(fmt::format("<!-- Slide number: {} -->\n", ++number));
        shape_tree(out, child(child(slide.document_element(), "cSld"), "spTree"), 0, limits);

        for (auto& rel : md::read_relationships(zip, it->second, limits)) {
            if (!rel.type.ends_with("/notesSlide") || !zip.contains(rel.target)) continue;
            pugi::xml_document notes;
            std::string notes_buf;
            if (auto r = read_part(zip, rel.target, notes, notes_buf, limits); !r)
                return std::unexpected(std::move(r.error()));
            // Notes render into their own Output, so only non-empty notes get a Notes heading.
            md::Output note_out(limits.max_output_bytes);
            shape_tree(note_out, child(child(notes.document_element(), "cSld"), "spTree"), 0, limits);
            auto text = note_out.finish();
            // A failure while finishing the notes is returned as the result of the whole
            // conversion.
            if (!text) return text;
            if (!text->empty()) {
                out.append("### Notes:\n");
                out.block(*text);
            }
        }
        out.append("\n");
    }
    return out.finish();
}

}  // namespace nimbrel::file_inspector::readers
