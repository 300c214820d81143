// The console page: one self-contained document (inline style and script,
// nothing fetched from elsewhere) that talks only to the /ui/ routes of its
// own origin. Its text is console/console.html, compiled in byte for byte.
#include <vector>

#include "nimbrel/crypto/digest.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/local_api/routes.hpp"

namespace nimbrel::local_api {

namespace detail {
std::string_view console_page_bytes();
}

namespace {

// The text of every `<tag>…</tag>` element written with a bare opening tag.
std::vector<std::string_view> inline_blocks(std::string_view page, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    std::vector<std::string_view> blocks;
    for (std::size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
        const std::size_t start = at + open.size();
        const std::size_t end = page.find(close, start);
        if (end == std::string_view::npos) break;
        blocks.push_back(page.substr(start, end - start));
        at = end + close.size();
    }
    return blocks;
}

// A CSP source for inline text, hashed as the browser hashes it: after the
// HTML parser has turned every CR LF and lone CR into LF.
std::string hash_source(std::string_view text) {
    std::string normalised;
    normalised.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            normalised += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            normalised += text[i];
        }
    }
    return "'sha256-" + crypto::base64_encode(crypto::ByteView(crypto::sha256(crypto::ByteView(normalised)))) + "'";
}

std::string build_policy(std::string_view page) {
    std::string scripts, styles;
    for (auto block : inline_blocks(page, "script")) scripts += " " + hash_source(block);
    for (auto block : inline_blocks(page, "style")) styles += " " + hash_source(block);
    return "default-src 'none'; script-src" + (scripts.empty() ? std::string(" 'none'") : scripts) +
           "; style-src" + (styles.empty() ? std::string(" 'none'") : styles) +
           "; img-src data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace

std::string_view console_page_html() { return detail::console_page_bytes(); }

std::string console_page_csp(std::string_view page) { return build_policy(page); }

const std::string& console_page_csp() {
    static const std::string policy = build_policy(console_page_html());
    return policy;
}

}  // namespace nimbrel::local_api
