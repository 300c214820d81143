/*
 * Shared Markdown building blocks for the readers. Output gathers text up to a byte cap and
 * latches an overflow flag instead of truncating, so finish() can fail. table and sparse_table
 * write pipe tables into an Output. The remaining functions are string helpers (number printing,
 * space collapsing, archive path resolution) and pugixml helpers that match names without
 * namespace prefixes, cap markup before parsing, walk text without recursion and read OPC
 * relationships.
 */
#include "markdown.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "nimbrel/base/text.hpp"

namespace nimbrel::file_inspector::md {

// All or nothing: a piece that doesn't fit sets the flag and is dropped, and every later append is
// ignored. With cap 10 and 8 bytes held, appending "abc" overflows and the text stays at 8 bytes.
// text_ never exceeds cap_, so the subtraction can't wrap.
void Output::append(std::string_view s) {
    if (overflow_) return;
    if (s.size() > cap_ - text_.size()) {
        overflow_ = true;
        return;
    }
    text_.append(s);
}

void Output::block(std::string_view s) {
    // Text that trims to nothing adds neither content nor the blank-line separator.
    if (trim_unicode(s).empty()) return;
    append(s);
    append("\n\n");
}

void Output::heading(int level, std::string_view s) {
    if (trim_unicode(s).empty()) return;
    // The level is clamped, so 0 gives "#" and 9 gives "######".
    append(std::string(static_cast<std::size_t>(std::clamp(level, 1, 6)), '#'));
    append(" ");
    append(s);
    append("\n\n");
}

Result<std::string> Output::finish() {
    // On overflow the whole result becomes an error. Otherwise trailing newlines are replaced by
    // exactly one, and empty output stays empty.
    if (overflow_) return fail(fmt::format("converted text exceeds the {}-byte limit", cap_));
    while (text_.ends_with('\n')) text_.pop_back();
    if (!text_.empty()) text_ += '\n';
    return std::move(text_);
}

namespace {

// Cell text must stay on one line of the table; nothing is escaped.
std::string one_line(std::string_view s) {
    // CR and LF become spaces, then ASCII spaces are trimmed; text of only spaces gives an empty
    // string.
    std::string r;
    r.reserve(s.size());
    for (char c : s) r += (c == '\n' || c == '\r') ? ' ' : c;
    auto b = r.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    auto e = r.find_last_not_of(' ');
    return r.substr(b, e - b + 1);
}

}  // namespace

// The column count is that of the widest row, and shorter rows are padded with empty cells.
// {{"a","b"},{"c"}} gives "| a | b |", "| --- | --- |", "| c |  |", then a blank line. Rows after
// the header stop once the output is full.
void table(Output& out, const Table& rows) {
    std::size_t cols = 0;
    for (auto& r : rows) cols = std::max(cols, r.size());
    if (rows.empty() || cols == 0) return;
    auto line = [&](const std::vector<std::string>& r) {
        out.append("|");
        for (std::size_t c = 0; c < cols; ++c) {
            out.append(" ");
            if (c < r.size()) out.append(one_line(r[c]));
            out.append(" |");
        }
        out.append("\n");
    };
    line(rows.front());
    out.append("|");
    for (std::size_t c = 0; c < cols; ++c) out.append(" --- |");
    out.append("\n");
    for (std::size_t i = 1; i < rows.size() && !out.full(); ++i) line(rows[i]);
    out.append("\n");
}

void sparse_table(Output& out, std::vector<Cell> cells) {
    // Cells holding only white space are dropped first, so rows and columns that hold nothing
    // never appear.
    std::erase_if(cells, [](const Cell& c) { return c.text.find_first_not_of(" \t\r\n") == std::string::npos; });
    if (cells.empty()) return;
    auto before = [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; };
    // The sort is stable, so cells given twice are joined in input order; it is skipped when the
    // input is already in row/column order.
    if (!std::is_sorted(cells.begin(), cells.end(), before)) std::stable_sort(cells.begin(), cells.end(), before);
    // used holds the sorted distinct column numbers, and a cell's slot is its index there: columns
    // {2,7,40} become slots 0, 1 and 2.
    std::vector<std::size_t> used;
    used.reserve(cells.size());
    for (auto& c : cells) used.push_back(c.col);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());

    bool header = true;
    std::size_t i = 0;
    while (i < cells.size() && !out.full()) {
        const std::size_t row = cells[i].row;
        out.append("|");
        std::size_t slot = 0;
        // Slots before a cell's slot are filled with empty "  |" cells. With used {2,7}, a lone
        // cell at column 7 gives "|  | x |".
        while (i < cells.size() && cells[i].row == row) {
            auto idx =
                static_cast<std::size_t>(std::lower_bound(used.begin(), used.end(), cells[i].col) - used.begin());
            for (; slot < idx && !out.full(); ++slot) out.append("  |");
            out.append(" ");
            out.append(one_line(cells[i].text));
            // Further cells at the same row and column are joined into the same slot with a space.
            for (++i; i < cells.size() && cells[i].row == row && cells[i].col == cells[i - 1].col; ++i) {
                out.append(" ");
                out.append(one_line(cells[i].text));
            }
            out.append(" |");
            ++slot;
        }
        // Pads the row out to every used column.
        for (; slot < used.size() && !out.full(); ++slot) out.append("  |");
        out.append("\n");
        // The separator follows the first non-empty row, which thereby serves as the header.
        if (header) {
            out.append("|");
            for (std::size_t c = 0; c < used.size() && !out.full(); ++c) out.append(" --- |");
            out.append("\n");
            header = false;
        }
    }
    out.append("\n");
}

