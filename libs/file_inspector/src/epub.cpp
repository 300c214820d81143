// EPUB books: the spine's XHTML documents rendered as Markdown.
#include <fmt/format.h>

#include <charconv>
#include <map>

#include "nimbrel/base/text.hpp"

#include "markdown.hpp"
#include "readers.hpp"

namespace nimbrel::file_inspector::readers {
namespace {

using md::attr;
using md::child;
using md::is;

// ASCII-only lowercasing: "DIV" becomes "div", while bytes outside 'A'..'Z', including every byte
// of a multibyte UTF-8 sequence, pass through unchanged.
std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

// These are the same five bytes that collapse_spaces treats as white space; append_text uses this
// to turn source white space and references such as "&#10;" into one plain space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Inline text keeps "\n" only from <br>; source white space is collapsed here.
std::string tidy(std::string_view s) {
    std::string r;
    // A run of spaces is remembered rather than written, and one space is emitted only before the
    // next visible character, so runs at the end of a line vanish.
    bool space = false;
    for (char c : s) {
        // A newline, which can only come from <br>, removes spaces already written before it and
        // cancels the pending run. No line therefore starts or ends with a space: "a  \n  b"
        // becomes "a\nb".
        if (c == '\n') {
            while (!r.empty() && r.back() == ' ') r.pop_back();
            r += '\n';
            space = false;
        } else if (c == ' ') {
            space = true;
        } else {
            // No space is written at the very start or directly after a newline.
            if (space && !r.empty() && r.back() != '\n') r += ' ';
            space = false;
            r += c;
        }
    }
    while (!r.empty() && (r.back() == '\n' || r.back() == ' ')) r.pop_back();
    // Leading newlines are skipped by offset, so "\n\nx" yields "x"; trailing ones were popped
    // above.
    std::size_t b = 0;
    while (b < r.size() && r[b] == '\n') ++b;
    return r.substr(b);
}

// Elements listed here start a new Markdown block. Any other element (span, em, a, unknown tags)
// is flattened into the surrounding inline text by Html::blocks.
bool is_block(std::string_view n) {
    static constexpr std::string_view kBlocks[] = {
        "p",          "div",  "section", "article", "header",  "footer",     "main", "nav",     "aside",
        "blockquote", "ul",   "ol",      "li",      "table",   "h1",         "h2",   "h3",      "h4",
        "h5",         "h6",   "pre",     "hr",      "figure",  "figcaption", "dl",   "dt",      "dd",
        "body",       "html", "address", "details", "summary", "center",     "form", "fieldset"};
    for (auto b : kBlocks)
        if (n == b) return true;
    return false;
}

// The content of these elements is skipped entirely, in both the block walk and the inline walk.
bool is_hidden(std::string_view n) {
    return n == "script" || n == "style" || n == "head" || n == "template" || n == "noscript";
}

// Turns a parsed XHTML tree into blocks, headings and tables on the shared Output. Every recursive
// step adds one to depth, and at limits_.max_nesting the subtree is flattened instead.
class Html {
public:
    Html(md::Output& out, const ExtractLimits& limits) : out_(out), limits_(limits) {}

