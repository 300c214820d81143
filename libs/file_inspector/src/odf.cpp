// OpenDocument text, spreadsheets and presentations (content.xml).
#include <fmt/format.h>

#include <algorithm>

#include "markdown.hpp"
#include "readers.hpp"

namespace nimbrel::file_inspector::readers {
namespace {

using md::attr;
using md::child;
using md::is;

// Upper bound on the spaces one s element can expand to, so a huge count attribute cannot inflate
// a paragraph.
constexpr std::size_t kMaxSpaces = 1024;
// Column cap per table row; column repetition is clipped so col never passes it.
constexpr std::size_t kMaxColumns = 16384;

// Parses a repeat count from a decimal attribute: empty, zero or any non-digit gives 1, and each
// step clamps at 2^31 so long digit strings cannot overflow. For example "3" gives 3, "" gives 1
// and "12a" gives 1.
std::size_t repeat_of(const pugi::xml_node& n, std::string_view name) {
    std::string_view v = attr(n, name);
    std::size_t r = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 1;
        r = std::min<std::size_t>(r * 10 + static_cast<std::size_t>(c - '0'), std::size_t{1} << 31);
    }
    return r == 0 ? 1 : r;
}

// True for empty text and for text made only of spaces, tabs, CR and LF.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Turns ODF body elements into Markdown on a shared md::Output, recursing with a depth that is
// checked against limits_.max_nesting; it holds references, so the output and the limits must
// outlive it.
class Walker {
public:
    Walker(md::Output& out, const ExtractLimits& limits) : out_(out), limits_(limits) {}

    std::string inline_text(const pugi::xml_node& n, std::size_t depth) {
        std::string s;
        append_inline(n, depth, s);
        return s;
    }

    // Stops as soon as the output reports full, so the remaining siblings are never visited.
    void blocks(const pugi::xml_node& parent, std::size_t depth, const std::string& prefix) {
        for (auto n = parent.first_child(); n && !out_.full(); n = n.next_sibling()) block(n, depth, prefix);
    }

    void block(const pugi::xml_node& n, std::size_t depth, const std::string& prefix) {
        // Text and other non-element nodes between blocks produce nothing.
        if (n.type() != pugi::node_element) return;
        auto name = md::local_name(n);
        // Past the nesting limit the whole subtree is flattened into one space-joined block
        // instead of being recursed into.
        if (depth >= limits_.max_nesting) {
            std::string text;
            md::append_all_text(n, text, " ");
            out_.block(md::collapse_spaces(text));
            return;
        }
        if (name == "h") {
            // A missing outline-level yields 1 through repeat_of, and levels above 6 are clamped,
            // so 9 gives a level-6 heading.
            int level = static_cast<int>(std::min<std::size_t>(repeat_of(n, "outline-level"), 6));
            out_.heading(level, md::collapse_spaces(inline_text(n, depth + 1)));
        } else if (name == "p") {
            std::string text = inline_text(n, depth + 1);
            // Blank paragraphs are dropped; the list prefix goes only in front of the paragraph's
            // own text.
            if (!blank(text)) out_.block(prefix + text);
        } else if (name == "list") {
            // Each item's blocks get a bullet prefix: "- " at top level, and each nested list adds
            // two spaces in front, so the second level reads "  - " and the third "    - ".
            for (auto item = n.first_child(); item; item = item.next_sibling())
                if (is(item, "list-item") || is(item, "list-header"))
                    blocks(item, depth + 1, prefix.empty() ? "- " : "  " + prefix);
        } else if (name == "table") {
            // Tables in text documents are not treated as spreadsheets, so their cells show the
            // displayed text, not the stored value.
            table(n, depth + 1, false);
        } else if (name == "sequence-decls" || name == "variable-decls" || name == "user-field-decls" ||
                   name == "tracked-changes" || name == "forms" || name == "page-thumbnail" ||
                   name == "note-citation") {
            // Declarations, tracked changes, forms, thumbnails and note citations produce no
            // output and are skipped with their whole subtree.
            return;
        } else {
            blocks(n, depth + 1, prefix);  // sections, frames, text boxes, shapes, index bodies
        }
    }

