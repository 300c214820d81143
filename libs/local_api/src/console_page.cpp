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
    std::string open = "<", close = "</";
    open.append(tag).append(">");
    close.append(tag).append(">");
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
    std::string source = "'sha256-";
    source.append(crypto::base64_encode(crypto::ByteView(crypto::sha256(crypto::ByteView(normalised))))).append("'");
    return source;
}

std::string build_policy(std::string_view page) {
    auto sources = [&](std::string_view tag) {
        std::string list;
        for (auto block : inline_blocks(page, tag)) list.append(" ").append(hash_source(block));
        return list.empty() ? std::string(" 'none'") : list;
    };
    std::string policy = "default-src 'none'; script-src";
    policy.append(sources("script")).append("; style-src").append(sources("style"));
    policy.append("; img-src data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    return policy;
}

}  // namespace

std::string_view console_page_html() { return detail::console_page_bytes(); }

std::string console_page_csp(std::string_view page) { return build_policy(page); }

const std::string& console_page_csp() {
    static const std::string policy = build_policy(console_page_html());
    return policy;
}

}  // namespace nimbrel::local_api