    // Consecutive inline content of parent collects in pending and is flushed as one paragraph
    // when a block element starts or the children end. Each flushed paragraph gets prefix, so
    // every paragraph of a list item starts with "- " or "2. ".
    void blocks(const pugi::xml_node& parent, std::size_t depth, const std::string& prefix) {
        std::string pending;
        auto flush = [&] {
            std::string t = tidy(pending);
            if (!t.empty()) out_.block(prefix + t);
            pending.clear();
        };
        // Stops as soon as the output has overflowed; the overflow then makes finish() fail.
        for (auto n = parent.first_child(); n && !out_.full(); n = n.next_sibling()) {
            // Text is decoded into pending with white space mapped to spaces; tidy collapses the
            // runs at flush time.
            if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
                append_text(pending, n.value());
                continue;
            }
            if (n.type() != pugi::node_element) continue;
            std::string name = lower(md::local_name(n));
            if (is_hidden(name)) continue;
            if (!is_block(name)) {
                inline_text(n, depth + 1, pending);
                continue;
            }
            // Flushing first keeps the inline text that came before a block element as its own
            // paragraph, ahead of that block.
            flush();
            // At the nesting cap, the whole subtree is gathered by append_all_text, which walks
            // without recursion, and is emitted as one collapsed block. Deep markup therefore
            // costs no stack.
            if (depth >= limits_.max_nesting) {
                std::string text;
                md::append_all_text(n, text, " ");
                out_.block(md::collapse_spaces(decoded(text, false)));
                continue;
            }
            // Matches h1..h6, and the level comes from the digit: "h3" gives 3.
            if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
                std::string text;
                inline_text(n, depth + 1, text);
                out_.heading(name[1] - '0', md::collapse_spaces(text));
            } else if (name == "ul" || name == "ol") {
                // k counts only li children, so items are numbered "1. ", "2. ", … without gaps.
                // Text and other elements directly inside a list are dropped.
                std::size_t k = 0;
                for (auto li = n.first_child(); li; li = li.next_sibling())
                    if (is(li, "li")) blocks(li, depth + 1, name == "ul" ? "- " : fmt::format("{}. ", ++k));
            } else if (name == "blockquote") {
                // Quoted paragraphs get "> " in place of the outer prefix; the prefix is replaced,
                // not extended.
                blocks(n, depth + 1, "> ");
            } else if (name == "pre") {
                // Raw text with keep_space set, so the source's newlines and tabs survive inside
                // the fence. No tidying is done here.
                std::string text;
                md::append_all_text(n, text);
                out_.block("```\n" + decoded(text, true) + "\n```");
            } else if (name == "hr") {
                out_.block("---");
            } else if (name == "table") {
                // rows gathers the tr cells, and md::table renders them with the first row as the
                // header.
                md::Table t;
                rows(n, depth + 1, t);
                md::table(out_, t);
            } else {
                // Other containers (div, section, body, li outside a list, …) recurse with the
                // same prefix.
                blocks(n, depth + 1, prefix);
            }
        }
        // Emits the inline text that follows the last block child.
        flush();
    }

private:
    // XHTML is parsed with references left in place, so that XML's and HTML's
    // named references are decoded here in one pass ("&amp;nbsp;" stays "&nbsp;").
    static void append_text(std::string& s, std::string_view text, bool keep_space = false) {
        // Named references known beyond XML's five. "shy" maps to nothing, so soft hyphens
        // disappear. An unknown name such as "&foo;" is copied verbatim.
        static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
            {"amp", "&"},        {"lt", "<"},         {"gt", ">"},          {"quot", "\""},       {"apos", "'"},
            {"nbsp", " "},       {"mdash", "\u2014"}, {"ndash", "\u2013"},  {"hellip", "\u2026"}, {"lsquo", "\u2018"},
            {"rsquo", "\u2019"}, {"ldquo", "\u201C"}, {"rdquo", "\u201D"},  {"copy", "\u00A9"},   {"reg", "\u00AE"},
            {"trade", "\u2122"}, {"euro", "\u20AC"},  {"pound", "\u00A3"},  {"shy", ""},          {"laquo", "\u00AB"},
            {"raquo", "\u00BB"}, {"bull", "\u2022"},  {"middot", "\u00B7"}, {"times", "\u00D7"}};
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c == '&') {
                // A reference needs its ';' within 10 bytes of the '&'; for "&hellip;", semi - i
                // is 7. Otherwise the '&' is copied as plain text.
                auto semi = text.find(';', i + 1);
                if (semi != std::string_view::npos && semi - i <= 10) {
                    std::string_view name = text.substr(i + 1, semi - i - 1);
                    // Numeric form: "&#8212;" is decimal and "&#x2014;" is hex. The digits must be
                    // non-empty and fully consumed, so "&#x;" or "&#12a;" fall through to the
                    // named lookup and are then copied literally.
                    if (name.size() > 1 && name[0] == '#') {
                        bool hex = name[1] == 'x' || name[1] == 'X';
                        std::string_view digits = name.substr(hex ? 2 : 1);
                        std::uint32_t cp = 0;
                        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
                        if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty()) {
                            // Zero, surrogates and values above U+10FFFF become U+FFFD; values
                            // that overflow 32 bits make from_chars fail, so the reference is kept
                            // as text.
                            bool valid = cp != 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
                            std::string enc;
                            append_utf8(enc, valid ? static_cast<char32_t>(cp) : 0xFFFD);
                            // Unless keep_space is set, a reference to ASCII white space becomes
                            // one plain space ("&#9;" gives " "), so it collapses like source
                            // white space.
                            s += !keep_space && cp < 0x80 && is_space(static_cast<char>(cp)) ? std::string(" ") : enc;
                            i = semi;
                            continue;
                        }
                    }
                    bool done = false;
                    for (auto [n, v] : kNamed)
                        if (name == n) {
                            s += v;
                            done = true;
                            break;
                        }
                    if (done) {
                        i = semi;
                        continue;
                    }
                }
            }
            // Plain bytes: white space becomes ' ' unless keep_space is set, and multibyte UTF-8
            // passes through byte by byte.
            s += !keep_space && is_space(c) ? ' ' : c;
        }
    }

