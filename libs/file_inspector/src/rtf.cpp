// Rich Text Format: the visible text, with a bound on group nesting.
#include <fmt/format.h>

#include <unicode/ucnv.h>

#include <vector>

#include "markdown.hpp"
#include "nimbrel/base/text.hpp"
#include "readers.hpp"

namespace nimbrel::file_inspector::readers {
namespace {

// Windows-1252 for 0x80..0x9F; the rest of the upper half is Latin-1.
char32_t cp1252(unsigned char b) {
    static constexpr char16_t kHigh[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                           0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    // Bytes outside 0x80..0x9F come back unchanged as code points, so 0xE9 gives U+00E9; inside
    // the range, the byte minus 0x80 indexes the 32-entry table.
    return b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : b;
}

// An exact, case-sensitive match against the list; a match sets `skip` on the current group's
// state, which lasts until that group's closing brace restores the saved state.
bool skipped_destination(std::string_view w) {
    static constexpr std::string_view kSkip[] = {"fonttbl",   "colortbl",     "stylesheet",    "info",
                                                 "pict",      "objdata",      "themedata",     "colorschememapping",
                                                 "datastore", "latentstyles", "listtable",     "listoverridetable",
                                                 "rsidtbl",   "generator",    "xmlnstbl",      "fldinst",
                                                 "filetbl",   "revtbl",       "pgdsctbl",      "mmathPr",
                                                 "bkmkstart", "bkmkend",      "wgrffmtfilter", "fontemb",
                                                 "fontfile",  "nonshppict",   "blipuid",       "passwordhash"};
    for (auto s : kSkip)
        if (w == s) return true;
    return false;
}

struct State {
    bool skip = false;
    int uc = 1;
};

}  // namespace

// Scans the source one character at a time, tracking groups, control words and control symbols,
// and builds plain UTF-8 in `out` with blank lines between paragraphs. At the end, each paragraph
// of `out` becomes one Markdown block. Errors arise only from a missing header, the output limit
// or the nesting limit.
Result<std::string> rtf(std::string_view in, const ExtractLimits& limits) {
    if (!in.starts_with("{\\rtf")) return fail("not an RTF document (no {\\rtf header)");
    // Each entry is the state of an enclosing group, so the stack's size is the current nesting
    // depth checked against `max_nesting`.
    std::vector<State> stack;
    State st;
    std::string out;
    int pending_skip = 0;  // characters still to drop after a \uN
    char32_t high = 0;     // a UTF-16 high surrogate waiting for its pair

    // \'hh bytes wait here until other text follows, so that the document's
    // code page (double-byte ones included) can decode them together.
    std::string codepage, pending;
    // Decodes all buffered \'hh and high-bit bytes in one call, so that double-byte code pages see
    // both bytes of a character. If ICU fails, or no code page was found, each byte is decoded on
    // its own through `cp1252`.
    auto flush = [&] {
        if (pending.empty()) return;
        if (!codepage.empty()) {
            // Four output bytes per input byte plus 16 bytes of slack; a conversion that does not
            // fit fails and falls back to the per-byte path.
            std::string buf(pending.size() * 4 + 16, '\0');
            UErrorCode err = U_ZERO_ERROR;
            int32_t n = ucnv_convert("UTF-8", codepage.c_str(), buf.data(), static_cast<int32_t>(buf.size()),
                                     pending.data(), static_cast<int32_t>(pending.size()), &err);
            if (U_SUCCESS(err)) {
                out.append(buf.data(), static_cast<std::size_t>(n));
                pending.clear();
                return;
            }
        }
        for (unsigned char b : pending) append_utf8(out, cp1252(b));
        pending.clear();
    };
    auto emit_byte = [&](unsigned char b) {
        if (st.skip) return;
        if (pending_skip > 0) {
            --pending_skip;
            return;
        }
        // A byte arriving while a high surrogate waits for its pair closes that surrogate as
        // U+FFFD first.
        if (high) {
            append_utf8(out, 0xFFFD);
            high = 0;
        }
        if (codepage.empty())
            append_utf8(out, cp1252(b));
        else
            pending += static_cast<char>(b);
    };
    // Flushing first keeps earlier buffered bytes ahead of this character in the output.
    auto emit = [&](char32_t cp) {
        flush();
        if (st.skip) return;
        if (pending_skip > 0) {
            --pending_skip;
            return;
        }
        if (high) {
            append_utf8(out, 0xFFFD);
            high = 0;
        }
        append_utf8(out, cp);
    };
    auto emit_text = [&](std::string_view s) {
        flush();
        if (st.skip) return;
        high = 0;
        out.append(s);
    };

    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        // Checked before each source character, so `out` can pass the limit by one emission before
        // the scan fails.
        if (out.size() > limits.max_output_bytes)
            return fail(fmt::format("converted text exceeds the {}-byte limit", limits.max_output_bytes));
        char c = in[i];
        // Flushing at braces keeps the bytes of different groups from being decoded as one
        // sequence.
        if (c == '{' || c == '}') flush();
        if (c == '{') {
            // The outermost "{\rtf" group counts as one level.
            if (stack.size() >= limits.max_nesting)
                return fail(fmt::format("RTF groups nest deeper than {} levels", limits.max_nesting));
            stack.push_back(st);
            ++i;
            continue;
        }
        if (c == '}') {
            // A '}' with no open group left to close stops the scan, and any input after it is
            // ignored.
            if (stack.empty()) break;  // the document's own closing brace
            st = stack.back();
            stack.pop_back();
            pending_skip = 0;
            ++i;
            continue;
        }
        // Raw line breaks in RTF source carry no text; only a backslash followed by a line break
        // (the control symbol below) produces a newline.
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        // Bytes at or above 0x80 go through the code-page path; ASCII is emitted as is.
        if (c != '\\') {
            if (static_cast<unsigned char>(c) >= 0x80)
                emit_byte(static_cast<unsigned char>(c));
            else
                emit(static_cast<char32_t>(c));
            ++i;
            continue;
        }
        // A backslash as the last byte ends the scan.
        if (++i >= n) break;
        char d = in[i];
        // A non-letter after the backslash is a control symbol, and it is always exactly one
        // character long.
        if (!((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z'))) {
            ++i;
            switch (d) {
                case '\\':
                case '{':
                case '}':
                    emit(static_cast<char32_t>(d));
                    break;
                case '~':
                    emit(0xA0);
                    break;
                case '_':
                    emit('-');
                    break;
                case '\n':
                case '\r':
                    emit_text("\n");
                    break;
                case '*':
                    // \* hides the rest of its group even when the destination word that follows
                    // is unknown.
                    st.skip = true;
                    break;  // an ignorable destination
                case '\'': {
                    auto hex = [](char h) -> int {
                        if (h >= '0' && h <= '9') return h - '0';
                        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                        return -1;
                    };
                    // Both digits must be valid hex: \'e9 gives 14*16+9 = 233. When they are not,
                    // only the backslash and quote are consumed, and the following characters are
                    // read as text.
                    if (i + 1 < n && hex(in[i]) >= 0 && hex(in[i + 1]) >= 0) {
                        emit_byte(static_cast<unsigned char>(hex(in[i]) * 16 + hex(in[i + 1])));
                        i += 2;
                    }
                    break;
                }
                default:
                    break;
            }
            continue;
        }
        std::size_t start = i;
        while (i < n && i - start < 32 && ((in[i] >= 'a' && in[i] <= 'z') || (in[i] >= 'A' && in[i] <= 'Z'))) ++i;
        std::string_view word = in.substr(start, i - start);
        bool has_param = false, negative = false;
        long long param = 0;
        if (i < n && in[i] == '-') {
            negative = true;
            ++i;
        }
        std::size_t digits = 0;
        // At most 10 digits, so the value always fits in long long. A '-' with no digits leaves
        // `has_param` false.
        while (i < n && in[i] >= '0' && in[i] <= '9' && digits < 10) {
            param = param * 10 + (in[i] - '0');
            ++i;
            ++digits;
            has_param = true;
        }
        if (negative) param = -param;
        // A single space delimits the control word and is not text; any further spaces are.
        if (i < n && in[i] == ' ') ++i;

        if (skipped_destination(word)) {
            st.skip = true;
        } else if (word == "par" || word == "sect" || word == "page") {
            emit_text("\n\n");
        } else if (word == "line" || word == "row") {
            emit_text("\n");
        } else if (word == "tab") {
            emit_text("\t");
        } else if (word == "cell") {
            emit_text(" | ");
        } else if (word == "ansicpg" && has_param) {
            flush();
            codepage.clear();
            if (param > 0 && param != 1252 && param < 100000) {
                for (auto prefix : {"windows-", "cp", "ibm-"}) {
                    std::string name = prefix + std::to_string(param);
                    UErrorCode err = U_ZERO_ERROR;
                    UConverter* conv = ucnv_open(name.c_str(), &err);
                    if (U_SUCCESS(err) && conv) {
                        ucnv_close(conv);
                        codepage = name;
                        break;
                    }
                    if (conv) ucnv_close(conv);
                }
            }
        } else if (word == "uc" && has_param) {
            st.uc = static_cast<int>(std::clamp<long long>(param, 0, 16));
        } else if (word == "u" && has_param) {
            flush();
            char32_t u = static_cast<char32_t>(param < 0 ? param + 65536 : param) & 0xFFFF;
            if (!st.skip) {
                if (u >= 0xD800 && u <= 0xDBFF) {
                    if (high) append_utf8(out, 0xFFFD);
                    high = u;
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    // A pair combines as, for example, 0xD83D then 0xDE00 → 0x10000 + (0x3D << 10)
                    // + 0x200 = U+1F600. A low surrogate without a high one gives U+FFFD.
                    append_utf8(out, high ? 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00) : 0xFFFD);
                    high = 0;
                } else {
                    if (high) append_utf8(out, 0xFFFD);
                    high = 0;
                    append_utf8(out, u);
                }
            }
            pending_skip = st.uc;
        } else if (word == "bin" && has_param) {
            // Raw binary data (inside a picture, usually): skipped without looking at it.
            i += static_cast<std::size_t>(std::clamp<long long>(param, 0, static_cast<long long>(n - i)));
        } else if (word == "emdash") {
            emit(0x2014);
        } else if (word == "endash") {
            emit(0x2013);
        } else if (word == "bullet") {
            emit(0x2022);
        } else if (word == "lquote") {
            emit(0x2018);
        } else if (word == "rquote") {
            emit(0x2019);
        } else if (word == "ldblquote") {
            emit(0x201C);
        } else if (word == "rdblquote") {
            emit(0x201D);
        }
    }

    // The final flush sends out bytes still buffered at the end of input. Paragraphs are then the
    // pieces between "\n\n"; with three newlines, the third starts the next paragraph.
    flush();
    md::Output md_out(limits.max_output_bytes);
    std::string_view rest = out;
    while (!rest.empty()) {
        auto cut = rest.find("\n\n");
        std::string_view para = rest.substr(0, cut);
        std::string line(para);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        md_out.block(line);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 2);
    }
    return md_out.finish();
}

}  // namespace nimbrel::file_inspector::readers
