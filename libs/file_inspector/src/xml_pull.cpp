/*
 * Splits an XML text into start tags, end tags and character data in one forward pass, returning
 * views into the source rather than copies. Comments, processing instructions and declarations are
 * skipped, and CDATA comes back as text flagged to be copied verbatim. Tag names lose their
 * prefix. Attribute values and text are decoded only when attr or append_text is called, through
 * append_decoded. name_, tag_, text_, self_closing_ and cdata_ describe only the latest token, so
 * attr and append_text must be called before the following next.
 */
#include "xml_pull.hpp"

#include <charconv>
#include <cstdint>

#include "nimbrel/base/text.hpp"

namespace nimbrel::file_inspector::md {
namespace {

// Only the four whitespace characters XML allows; no locale is consulted.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Drops everything up to the first colon, so "x:worksheet" and "worksheet" match alike; namespace
// URIs are never compared.
std::string_view local(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

// Decodes each recognised reference in a single left-to-right pass, so decoded output is never
// rescanned: "&amp;lt;" yields "&lt;". An ampersand that does not start a recognised reference is
// kept literally, as in "&bogus" or "&big;".
void append_decoded(std::string& out, std::string_view raw) {
    std::size_t i = 0;
    while (i < raw.size()) {
        auto amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(i));
            return;
        }
        out.append(raw.substr(i, amp - i));
        auto semi = raw.find(';', amp + 1);
        // A reference counts only when a ';' follows within 12 bytes of the '&'. Otherwise ref
        // stays empty, matches no branch, and the '&' is kept. For "&amp;", semi - amp = 4 and ref
        // is "amp".
        std::string_view ref = semi == std::string_view::npos || semi - amp > 12 ? std::string_view()
                                                                                 : raw.substr(amp + 1, semi - amp - 1);
        bool done = true;
        if (ref == "amp")
            out += '&';
        else if (ref == "lt")
            out += '<';
        else if (ref == "gt")
            out += '>';
        else if (ref == "quot")
            out += '"';
        else if (ref == "apos")
            out += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            // "&#x41;" reads the hex digits "41" as 65 and appends "A"; "&#66;" reads decimal 66
            // and appends "B".
            bool hex = ref[1] == 'x' || ref[1] == 'X';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // The whole digit run must parse, and the value must be a nonzero Unicode scalar
            // value. Zero, values above 0x10FFFF, surrogates and digits that overflow 32 bits all
            // leave the reference as literal text.
            if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && cp != 0 &&
                cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF))
                append_utf8(out, static_cast<char32_t>(cp));
            else
                done = false;
        } else {
            done = false;
        }
        if (done) {
            i = semi + 1;
        } else {
            // On failure only the '&' is consumed, so the rest of the reference is copied as
            // ordinary text on the next turn.
            out += '&';
            i = amp + 1;
        }
    }
}

// Loops only to skip markup that yields no token. An unterminated comment, CDATA section,
// processing instruction, declaration or tag breaks out, moves pos_ to the end and returns Eof,
// and every later call then returns Eof at once.
XmlPull::Token XmlPull::next() {
    while (pos_ < xml_.size()) {
        if (xml_[pos_] != '<') {
            // Text runs are returned undecoded and include whitespace between tags; the last run
            // before the end of input needs no closing '<'.
            auto lt = xml_.find('<', pos_);
            if (lt == std::string_view::npos) lt = xml_.size();
            text_ = xml_.substr(pos_, lt - pos_);
            cdata_ = false;
            pos_ = lt;
            return Token::Text;
        }
        std::string_view rest = xml_.substr(pos_);
        if (rest.starts_with("<!--")) {
            // The search starts after "<!--", so the dashes of the opener cannot close it.
            auto end = xml_.find("-->", pos_ + 4);
            if (end == std::string_view::npos) break;
            pos_ = end + 3;
            continue;
        }
        // Tested before the general "<!" branch, which would otherwise swallow CDATA as a
        // declaration.
        if (rest.starts_with("<![CDATA[")) {
            auto end = xml_.find("]]>", pos_ + 9);
            if (end == std::string_view::npos) break;
            text_ = xml_.substr(pos_ + 9, end - pos_ - 9);
            cdata_ = true;
            pos_ = end + 3;
            return Token::Text;
        }
        if (rest.starts_with("<?")) {
            auto end = xml_.find("?>", pos_ + 2);
            if (end == std::string_view::npos) break;
            pos_ = end + 2;
            continue;
        }
        if (rest.starts_with("<!")) {
            // A declaration such as DOCTYPE, skipped with its internal subset unread.
            std::size_t i = pos_ + 2, depth = 0;
            // Square brackets are counted so that the '>' ending an entity declaration in the
            // internal subset does not end the DOCTYPE. Declared entities are never recorded, so a
            // later "&big;" stays literal.
            while (i < xml_.size() && (xml_[i] != '>' || depth > 0)) {
                if (xml_[i] == '[')
                    ++depth;
                else if (xml_[i] == ']' && depth > 0)
                    --depth;
                ++i;
            }
            if (i >= xml_.size()) break;
            pos_ = i + 1;
            continue;
        }
        // A tag: '>' inside a quoted attribute value does not end it.
        std::size_t i = pos_ + 1;
        char quote = 0;
        while (i < xml_.size()) {
            char c = xml_[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
            ++i;
        }
        if (i >= xml_.size()) break;
        std::string_view tag = xml_.substr(pos_ + 1, i - pos_ - 1);
        pos_ = i + 1;
        bool end = !tag.empty() && tag.front() == '/';
        if (end) tag.remove_prefix(1);
        // A trailing '/' marks self-closing only on start tags; it is stripped so it does not end
        // up in the attribute text.
        self_closing_ = !end && !tag.empty() && tag.back() == '/';
        if (self_closing_) tag.remove_suffix(1);
        std::size_t n = 0;
        while (n < tag.size() && !is_space(tag[n])) ++n;
        // The name ends at the first whitespace; the rest, leading space included, is kept
        // unparsed in tag_ for attr.
        name_ = local(tag.substr(0, n));
        tag_ = tag.substr(n);
        return end ? Token::End : Token::Start;
    }
    pos_ = xml_.size();
    return Token::Eof;
}

// Rescans tag_ on every call and returns the first attribute whose local name matches, so "r:id"
// answers a request for "id". The scan ends with an empty result at the first attribute lacking
// '=' or a quoted value, so attributes after it are not seen.
std::string XmlPull::attr(std::string_view wanted) const {
    std::size_t i = 0;
    const std::string_view t = tag_;
    while (i < t.size()) {
        while (i < t.size() && is_space(t[i])) ++i;
        std::size_t start = i;
        while (i < t.size() && t[i] != '=' && !is_space(t[i])) ++i;
        std::string_view name = t.substr(start, i - start);
        while (i < t.size() && is_space(t[i])) ++i;
        if (i >= t.size() || t[i] != '=') return {};
        ++i;
        while (i < t.size() && is_space(t[i])) ++i;
        if (i >= t.size() || (t[i] != '"' && t[i] != '\'')) return {};
        char quote = t[i++];
        auto close = t.find(quote, i);
        if (close == std::string_view::npos) return {};
        if (local(name) == wanted) {
            std::string v;
            append_decoded(v, t.substr(i, close - i));
            return v;
        }
        i = close + 1;
    }
    return {};
}

// Appends rather than replaces, so a caller can join the text tokens of several runs of one
// element.
void XmlPull::append_text(std::string& out) const {
    if (cdata_)
        out.append(text_);
    else
        append_decoded(out, text_);
}

}  // namespace nimbrel::file_inspector::md
