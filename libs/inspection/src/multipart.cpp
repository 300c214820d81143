/*
 * Parses media types and multipart/form-data bodies, and turns text bytes in a named charset into
 * UTF-8. multipart_boundary runs parse_media_type, which builds on the token and parameter helpers
 * in the anonymous namespace, and checks the type before it takes the boundary parameter.
 * MultipartReader then walks the body one part per next() call, keeping its position, part count
 * and a sticky error between calls. Each Content-Disposition goes through the same parameter
 * parser, and a filename* value goes through decode_ext_value. decode_text picks a decoder first
 * from a byte order mark, then from the label in kLabels, and otherwise falls back to lossy UTF-8.
 */
#include "nimbrel/inspection/multipart.hpp"

#include <iconv.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>

#include "nimbrel/base/text.hpp"
#include "nimbrel/file_inspector/extract.hpp"

namespace nimbrel::inspection {

namespace {

// True for the HTTP token characters: ASCII letters, digits and the listed punctuation. Anything
// else, including space, '/', ';', '=' and '"', ends a token.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// Advances i past spaces and tabs only. i may already be at or past the end, in which case nothing
// happens.
void skip_ows(std::string_view s, std::size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Returns the longest run of token characters from i and leaves i just after it. The result is
// empty when s[i] is not a token character, and callers treat that as a missing name or type.
std::string_view read_token(std::string_view s, std::size_t& i) {
    std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    return s.substr(start, i - start);
}

// Parameters after the leading value: *( OWS ";" OWS name "=" value ).
// Empty items (";;", a trailing ";") are tolerated, as senders produce them.
Result<std::vector<std::pair<std::string, std::string>>> parse_params(std::string_view s, std::size_t i) {
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        skip_ows(s, i);
        if (i >= s.size()) return out;
        // Anything other than ';' after a value fails with the offset of that character, so a
        // second word as in "a=b c" is rejected.
        if (s[i] != ';') return fail(fmt::format("unexpected character at position {}", i));
        ++i;
        skip_ows(s, i);
        // A trailing ";" with nothing after it still ends the list successfully.
        if (i >= s.size()) return out;
        if (s[i] == ';') continue;
        auto name = read_token(s, i);
        // A parameter with no name, as in "text/plain; =x", fails here.
        if (name.empty()) return fail(fmt::format("invalid parameter name at position {}", i));
        skip_ows(s, i);
        // A bare name such as "charset" with no '=' fails, so "text/plain; charset" is rejected as
        // a whole media type.
        if (i >= s.size() || s[i] != '=') return fail(fmt::format("missing '=' after parameter '{}'", name));
        ++i;
        skip_ows(s, i);
        std::string value;
        // A quoted value ends at the first unescaped quote, and a backslash takes the next
        // character literally, so "a b\"c" yields a b"c. Reaching the end before the closing quote
        // fails.
        if (i < s.size() && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                char c = s[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < s.size()) c = s[i++];
                value.push_back(c);
            }
            if (!closed) return fail("unterminated quoted parameter value");
        } else {
            // An unquoted value runs to the next ';' or blank and may be empty, as in "boundary=",
            // which multipart_boundary then rejects.
            std::size_t start = i;
            while (i < s.size() && s[i] != ';' && s[i] != ' ' && s[i] != '\t') ++i;
            value = std::string(s.substr(start, i - start));
        }
        // Only the name is lower-cased. The value keeps its case, and duplicate names are all kept
        // in their order.
        out.emplace_back(ascii_lower(name), std::move(value));
    }
}

// Returns the value of one hexadecimal digit in either case, or -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An extended parameter value, charset'language'percent-encoded bytes, as
// UTF-8. Whatever shape it has, it still names a file: an unknown charset or
// a value without the quotes is decoded as UTF-8 rather than dropped, and a
// "%" not followed by two hex digits stays as it is.
std::string decode_ext_value(std::string_view v) {
    // Without two single quotes the whole value counts as percent-encoded with an empty charset,
    // so "plain.docx" decodes to itself as UTF-8.
    std::string_view charset, encoded = v;
    if (auto q1 = v.find('\''); q1 != std::string_view::npos) {
        if (auto q2 = v.find('\'', q1 + 1); q2 != std::string_view::npos) {
            charset = v.substr(0, q1);
            encoded = v.substr(q2 + 1);
        }
    }
    std::string bytes;
    bytes.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // Both digits must lie inside the value, so "%4" at the end and "%ZZ" are copied byte by
        // byte. For "%41", hi is 4 and lo is 1, giving byte 65.
        const int hi = encoded[i] == '%' && i + 2 < encoded.size() ? hex_digit(encoded[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit(encoded[i + 2]) : -1;
        if (lo >= 0) {
            bytes.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            bytes.push_back(encoded[i]);
        }
    }
    // Only ISO-8859-1 is decoded as such, each byte becoming the code point of the same number, so
    // 0xE9 becomes the two UTF-8 bytes of U+00E9. Every other charset, known or not, goes through
    // lossy UTF-8.
    if (iequals_ascii(charset, "iso-8859-1")) {
        std::string out;
        for (unsigned char c : bytes) append_utf8(out, c);
        return out;
    }
    return decode_utf8_lossy(bytes);
}

}  // namespace

// Finds the first parameter whose name matches case-insensitively, so with duplicate names the
// earliest wins. A parameter with an empty value returns an empty view, not nullopt.
std::optional<std::string_view> MediaType::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (iequals_ascii(k, name)) return std::string_view(v);
    return std::nullopt;
}