// Spaces are trimmed, and text without 'e'/'E' is returned as written. Exponent forms that parse
// completely as double are reprinted in fixed notation: "1.5E3" gives "1500" and "1e-3" gives
// "0.001". Anything else is returned trimmed but unchanged. 400 bytes fit the longest fixed-form
// double.
std::string full_number(std::string_view v) {
    std::string_view s = v;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.find_first_of("eE") == std::string_view::npos) return std::string(s);
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size()) return std::string(s);
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (r.ec != std::errc()) return std::string(s);
    return std::string(buf, r.ptr);
}

// A space is written only before a later character and only if r is non-empty, so both ends are
// trimmed: "  a \t b\n" gives "a b".
std::string collapse_spaces(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            space = true;
            continue;
        }
        if (space && !r.empty()) r += ' ';
        space = false;
        r += c;
    }
    return r;
}

// Everything up to the first colon is dropped ("dc:title" gives "title"); the namespace URI is
// never checked.
std::string_view local_name(const pugi::xml_node& n) {
    std::string_view name = n.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is(const pugi::xml_node& n, std::string_view local) {
    return n.type() == pugi::node_element && local_name(n) == local;
}

// Returns the first element child with that local name, or a null node.
pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
    for (auto c = n.first_child(); c; c = c.next_sibling())
        if (is(c, local)) return c;
    return {};
}

// Attribute prefixes are ignored the same way, and the first match wins. A missing attribute gives
// an empty view.
std::string_view attr(const pugi::xml_node& n, std::string_view local) {
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name = a.name();
        auto colon = name.find(':');
        if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) return a.value();
    }
    return {};
}

Result<pugi::xml_document*> parse_xml(pugi::xml_document& doc, std::string& buffer, std::string_view what,
                                      const ExtractLimits& limits, bool decode_references) {
    // Every '<' byte is counted before parsing, including those in comments and CDATA. Past
    // max_xml_markup the part is refused, which bounds the node count.
    std::size_t markup = 0;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a byte search over the buffer, no C string is made
    for (const char* p = buffer.data();
         (p = static_cast<const char*>(std::memchr(p, '<', buffer.data() + buffer.size() - p))); ++p)
        if (++markup > limits.max_xml_markup)
            return fail(
                fmt::format("XML part '{}' has more than {} tags", escape_control_chars(what), limits.max_xml_markup));
    // parse_ws_pcdata keeps runs that are only spaces (xml:space="preserve" text).
    unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata;
    // Without parse_escapes, "&amp;" and other references stay as literal text.
    if (!decode_references) flags &= ~pugi::parse_escapes;
    // The document's strings point into buffer, which parsing rewrites, so buffer must stay alive
    // and unchanged while doc is used.
    auto r = doc.load_buffer_inplace(buffer.data(), buffer.size(), flags, pugi::encoding_utf8);
    if (!r)
        return fail(fmt::format("malformed XML in '{}': {} at offset {}", escape_control_chars(what), r.description(),
                                r.offset));
    return &doc;
}

void append_all_text(const pugi::xml_node& root, std::string& out, std::string_view separator) {
    // Walks by parent and sibling links, so untrusted depth costs no stack.
    pugi::xml_node n = root.first_child();
    // Iterative preorder walk. The separator goes before a piece whenever out is non-empty,
    // including text that was there before the call.
    while (n && n != root) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
            if (!out.empty() && !separator.empty()) out.append(separator);
            out.append(n.value());
        }
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && n != root && !n.next_sibling()) n = n.parent();
        if (n && n != root) n = n.next_sibling();
    }
}

// "word/document.xml" gives "word/_rels/document.xml.rels", and a top-level "x.xml" gives
// "_rels/x.xml.rels".
std::string rels_path_for(std::string_view part) {
    auto slash = part.rfind('/');
    std::string dir = slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
    std::string file(slash == std::string_view::npos ? part : part.substr(slash + 1));
    return dir + "_rels/" + file + ".rels";
}

// Example: base "word/document.xml" with target "../media/a.png#f" joins to
// "word/../media/a.png#f", which normalises to "media/a.png#f"; the fragment is then cut, giving
// "media/a.png". Empty and "." segments are dropped.
std::string resolve_path(std::string_view base_part, std::string_view target) {
    // Only a lookup key inside the archive: ".." never climbs above its root.
    std::string joined;
    if (target.starts_with('/')) {
        joined = std::string(target.substr(1));
    } else {
        auto slash = base_part.rfind('/');
        joined = (slash == std::string_view::npos ? std::string() : std::string(base_part.substr(0, slash + 1))) +
                 std::string(target);
    }
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    while (true) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (seg == "..") {
            // A ".." at the root is ignored, so "../../x" gives "x".
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string r;
    for (auto p : parts) {
        if (!r.empty()) r += '/';
        r.append(p);
    }
    auto hash = r.find('#');
    if (hash != std::string::npos) r.resize(hash);
    return r;
}

// A missing, unreadable or malformed rels part gives an empty list rather than an error. Targets
// are percent-decoded and resolved against the part's own directory.
std::vector<Relationship> read_relationships(ZipArchive& zip, std::string_view part, const ExtractLimits& limits) {
    std::vector<Relationship> rels;
    std::string path = rels_path_for(part);
    if (!zip.contains(path)) return rels;
    auto xml = zip.read_text(path);
    if (!xml) return rels;
    pugi::xml_document doc;
    if (!parse_xml(doc, *xml, path, limits)) return rels;
    for (auto r = doc.document_element().first_child(); r; r = r.next_sibling()) {
        if (!is(r, "Relationship")) continue;
        // External targets are links out of the archive: never followed.
        if (attr(r, "TargetMode") == "External") continue;
        rels.push_back({std::string(attr(r, "Id")), std::string(attr(r, "Type")),
                        resolve_path(part, percent_decode(attr(r, "Target")))});
    }
    return rels;
}

}  // namespace nimbrel::file_inspector::md