    // A table as a sparse grid; spreadsheet cells take their full numeric value.
    void table(const pugi::xml_node& t, std::size_t depth, bool spreadsheet) {
        // Cells are gathered with 0-based row and column positions, and only non-blank ones are
        // stored.
        std::vector<md::Cell> cells;
        std::size_t row = 0, bytes = 0;
        bool over = false;
        // Recursive lambda: header-row, row-group and rows containers are walked in place up to
        // the nesting limit, and deeper ones are skipped together with their rows.
        auto add_rows = [&](const pugi::xml_node& group, auto&& self, std::size_t d) -> void {
            for (auto r = group.first_child(); r && !over; r = r.next_sibling()) {
                if (is(r, "table-header-rows") || is(r, "table-rows") || is(r, "table-row-group")) {
                    if (d < limits_.max_nesting) self(r, self, d + 1);
                    continue;
                }
                if (!is(r, "table-row")) continue;
                std::vector<md::Cell> one;
                std::size_t col = 0;
                for (auto c = r.first_child(); c && col < kMaxColumns; c = c.next_sibling()) {
                    if (!is(c, "table-cell") && !is(c, "covered-table-cell")) continue;
                    // A cell repeated across columns is copied into each column, clipped at
                    // kMaxColumns; a cell repeated 3 times at col 2 fills cols 2, 3 and 4 and
                    // moves col to 5.
                    std::size_t rep = std::min(repeat_of(c, "number-columns-repeated"), kMaxColumns - col);
                    std::string text = cell_text(c, d + 1, spreadsheet);
                    if (!blank(text))
                        for (std::size_t k = 0; k < rep; ++k) one.push_back({0, col + k, text});
                    col += rep;
                }
                // number-rows-repeated copies the whole row, so a row of 2 filled cells repeated 3
                // times adds 6 cells on 3 consecutive rows.
                std::size_t rep = repeat_of(r, "number-rows-repeated");
                if (one.empty()) {
                    row += rep;  // blank rows, often repeated a million times, cost nothing
                    continue;
                }
                for (std::size_t k = 0; k < rep && !over; ++k, ++row) {
                    for (auto& c : one) {
                        bytes += sizeof(md::Cell) + c.text.size();  // what the cell costs in memory
                        cells.push_back({row, c.col, c.text});
                    }
                    // over is checked after each copied row, so the total can pass the limit by at
                    // most one row before the walk stops.
                    over = bytes > limits_.max_output_bytes;
                }
            }
        };
        add_rows(t, add_rows, depth);
        // A table over the byte budget is dropped entirely, and only the overflow is reported.
        if (over) {
            out_.overflow();
            return;
        }
        md::sparse_table(out_, std::move(cells));
    }

private:
    // Joins a cell's non-blank element children with single spaces; paragraphs and headings keep
    // their inline spacing, while other children are flattened.
    std::string cell_text(const pugi::xml_node& c, std::size_t depth, bool spreadsheet) {
        // In spreadsheets, a float cell with a value attribute shows that value through
        // md::full_number instead of its formatted display text.
        if (spreadsheet && attr(c, "value-type") == "float" && !attr(c, "value").empty())
            return md::full_number(attr(c, "value"));
        std::string s;
        for (auto p = c.first_child(); p; p = p.next_sibling()) {
            if (p.type() != pugi::node_element) continue;
            std::string part;
            if (is(p, "p") || is(p, "h"))
                part = inline_text(p, depth + 1);
            else
                md::append_all_text(p, part, " ");
            if (blank(part)) continue;
            if (!s.empty()) s += ' ';
            s += part;
        }
        return s;
    }