public:
    // Also used outside Html, for <pre> bodies and for the tag-stripped fallback in epub().
    static std::string decoded(std::string_view text, bool keep_space) {
        std::string s;
        append_text(s, text, keep_space);
        return s;
    }

private:
    // Appends the inline rendering of one node to s. Recursion stops at max_nesting, where the
    // subtree is flattened with spaces between its text pieces.
    void inline_text(const pugi::xml_node& n, std::size_t depth, std::string& s) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
            append_text(s, n.value());
            return;
        }
        if (n.type() != pugi::node_element) return;
        std::string name = lower(md::local_name(n));
        if (is_hidden(name)) return;
        if (name == "br") {
            s += '\n';
            return;
        }
        // An image contributes only its alt text, decoded like any other text.
        if (name == "img") {
            append_text(s, attr(n, "alt"));
            return;
        }
        if (depth >= limits_.max_nesting) {
            std::string text;
            md::append_all_text(n, text, " ");
            append_text(s, text);
            return;
        }
        // Children are rendered into inner first so that a link can wrap them.
        std::string inner;
        for (auto c = n.first_child(); c; c = c.next_sibling()) inline_text(c, depth + 1, inner);
        std::string_view href = attr(n, "href");
        // Only links that leave the book are worth keeping; they may carry tokens.
        if (name == "a" && (href.starts_with("http:") || href.starts_with("https:") || href.starts_with("mailto:"))) {
            s += '[';
            s += inner;
            s += "](";
            append_text(s, href);
            s += ')';
        } else {
            s += inner;
        }
    }

    // Adds one row per tr found directly under n or inside thead/tbody/tfoot, keeping only td/th
    // cells as collapsed inline text. Sections nested past max_nesting are not entered, so their
    // rows are dropped.
    void rows(const pugi::xml_node& n, std::size_t depth, md::Table& t) {
        for (auto c = n.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) continue;
            std::string name = lower(md::local_name(c));
            if (name == "tr") {
                auto& row = t.emplace_back();
                for (auto cell = c.first_child(); cell; cell = cell.next_sibling()) {
                    std::string cn = lower(md::local_name(cell));
                    if (cell.type() != pugi::node_element || (cn != "td" && cn != "th")) continue;
                    std::string text;
                    inline_text(cell, depth + 1, text);
                    row.push_back(md::collapse_spaces(text));
                }
            } else if ((name == "thead" || name == "tbody" || name == "tfoot") && depth < limits_.max_nesting) {
                rows(c, depth + 1, t);
            }
        }
    }

    // Held by reference: an Html object must not outlive the Output and limits it was built with.
    md::Output& out_;
    const ExtractLimits& limits_;
};

// Markup that is not well-formed XML: tags dropped, the text kept.
std::string strip_tags(std::string_view html) {
    // Each completed tag becomes a space, so words on either side don't merge. A '>' outside a tag
    // is kept, and an unclosed '<' drops the rest. References are left in place for Html::decoded.
    std::string r;
    bool in_tag = false;
    for (char c : html) {
        if (c == '<')
            in_tag = true;
        else if (c == '>' && in_tag) {
            in_tag = false;
            r += ' ';
        } else if (!in_tag)
            r += c;
    }
    return md::collapse_spaces(r);
}

}  // namespace