// Leading blanks are skipped, but no blank is allowed around '/'. Type and subtype are
// lower-cased, so "Multipart/Form-Data" becomes multipart and form-data.
Result<MediaType> parse_media_type(std::string_view text) {
    std::size_t i = 0;
    skip_ows(text, i);
    MediaType mt;
    auto type = read_token(text, i);
    if (type.empty()) return fail("invalid media type: missing type");
    if (i >= text.size() || text[i] != '/') return fail("invalid media type: missing '/'");
    ++i;
    auto sub = read_token(text, i);
    if (sub.empty()) return fail("invalid media type: missing subtype");
    mt.type = ascii_lower(type);
    mt.subtype = ascii_lower(sub);
    auto params = parse_params(text, i);
    // Parameter errors are passed on wrapped with the "invalid media type" context.
    if (!params) return fail(params.error().context("invalid media type"));
    mt.params = std::move(*params);
    return mt;
}

// Fails unless the type is exactly multipart/form-data after lower-casing and a non-empty boundary
// parameter is present. The boundary itself keeps its case.
Result<std::string> multipart_boundary(std::string_view content_type) {
    auto mt = parse_media_type(content_type);
    if (!mt) return fail(mt.error());
    if (mt->type != "multipart" || mt->subtype != "form-data") return fail("content type is not multipart/form-data");
    auto b = mt->param("boundary");
    if (!b || b->empty()) return fail("multipart boundary not found in Content-Type");
    return std::string(*b);
}

// The delimiter is stored with "--" in front of the boundary, which is how it appears in the body,
// so the body can be searched for it directly.
MultipartReader::MultipartReader(std::string_view body, const std::string& boundary, MultipartLimits limits)
    : body_(body), delimiter_("--" + boundary), limits_(limits) {}

