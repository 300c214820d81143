/*
 * Pulls the text of a .docx without a full XML parser. `extract_word_text` opens the ZIP package
 * within the limits and hands a reader of "word/document.xml" to `read_each_copy` together with
 * the output limit. `scan_word_runs` looks only for <w:t> elements, decodes the five predefined
 * entities in each run through `append_decoded`, and ends every run with a space. Unterminated
 * markup ends the scan and keeps what was found so far.
 */
#include "nimbrel/file_inspector/word_scanner.hpp"

#include "nimbrel/file_inspector/zip_reader.hpp"

namespace nimbrel::file_inspector {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The five predefined entities, one pass left to right: the "&" that "&amp;"
// yields never starts another reference.
void append_decoded(std::string& out, std::string_view run) {
    static constexpr std::pair<std::string_view, char> kRefs[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::size_t i = 0;
    while (i < run.size()) {
        std::size_t amp = run.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(run.substr(i));
            break;
        }
        out.append(run.substr(i, amp - i));
        i = amp + 1;
        bool matched = false;
        for (auto [ref, ch] : kRefs) {
            if (run.substr(amp).starts_with(ref)) {
                out += ch;
                i = amp + ref.size();
                matched = true;
                break;
            }
        }
        // An unknown reference such as "&#38;" keeps its '&' and is copied on unchanged, one
        // character at a time.
        if (!matched) out += '&';
    }
}

}  // namespace

std::string scan_word_runs(std::string_view xml) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = xml.find("<w:t", pos);
        if (open == std::string_view::npos) break;
        std::size_t after = open + 4;
        // "<w:t" counts only when followed by '>', '/', whitespace or the end of input, so <w:t
        // xml:space="preserve"> matches while longer names are passed over.
        if (after < xml.size() && xml[after] != '>' && xml[after] != '/' && !is_space(xml[after])) {
            pos = after;  // w:tab, w:tbl, w:tc, w:tr, w:txbxContent, ...
            continue;
        }
        std::size_t gt = xml.find('>', after);
        if (gt == std::string_view::npos) break;
        // A self-closing <w:t/> has no text and is skipped. `gt` is at least 4 here, so `gt - 1`
        // is in range.
        if (xml[gt - 1] == '/') {
            pos = gt + 1;
            continue;
        }
        std::size_t close = xml.find("</w:t>", gt + 1);
        if (close == std::string_view::npos) break;
        append_decoded(out, xml.substr(gt + 1, close - gt - 1));
        // The space keeps words of adjacent runs apart, so runs split inside a word come out with
        // a space in it.
        out += ' ';
        pos = close + 6;
    }
    return out;
}

Result<std::string> extract_word_text(ByteView bytes, const ExtractLimits& limits) {
    auto zip = ZipArchive::open(bytes, limits);
    if (!zip) return std::unexpected(std::move(zip.error()));
    return read_each_copy(*zip, limits.max_output_bytes, [](ZipArchive& z) -> Result<std::string> {
        auto xml = z.read_text("word/document.xml");
        if (!xml) return std::unexpected(std::move(xml.error()));
        return scan_word_runs(*xml);
    });
}

}  // namespace nimbrel::file_inspector