    // Appends inline content depth-first: text and CDATA verbatim, s elements as c spaces (1 when
    // the attribute is absent, at most kMaxSpaces), tabs and line breaks as characters, and other
    // elements by recursion.
    void append_inline(const pugi::xml_node& n, std::size_t depth, std::string& s) {
        for (auto c = n.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
                s += c.value();
                continue;
            }
            if (c.type() != pugi::node_element) continue;
            // Elements met at the nesting limit are flattened with md::append_all_text rather than
            // recursed into.
            auto name = md::local_name(c);
            if (name == "s")
                s.append(std::min(repeat_of(c, "c"), kMaxSpaces), ' ');
            else if (name == "tab")
                s += '\t';
            else if (name == "line-break")
                s += '\n';
            else if (name == "note-citation" || name == "soft-page-break" || name == "bookmark-ref")
                continue;
            else if (depth < limits_.max_nesting)
                append_inline(c, depth + 1, s);
            else
                md::append_all_text(c, s);
        }
    }

    md::Output& out_;
    const ExtractLimits& limits_;
};

}  // namespace

// Reads content.xml of an OpenDocument package into Markdown, dispatching on each child of the
// body element: spreadsheet, presentation or text.
Result<std::string> odf(ZipArchive& zip, DocumentFormat, const ExtractLimits& limits) {
    // An encryption-data entry in the manifest means the content is encrypted, so extraction fails
    // early; a manifest that cannot be read is ignored.
    if (zip.contains("META-INF/manifest.xml")) {
        auto manifest = zip.read_text("META-INF/manifest.xml");
        if (manifest && manifest->find("encryption-data") != std::string::npos)
            return fail("the document is password-protected");
    }
    auto xml = zip.read_text("content.xml");
    if (!xml) return std::unexpected(std::move(xml.error()));
    pugi::xml_document doc;
    if (auto r = md::parse_xml(doc, *xml, "content.xml", limits); !r) return std::unexpected(std::move(r.error()));
    // Only the body element is walked; the other children of the root element are not read.
    auto body = child(doc.document_element(), "body");

    md::Output out(limits.max_output_bytes);
    Walker w(out, limits);
    for (auto kind = body.first_child(); kind; kind = kind.next_sibling()) {
        if (is(kind, "spreadsheet")) {
            // Each sheet gets a level-2 heading with its table name, followed by its cells as a
            // sparse table that uses full numeric values.
            for (auto t = kind.first_child(); t && !out.full(); t = t.next_sibling()) {
                if (!is(t, "table")) continue;
                out.heading(2, attr(t, "name"));
                w.table(t, 1, true);
            }
        } else if (is(kind, "presentation")) {
            // Slides are numbered from 1 by counting page elements, regardless of any page name.
            std::size_t number = 0;
            for (auto page = kind.first_child(); page && !out.full(); page = page.next_sibling()) {
                if (!is(page, "page")) continue;
                out.append(fmt::format("<!-- Slide number: {} -->\n", ++number));
                for (auto n = page.first_child(); n && !out.full(); n = n.next_sibling()) {
                    // A frame with class title becomes a level-1 heading built from all of its
                    // text, collapsed to single spaces.
                    if (is(n, "frame") && attr(n, "class") == "title") {
                        out.heading(1, md::collapse_spaces([&] {
                                        std::string s;
                                        md::append_all_text(n, s, " ");
                                        return s;
                                    }()));
                    } else if (is(n, "notes")) {
                        std::string s;
                        md::append_all_text(n, s, " ");
                        // The Notes heading is written only when the notes hold some non-blank
                        // text; the notes are then rendered block by block.
                        if (!blank(s)) {
                            out.append("### Notes:\n");
                            w.blocks(n, 1, "");
                        }
                    } else {
                        w.block(n, 1, "");
                    }
                }
                // A blank line separates each slide from the next.
                out.append("\n");
            }
        } else if (is(kind, "text")) {
            w.blocks(kind, 1, "");
        }
    }
    return out.finish();
}

}  // namespace nimbrel::file_inspector::readers