// Returns one part per call, or an empty optional once the closing delimiter has been read, or an
// error. Any error is kept in error_, so every later call returns the same failure. A part whose
// data has no closing delimiter is still returned with body_error set, and the call after it
// fails.
Result<std::optional<MultipartPart>> MultipartReader::next() {
    if (error_) return fail(*error_);
    if (finished_) return std::optional<MultipartPart>();
    // Records the message in error_ so that the failure is sticky.
    auto failed = [&](std::string msg) -> Result<std::optional<MultipartPart>> {
        error_ = Error(std::move(msg));
        return fail(*error_);
    };
    // After a delimiter: "--" ends the body; otherwise padding and a line break.
    auto after_delimiter = [&](std::size_t at) -> std::optional<std::string> {
        if (body_.substr(at).starts_with("--")) {
            finished_ = true;
            return std::nullopt;
        }
        while (at < body_.size() && (body_[at] == ' ' || body_[at] == '\t')) ++at;
        if (body_.substr(at).starts_with("\r\n")) {
            pos_ = at + 2;
            return std::nullopt;
        }
        if (body_.substr(at).starts_with("\n")) {
            pos_ = at + 1;
            return std::nullopt;
        }
        // At the end of the body the message reports an incomplete stream; any other character
        // after the delimiter makes the line invalid.
        return std::string(at >= body_.size() ? "incomplete stream" : "invalid boundary line");
    };

    // The first delimiter may open the body, or it may follow a preamble, and then it must be
    // preceded by CRLF. Everything before it is skipped. A body of just "--B--" finishes with no
    // parts.
    if (!started_) {
        started_ = true;
        std::size_t at;
        if (body_.starts_with(delimiter_)) {
            at = 0;
        } else {
            at = body_.find("\r\n" + delimiter_);
            if (at == std::string_view::npos) return failed("multipart boundary not found in body");
            at += 2;
        }
        if (auto e = after_delimiter(at + delimiter_.size())) return failed(*e);
        if (finished_) return std::optional<MultipartPart>();
    }

    // The part is counted before its headers are read, so a part that fails to parse still counts
    // toward max_parts.
    if (++parts_ > limits_.max_parts) return failed("too many parts");

    // Part header block.
    MultipartPart part;
    std::string_view rest = body_.substr(pos_);
    std::size_t header_end;
    std::string_view header_block;
    // A blank line right after the delimiter means the part has no headers, and its data starts
    // after that CRLF.
    if (rest.starts_with("\r\n")) {
        header_end = 2;
    } else {
        auto e = rest.find("\r\n\r\n");
        // The blank line that ends the headers must begin within max_part_header_bytes. When it is
        // missing or too far, the error is "too large" if more than the limit remains, and
        // "incomplete" if the body ran out first.
        if (e == std::string_view::npos || e > limits_.max_part_header_bytes) {
            if (rest.size() > limits_.max_part_header_bytes &&
                (e == std::string_view::npos || e > limits_.max_part_header_bytes))
                return failed("part headers too large");
            return failed("incomplete part headers");
        }
        header_block = rest.substr(0, e);
        header_end = e + 4;
    }
    // Lines are split on CRLF and header names compared case-insensitively. Headers other than
    // Content-Disposition and Content-Type are ignored, but every line still needs a colon.
    while (!header_block.empty()) {
        auto nl = header_block.find("\r\n");
        std::string_view line = header_block.substr(0, nl);
        header_block = nl == std::string_view::npos ? std::string_view() : header_block.substr(nl + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return failed("invalid part header");
        std::string_view name = line.substr(0, colon);
        std::size_t vi = colon + 1;
        skip_ows(line, vi);
        std::string_view value = line.substr(vi);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (iequals_ascii(name, "content-disposition")) {
            std::size_t i = 0;
            skip_ows(value, i);
            // The disposition type, such as form-data, is skipped without being checked; only its
            // parameters are used.
            read_token(value, i);
            auto params = parse_params(value, i);
            if (!params) return failed("invalid Content-Disposition: " + params.error().message());
            std::optional<std::string> extended;
            for (auto& [k, v] : *params) {
                // When a name repeats, the last occurrence wins, because each assignment
                // overwrites the one before.
                if (k == "name") part.name = v;
                if (k == "filename") part.filename = v;
                if (k == "filename*") extended = decode_ext_value(v);
            }
            // The extended form names the same file for readers that know it, so it wins.
            if (extended) part.filename = std::move(extended);
        } else if (iequals_ascii(name, "content-type")) {
            // Kept as raw text; the caller parses the charset out of it.
            part.content_type = std::string(value);
        }
    }

    // header_end includes the blank line, so body_start is the first data byte.
    std::size_t body_start = pos_ + header_end;
    // Part data ends at CRLF plus the delimiter, and that CRLF belongs to the delimiter, so
    // "hello\r\n--B" yields hello.
    auto end = body_.find("\r\n" + delimiter_, body_start);
    if (end == std::string_view::npos) {
        // The truncated part is still returned so the caller can report it, and error_ makes the
        // next call fail.
        part.body_error = "incomplete field data";
        error_ = Error("incomplete stream");
        return std::optional<MultipartPart>(std::move(part));
    }
    part.body = body_.substr(body_start, end - body_start);
    // A bad line after this delimiter is stored for the next call, but the part just read is still
    // returned. A "--" here sets finished_ instead.
    if (auto e = after_delimiter(end + 2 + delimiter_.size())) error_ = Error(*e);
    return std::optional<MultipartPart>(std::move(part));
}

// Returns the text after the last dot with its case kept, so "report.PDF" gives PDF and
// "trailing." gives an empty string. A name with no dot is returned whole.
std::string_view upload_extension(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    return dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
}

namespace {

// Appends the UTF-8 bytes of U+FFFD, the replacement character.
void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Reads two-byte units in the given order and turns each into UTF-8. A high surrogate followed by
// a low one forms a single code point: units D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. A lone low surrogate, or a high one without its pair, becomes one replacement
// character, and the unit after an unpaired high surrogate is read again on its own.
std::string decode_utf16(std::string_view b, bool little) {
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    auto unit = [&](std::size_t at) -> char16_t {
        auto lo = static_cast<unsigned char>(b[at]), hi = static_cast<unsigned char>(b[at + 1]);
        // In little-endian order the second byte is the high half of the unit; otherwise the first
        // byte is.
        return little ? static_cast<char16_t>(lo | (hi << 8)) : static_cast<char16_t>(hi | (lo << 8));
    };
    while (i + 1 < b.size()) {
        char16_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < b.size()) {
                char16_t u2 = unit(i);
                if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                    i += 2;
                    append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (u2 - 0xDC00));
                    continue;
                }
            }
            append_replacement(out);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_replacement(out);
        } else {
            append_utf8(out, u);
        }
    }
    if (i < b.size()) append_replacement(out);  // a lone trailing byte
    return out;
}