// Reads container.xml and takes the first rootfile, parses that package document, writes the
// title, then renders the spine's HTML documents in order. A read or parse failure of container or
// package, or a failed read of a spine document, fails the whole book. A spine document that is
// not well-formed XML falls back to tag stripping.
Result<std::string> epub(ZipArchive& zip, const ExtractLimits& limits) {
    auto container = zip.read_text("META-INF/container.xml");
    if (!container) return std::unexpected(std::move(container.error()));
    pugi::xml_document cdoc;
    if (auto r = md::parse_xml(cdoc, *container, "META-INF/container.xml", limits); !r)
        return std::unexpected(r.error());
    std::string opf_path;
    // Only the first rootfile is used. If rootfiles is missing, child returns a null node, the
    // loop never runs, and opf_path stays empty.
    for (auto rf = child(child(cdoc.document_element(), "rootfiles"), "rootfile"); rf; rf = rf.next_sibling())
        if (is(rf, "rootfile")) {
            // An empty base makes full-path relative to the archive root, with "." and ".."
            // segments normalised.
            opf_path = md::resolve_path("", attr(rf, "full-path"));
            break;
        }
    if (opf_path.empty()) return fail("EPUB container names no package document");
    auto opf = zip.read_text(opf_path);
    if (!opf) return std::unexpected(std::move(opf.error()));
    pugi::xml_document pkg;
    if (auto r = md::parse_xml(pkg, *opf, opf_path, limits); !r) return std::unexpected(r.error());
    auto root = pkg.document_element();

    md::Output out(limits.max_output_bytes);
    // The first title under metadata becomes a level-1 heading.
    if (auto title = child(child(root, "metadata"), "title")) out.heading(1, md::collapse_spaces(title.text().get()));

    // std::less<> lets find take the string_view from attr without building a string. For a
    // duplicate id, the later item overwrites the earlier one.
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> manifest;  // id -> (path, type)
    // An href is percent-decoded and then resolved against the package's directory. With
    // "OEBPS/content.opf" and href "text/ch%201.xhtml#s" the path is "OEBPS/text/ch 1.xhtml", the
    // fragment removed by resolve_path.
    for (auto item = child(root, "manifest").first_child(); item; item = item.next_sibling())
        if (is(item, "item"))
            manifest[std::string(attr(item, "id"))] = {md::resolve_path(opf_path, percent_decode(attr(item, "href"))),
                                                       std::string(attr(item, "media-type"))};

    Html html(out, limits);
    for (auto ref = child(root, "spine").first_child(); ref && !out.full(); ref = ref.next_sibling()) {
        if (!is(ref, "itemref")) continue;
        auto it = manifest.find(attr(ref, "idref"));
        // Spine entries with an unknown idref, a missing file, or a non-HTML media type are
        // skipped without error.
        if (it == manifest.end() || !zip.contains(it->second.first)) continue;
        auto& [path, type] = it->second;
        if (type != "application/xhtml+xml" && type != "text/html") continue;
        auto text = zip.read_text(path);
        if (!text) return std::unexpected(std::move(text.error()));
        // parse_xml parses in place and rewrites the buffer, so the untouched text is kept for the
        // fallback.
        std::string copy = *text;
        pugi::xml_document doc;
        // References are left undecoded so that HTML named references such as "&mdash;" reach
        // append_text instead of failing the XML parse.
        if (!md::parse_xml(doc, *text, path, limits, false)) {
            out.block(md::collapse_spaces(Html::decoded(strip_tags(copy), false)));
            continue;
        }
        // Renders body if it exists, else the whole root element; head is skipped by is_hidden
        // either way.
        pugi::xml_node body = child(doc.document_element(), "body");
        html.blocks(body ? body : doc.document_element(), 0, "");
    }
    // finish() fails if any output was dropped at the byte cap.
    return out.finish();
}

}  // namespace nimbrel::file_inspector::readers