// Bytes 0x80 to 0x9F are looked up in high by their offset from 0x80. Every other byte is the code
// point of the same number, so 0xE9 becomes U+00E9.
std::string decode_windows_1252(std::string_view b) {
    static constexpr std::array<char16_t, 32> high = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(b.size());
    for (unsigned char c : b) {
        if (c >= 0x80 && c <= 0x9F)
            append_utf8(out, high[c - 0x80]);
        else
            append_utf8(out, c);
    }
    return out;
}

// ASCII bytes stay as they are, and bytes from 0x80 up map to 0xF780 plus their offset, so 0x80
// gives U+F780 and 0xFF gives U+F7FF.
std::string decode_x_user_defined(std::string_view b) {
    std::string out;
    for (unsigned char c : b) append_utf8(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
    return out;
}

// Legacy encodings through iconv; each undecodable byte becomes U+FFFD.
std::string decode_iconv(std::string_view b, const char* charset) {
    iconv_t cd = iconv_open("UTF-8", charset);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is how iconv_open reports failure
    if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8_lossy(b);
    std::string out;
    // Output is produced in 4096-byte chunks. The filled part of each chunk is appended after
    // every iconv call, whatever that call returned.
    std::string buf(4096, '\0');
    char* in = const_cast<char*>(b.data());
    std::size_t in_left = b.size();
    while (in_left > 0) {
        char* o = buf.data();
        std::size_t o_left = buf.size();
        std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf.data(), buf.size() - o_left);
        if (r == static_cast<std::size_t>(-1)) {
            // E2BIG only means the chunk filled up; the loop converts the rest into a fresh chunk.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL (truncated at the end): replace one byte, go on.
            append_replacement(out);
            ++in;
            --in_left;
            // Resets the conversion state before going on after the skipped byte.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

// Selects the decoder for a label. Iconv entries also carry the name passed to iconv_open.
enum class Enc { Utf8, Utf16Le, Utf16Be, Windows1252, XUserDefined, Replacement, Iconv };

// One row of kLabels: a lower-case label, its decoder and, for Enc::Iconv rows only, the iconv
// charset name. Every other row holds nullptr there.
struct Label {
    std::string_view label;
    Enc enc;
    const char* iconv_name;
};

// The labels of the WHATWG Encoding Standard, each mapped to its decoder.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Enc::Utf8, nullptr},
    {"unicode11utf8", Enc::Utf8, nullptr},
    {"unicode20utf8", Enc::Utf8, nullptr},
    {"utf-8", Enc::Utf8, nullptr},
    {"utf8", Enc::Utf8, nullptr},
    {"x-unicode20utf8", Enc::Utf8, nullptr},
    {"unicodefffe", Enc::Utf16Be, nullptr},
    {"utf-16be", Enc::Utf16Be, nullptr},
    {"csunicode", Enc::Utf16Le, nullptr},
    {"iso-10646-ucs-2", Enc::Utf16Le, nullptr},
    {"ucs-2", Enc::Utf16Le, nullptr},
    {"unicode", Enc::Utf16Le, nullptr},
    {"unicodefeff", Enc::Utf16Le, nullptr},
    {"utf-16", Enc::Utf16Le, nullptr},
    {"utf-16le", Enc::Utf16Le, nullptr},
    {"ansi_x3.4-1968", Enc::Windows1252, nullptr},
    {"ascii", Enc::Windows1252, nullptr},
    {"cp1252", Enc::Windows1252, nullptr},
    {"cp819", Enc::Windows1252, nullptr},
    {"csisolatin1", Enc::Windows1252, nullptr},
    {"ibm819", Enc::Windows1252, nullptr},
    {"iso-8859-1", Enc::Windows1252, nullptr},
    {"iso-ir-100", Enc::Windows1252, nullptr},
    {"iso8859-1", Enc::Windows1252, nullptr},
    {"iso88591", Enc::Windows1252, nullptr},
    {"iso_8859-1", Enc::Windows1252, nullptr},
    {"iso_8859-1:1987", Enc::Windows1252, nullptr},
    {"l1", Enc::Windows1252, nullptr},
    {"latin1", Enc::Windows1252, nullptr},
    {"us-ascii", Enc::Windows1252, nullptr},
    {"windows-1252", Enc::Windows1252, nullptr},
    {"x-cp1252", Enc::Windows1252, nullptr},
    {"x-user-defined", Enc::XUserDefined, nullptr},
    {"csiso2022kr", Enc::Replacement, nullptr},
    {"hz-gb-2312", Enc::Replacement, nullptr},
    {"iso-2022-cn", Enc::Replacement, nullptr},
    {"iso-2022-cn-ext", Enc::Replacement, nullptr},
    {"iso-2022-kr", Enc::Replacement, nullptr},
    {"replacement", Enc::Replacement, nullptr},
    {"866", Enc::Iconv, "CP866"},
    {"cp866", Enc::Iconv, "CP866"},
    {"csibm866", Enc::Iconv, "CP866"},
    {"ibm866", Enc::Iconv, "CP866"},
    {"csisolatin2", Enc::Iconv, "ISO-8859-2"},
    {"iso-8859-2", Enc::Iconv, "ISO-8859-2"},
    {"iso-ir-101", Enc::Iconv, "ISO-8859-2"},
    {"iso8859-2", Enc::Iconv, "ISO-8859-2"},
    {"iso88592", Enc::Iconv, "ISO-8859-2"},
    {"iso_8859-2", Enc::Iconv, "ISO-8859-2"},
    {"iso_8859-2:1987", Enc::Iconv, "ISO-8859-2"},
    {"l2", Enc::Iconv, "ISO-8859-2"},
    {"latin2", Enc::Iconv, "ISO-8859-2"},
    {"csisolatin3", Enc::Iconv, "ISO-8859-3"},
    {"iso-8859-3", Enc::Iconv, "ISO-8859-3"},
    {"l3", Enc::Iconv, "ISO-8859-3"},
    {"latin3", Enc::Iconv, "ISO-8859-3"},
    {"csisolatin4", Enc::Iconv, "ISO-8859-4"},
    {"iso-8859-4", Enc::Iconv, "ISO-8859-4"},
    {"l4", Enc::Iconv, "ISO-8859-4"},
    {"latin4", Enc::Iconv, "ISO-8859-4"},
    {"csisolatincyrillic", Enc::Iconv, "ISO-8859-5"},
    {"cyrillic", Enc::Iconv, "ISO-8859-5"},
    {"iso-8859-5", Enc::Iconv, "ISO-8859-5"},
    {"iso8859-5", Enc::Iconv, "ISO-8859-5"},
    {"iso88595", Enc::Iconv, "ISO-8859-5"},
    {"iso_8859-5", Enc::Iconv, "ISO-8859-5"},
    {"arabic", Enc::Iconv, "ISO-8859-6"},
    {"iso-8859-6", Enc::Iconv, "ISO-8859-6"},
    {"iso8859-6", Enc::Iconv, "ISO-8859-6"},
    {"greek", Enc::Iconv, "ISO-8859-7"},
    {"iso-8859-7", Enc::Iconv, "ISO-8859-7"},
    {"iso8859-7", Enc::Iconv, "ISO-8859-7"},
    {"hebrew", Enc::Iconv, "ISO-8859-8"},
    {"iso-8859-8", Enc::Iconv, "ISO-8859-8"},
    {"iso8859-8", Enc::Iconv, "ISO-8859-8"},
    {"iso-8859-8-i", Enc::Iconv, "ISO-8859-8"},
    {"logical", Enc::Iconv, "ISO-8859-8"},
    {"iso-8859-10", Enc::Iconv, "ISO-8859-10"},
    {"latin6", Enc::Iconv, "ISO-8859-10"},
    {"iso-8859-13", Enc::Iconv, "ISO-8859-13"},
    {"iso-8859-14", Enc::Iconv, "ISO-8859-14"},
    {"csisolatin9", Enc::Iconv, "ISO-8859-15"},
    {"iso-8859-15", Enc::Iconv, "ISO-8859-15"},
    {"iso8859-15", Enc::Iconv, "ISO-8859-15"},
    {"iso885915", Enc::Iconv, "ISO-8859-15"},
    {"iso_8859-15", Enc::Iconv, "ISO-8859-15"},
    {"l9", Enc::Iconv, "ISO-8859-15"},
    {"latin9", Enc::Iconv, "ISO-8859-15"},
    {"iso-8859-16", Enc::Iconv, "ISO-8859-16"},
    {"cskoi8r", Enc::Iconv, "KOI8-R"},
    {"koi", Enc::Iconv, "KOI8-R"},
    {"koi8", Enc::Iconv, "KOI8-R"},
    {"koi8-r", Enc::Iconv, "KOI8-R"},
    {"koi8_r", Enc::Iconv, "KOI8-R"},
    {"koi8-ru", Enc::Iconv, "KOI8-U"},
    {"koi8-u", Enc::Iconv, "KOI8-U"},
    {"csmacintosh", Enc::Iconv, "MACINTOSH"},
    {"mac", Enc::Iconv, "MACINTOSH"},
    {"macintosh", Enc::Iconv, "MACINTOSH"},
    {"x-mac-roman", Enc::Iconv, "MACINTOSH"},
    {"x-mac-cyrillic", Enc::Iconv, "MAC-CYRILLIC"},
    {"dos-874", Enc::Iconv, "CP874"},
    {"iso-8859-11", Enc::Iconv, "CP874"},
    {"tis-620", Enc::Iconv, "CP874"},
    {"windows-874", Enc::Iconv, "CP874"},
    {"cp1250", Enc::Iconv, "CP1250"},
    {"windows-1250", Enc::Iconv, "CP1250"},
    {"x-cp1250", Enc::Iconv, "CP1250"},
    {"cp1251", Enc::Iconv, "CP1251"},
    {"windows-1251", Enc::Iconv, "CP1251"},
    {"x-cp1251", Enc::Iconv, "CP1251"},
    {"cp1253", Enc::Iconv, "CP1253"},
    {"windows-1253", Enc::Iconv, "CP1253"},
    {"x-cp1253", Enc::Iconv, "CP1253"},
    {"cp1254", Enc::Iconv, "CP1254"},
    {"windows-1254", Enc::Iconv, "CP1254"},
    {"x-cp1254", Enc::Iconv, "CP1254"},
    {"iso-8859-9", Enc::Iconv, "CP1254"},
    {"latin5", Enc::Iconv, "CP1254"},
    {"l5", Enc::Iconv, "CP1254"},
    {"cp1255", Enc::Iconv, "CP1255"},
    {"windows-1255", Enc::Iconv, "CP1255"},
    {"x-cp1255", Enc::Iconv, "CP1255"},
    {"cp1256", Enc::Iconv, "CP1256"},
    {"windows-1256", Enc::Iconv, "CP1256"},
    {"x-cp1256", Enc::Iconv, "CP1256"},
    {"cp1257", Enc::Iconv, "CP1257"},
    {"windows-1257", Enc::Iconv, "CP1257"},
    {"x-cp1257", Enc::Iconv, "CP1257"},
    {"cp1258", Enc::Iconv, "CP1258"},
    {"windows-1258", Enc::Iconv, "CP1258"},
    {"x-cp1258", Enc::Iconv, "CP1258"},
    {"chinese", Enc::Iconv, "GB18030"},
    {"csgb2312", Enc::Iconv, "GB18030"},
    {"csiso58gb231280", Enc::Iconv, "GB18030"},
    {"gb2312", Enc::Iconv, "GB18030"},
    {"gb_2312", Enc::Iconv, "GB18030"},
    {"gb_2312-80", Enc::Iconv, "GB18030"},
    {"gbk", Enc::Iconv, "GB18030"},
    {"iso-ir-58", Enc::Iconv, "GB18030"},
    {"x-gbk", Enc::Iconv, "GB18030"},
    {"gb18030", Enc::Iconv, "GB18030"},
    {"big5", Enc::Iconv, "BIG5-HKSCS"},
    {"big5-hkscs", Enc::Iconv, "BIG5-HKSCS"},
    {"cn-big5", Enc::Iconv, "BIG5-HKSCS"},
    {"csbig5", Enc::Iconv, "BIG5-HKSCS"},
    {"x-x-big5", Enc::Iconv, "BIG5-HKSCS"},
    {"cseucpkdfmtjapanese", Enc::Iconv, "EUC-JP"},
    {"euc-jp", Enc::Iconv, "EUC-JP"},
    {"x-euc-jp", Enc::Iconv, "EUC-JP"},
    {"csiso2022jp", Enc::Iconv, "ISO-2022-JP"},
    {"iso-2022-jp", Enc::Iconv, "ISO-2022-JP"},
    {"csshiftjis", Enc::Iconv, "CP932"},
    {"ms932", Enc::Iconv, "CP932"},
    {"ms_kanji", Enc::Iconv, "CP932"},
    {"shift-jis", Enc::Iconv, "CP932"},
    {"shift_jis", Enc::Iconv, "CP932"},
    {"sjis", Enc::Iconv, "CP932"},
    {"windows-31j", Enc::Iconv, "CP932"},
    {"x-sjis", Enc::Iconv, "CP932"},
    {"cseuckr", Enc::Iconv, "CP949"},
    {"csksc56011987", Enc::Iconv, "CP949"},
    {"euc-kr", Enc::Iconv, "CP949"},
    {"iso-ir-149", Enc::Iconv, "CP949"},
    {"korean", Enc::Iconv, "CP949"},
    {"ks_c_5601-1987", Enc::Iconv, "CP949"},
    {"ks_c_5601-1989", Enc::Iconv, "CP949"},
    {"ksc5601", Enc::Iconv, "CP949"},
    {"ksc_5601", Enc::Iconv, "CP949"},
    {"windows-949", Enc::Iconv, "CP949"},
};

}  // namespace

// A byte order mark wins over any label and is removed, so a UTF-8 mark with the label
// windows-1252 still decodes as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view label) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
    // Labels are matched after trimming ASCII white space, case-insensitively.
    while (!label.empty() && (label.front() == ' ' || label.front() == '\t' || label.front() == '\n' ||
                              label.front() == '\r' || label.front() == '\f'))
        label.remove_prefix(1);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\t' || label.back() == '\n' ||
                              label.back() == '\r' || label.back() == '\f'))
        label.remove_suffix(1);
    // Matching is exact after lower-casing, by a linear scan of kLabels, so " Latin1 " selects
    // windows-1252.
    const std::string l = ascii_lower(label);
    for (const auto& e : kLabels) {
        if (e.label != l) continue;
        switch (e.enc) {
            case Enc::Utf8:
                return decode_utf8_lossy(bytes);
            case Enc::Utf16Le:
                return decode_utf16(bytes, true);
            case Enc::Utf16Be:
                return decode_utf16(bytes, false);
            case Enc::Windows1252:
                return decode_windows_1252(bytes);
            case Enc::XUserDefined:
                return decode_x_user_defined(bytes);
            case Enc::Replacement:
                // A Replacement label turns any non-empty input, whatever its length, into one
                // replacement character, and empty input into an empty string.
                return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
            case Enc::Iconv:
                return decode_iconv(bytes, e.iconv_name);
        }
    }
    // An unknown label, or an empty one with no byte order mark, falls back to lossy UTF-8.
    return decode_utf8_lossy(bytes);
}

}  // namespace nimbrel::inspection
