// Test support that checks whether a compiled Pattern finds the same spans as PCRE2 running a
// translation of the same Perl-style source. translate_for_pcre spells out class escapes and word
// boundaries with the shared Unicode tables, and ReferenceMatcher lists the PCRE2 matches the way
// a global search would. Generator builds random texts from caller fragments, the pattern's
// literal words, Sampler outputs, character runs, awkward code points and white space.
// check_equivalence runs both matchers on each text and keeps the first few disagreements. A
// seeded mt19937_64 drives every choice, so one seed always gives the same texts.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "nimbrel/pattern/testing/equivalence.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>

#include "nimbrel/base/text.hpp"
#include "nimbrel/pattern/unicode_classes.hpp"

namespace nimbrel::pattern::testing {
namespace {

// Maps an escape letter to its class and whether it means the complement; any other letter returns
// false and leaves both outputs untouched.
bool class_escape(char c, UnicodeClass& cls, bool& negated) {
    switch (c) {
        case 'w':
            cls = UnicodeClass::Word;
            negated = false;
            return true;
        case 'W':
            cls = UnicodeClass::Word;
            negated = true;
            return true;
        case 's':
            cls = UnicodeClass::WhiteSpace;
            negated = false;
            return true;
        case 'S':
            cls = UnicodeClass::WhiteSpace;
            negated = true;
            return true;
        case 'd':
            cls = UnicodeClass::Digit;
            negated = false;
            return true;
        case 'D':
            cls = UnicodeClass::Digit;
            negated = true;
            return true;
        default:
            return false;
    }
}

// \b as the definition states it: the two neighbours differ in being word
// characters, the text edges counting as non-word.
std::string translate_for_pcre(std::string_view in) {
    // The boundary alternatives are a word character behind and none ahead, or none behind and one
    // ahead; at a text edge the lookaround sees no character, so the edge counts as non-word.
    const std::string w = "[" + class_body(UnicodeClass::Word) + "]";
    const std::string boundary = "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
    std::string out;
    bool in_bracket = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\\' && i + 1 < in.size()) {
            char e = in[i + 1];
            UnicodeClass cls;
            bool neg;
            if (class_escape(e, cls, neg)) {
                // A nested [^...] cannot stand inside a bracket, so the complement's ranges are
                // spliced in directly.
                if (in_bracket)
                    out += neg ? complement_body(cls) : class_body(cls);
                else
                    out += (neg ? "[^" : "[") + class_body(cls) + "]";
            } else if (e == 'b' && !in_bracket) {
                out += boundary;
            } else if (e == 'B' && !in_bracket) {
                // \B becomes the negation of the same boundary.
                out += "(?!" + boundary + ")";
            } else {
                // Any other escape is copied as its two characters; the rest of a form such as
                // \x{..} is then copied by the loop as plain text.
                out += c;
                out += e;
            }
            ++i;
            continue;
        }
        if (!in_bracket && c == '[') {
            in_bracket = true;
            out += c;
            // A ^ or ] straight after the opening [ is copied at once, so that ] is a member and
            // does not close the bracket.
            if (i + 1 < in.size() && in[i + 1] == '^') out += in[++i];
            if (i + 1 < in.size() && in[i + 1] == ']') out += in[++i];
            continue;
        }
        // A POSIX [:name:] is copied whole so that its ] does not end the bracket.
        if (in_bracket && c == '[' && in.substr(i, 2) == "[:") {
            std::size_t end = in.find(":]", i);
            out.append(in.substr(i, end + 2 - i));
            i = end + 1;
            continue;
        }
        if (in_bracket && c == ']') in_bracket = false;
        out += c;
    }
    return out;
}

void append_cp(std::string& s, char32_t cp) { append_utf8(s, cp); }

// Walks back over continuation bytes (top bits 10) to the last lead byte and cuts there; for
// example, "aé" (61 C3 A9) becomes "a". Strings under two bytes are left as they are.
void drop_last_code_point(std::string& s) {
    if (s.size() < 2) return;
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    s.erase(i);
}

// decode_utf8 moves i past the first code point, which is then erased; strings under two bytes
// stay unchanged.
void drop_first_code_point(std::string& s) {
    if (s.size() < 2) return;
    std::size_t i = 0;
    decode_utf8(s, i);
    s.erase(0, i);
}

// Characters that trip ASCII-minded engines: letters and marks of many
// scripts, non-ASCII digits, connector punctuation, join controls, every
// kind of line end and space, typographic quotes, case-folding oddities.
const std::vector<char32_t>& tricky_chars() {
    static const std::vector<char32_t> v{
        U'é',      U'É',          U'ǅ',          U'ß',      U'ẞ',      U'Σ',      U'σ',      U'ς',      U'ſ',
        U'\u212A', U'İ',          U'ı',          U'ﬁ',      U'Ω',      U'\u2126', U'\u0301', U'\u0308', U'\u20DD',
        U'\u0903', U'\u200D',     U'\u200C',     U'\u203F', U'\uFE4F', U'_',      U'٣',      U'९',      U'\uFF11',
        U'²',      U'½',          U'Ⅻ',          U'ⓐ',      U'Ａ',     U'ａ',     U'а',      U'Я',      U'中',
        U'ー',     U'ㄱ',         U'ก',          U'ٰ',       U'\u00A0', U'\u0085', U'\u2028', U'\u2029', U'\u3000',
        U'\u2009', U'\u200B',     U'\u180E',     U'\uFEFF', U'\t',     U'\n',     U'\r',     U'\v',     U'\f',
        U' ',      U'’',          U'‘',          U'ʼ',      U'\'',     U'"',      U'“',      U'.',      U',',
        U'-',      U'‐',          U'–',          U'=',      U':',      U'/',      U'+',      U'!',      U'?',
        U'(',      U')',          U'[',          U']',      U'@',      U'#',      U'$',      U'%',      U'\\',
        U'😀',     U'\U0001D7D8', U'\U0001D400', U'\uFFFD', U'\x01',   U'0',      U'1',      U'3',      U'9',
        U'a',      U'f',          U'z',          U'A',      U'F',      U'Z',      U'i',      U'I',      U'k',
        U'K',      U's',          U'S'};
    return v;
}

// Each alphabet feeds run, which picks its characters uniformly, so a character written several
// times is picked more often.
const std::vector<std::string>& run_alphabets() {
    static const std::vector<std::string> v{
        "0123456789abcdef",
        "0123456789ABCDEFabcdef",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-",
        "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
        "abcdefghijklmnopqrstuvwxyz0123456789",
        "0123456789",
        "aaaaab-_.",
    };
    return v;
}

// The literal words of a pattern, so texts hold what it looks for.
std::vector<std::string> literal_words(std::string_view src) {
    std::vector<std::string> words;
    std::string cur;
    auto flush = [&] {
        if (cur.size() >= 2) words.push_back(cur);
        cur.clear();
    };
    bool in_bracket = false;
    for (std::size_t i = 0; i < src.size(); ++i) {
        char c = src[i];
        if (c == '\\') {
            flush();
            ++i;
            continue;
        }
        if (in_bracket) {
            if (c == ']') in_bracket = false;
            continue;
        }
        if (c == '[') {
            flush();
            in_bracket = true;
            continue;
        }
        // Skips the letters, colons and dashes after (?, so (?i:abc) yields only "abc".
        if (c == '(' && i + 1 < src.size() && src[i + 1] == '?') {
            flush();
            ++i;
            while (i + 1 < src.size() &&
                   (std::isalpha(static_cast<unsigned char>(src[i + 1])) || src[i + 1] == ':' || src[i + 1] == '-'))
                ++i;
            continue;
        }
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '/' || c == '=' ||
            c == '\'' || c == ' ' || c == ',')
            cur += c;
        else
            flush();
    }
    flush();
    return words;
}

// Random strings that the pattern matches (or nearly: lookarounds and word
// boundaries are ignored), from a small walk over its syntax. They give the
// generator whole phrases that loose literal words would rarely assemble.
class Sampler {
public:
    // The whole source is parsed once here; sample then walks the tree each time it is called.
    Sampler(std::string_view src, std::mt19937_64& rng) : rng_(rng) {
        std::size_t i = 0;
        root_ = parse_alt(src, i);
    }

    std::string sample() {
        std::string out;
        emit(root_, out, 0);
        return out;
    }

private:
    // Seq emits its kids in order, Alt emits one kid chosen at random, Repeat emits kids[0] a
    // chosen number of times, Lit emits lit, and Class emits one code point from chars.
    struct Node {
        enum Kind { Seq, Alt, Repeat, Lit, Class } kind = Seq;
        std::vector<Node> kids;
        std::size_t min = 0, max = 0;
        std::string lit;
        std::vector<char32_t> chars;
    };

    // Classes are cut down to this pool, so samples only contain printable ASCII and the tricky
    // characters; ASCII entries in the tricky list appear twice and are picked more often.
    static std::vector<char32_t> pool() {
        std::vector<char32_t> p;
        for (char32_t c = 0x20; c < 0x7F; ++c) p.push_back(c);
        for (char32_t c : tricky_chars()) p.push_back(c);
        return p;
    }

    static bool escape_class(char e, char32_t c) {
        switch (e) {
            case 'w':
                return is_word_char(c);
            case 'W':
                return !is_word_char(c);
            case 's':
                return is_white_space(c);
            case 'S':
                return !is_white_space(c);
            case 'd':
                return is_decimal_digit(c);
            case 'D':
                return !is_decimal_digit(c);
            default:
                return false;
        }
    }

    // Only n, t and r get a control meaning; every other escaped character stands for itself, so
    // \. gives '.'.
    static char32_t escaped_char(char e) {
        switch (e) {
            case 'n':
                return U'\n';
            case 't':
                return U'\t';
            case 'r':
                return U'\r';
            default:
                return static_cast<unsigned char>(e);
        }
    }

    // Collects ranges and class escapes up to the closing ], then keeps the pool characters that
    // fall in any item, or in none when the bracket starts with ^. first lets a ] directly after [
    // or [^ count as a member.
    Node parse_bracket(std::string_view s, std::size_t& i) {
        ++i;  // '['
        bool neg = i < s.size() && s[i] == '^';
        if (neg) ++i;
        struct Item {
            char32_t lo, hi;
            char esc;
        };
        std::vector<Item> items;
        bool first = true;
        while (i < s.size() && (s[i] != ']' || first)) {
            first = false;
            char32_t lo;
            if (s[i] == '\\' && i + 1 < s.size()) {
                char e = s[i + 1];
                i += 2;
                if (std::string_view("wWsSdD").find(e) != std::string_view::npos) {
                    items.push_back({0, 0, e});
                    continue;
                }
                lo = escaped_char(e);
            } else {
                lo = decode_utf8(s, i);
            }
            char32_t hi = lo;
            // A dash directly before ] is taken as a literal member, not as a range.
            if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
                ++i;
                if (s[i] == '\\' && i + 1 < s.size()) {
                    hi = escaped_char(s[i + 1]);
                    i += 2;
                } else {
                    hi = decode_utf8(s, i);
                }
            }
            items.push_back({lo, hi, 0});
        }
        // An unclosed bracket simply ends at the end of the input.
        if (i < s.size()) ++i;  // ']'
        Node n;
        n.kind = Node::Class;
        for (char32_t c : pool()) {
            bool in = false;
            for (auto& it : items) in = in || (it.esc ? escape_class(it.esc, c) : (c >= it.lo && c <= it.hi));
            if (in != neg) n.chars.push_back(c);
        }
        return n;
    }

    Node parse_alt(std::string_view s, std::size_t& i) {
        Node alt;
        alt.kind = Node::Alt;
        alt.kids.push_back(parse_seq(s, i));
        while (i < s.size() && s[i] == '|') {
            ++i;
            alt.kids.push_back(parse_seq(s, i));
        }
        return alt;
    }

    // Stops at | or ) without consuming them, so parse_alt and the group code in this function see
    // them.
    Node parse_seq(std::string_view s, std::size_t& i) {
        Node seq;
        while (i < s.size() && s[i] != '|' && s[i] != ')') {
            Node atom;
            bool zero_width = false;
            char c = s[i];
            if (c == '(') {
                ++i;
                if (i < s.size() && s[i] == '?') {
                    ++i;
                    // Lookarounds are parsed like groups but marked zero_width, so they are
                    // dropped once their quantifier has been read.
                    if (i < s.size() && (s[i] == '=' || s[i] == '!')) {
                        zero_width = true;
                        ++i;
                    } else if (i + 1 < s.size() && s[i] == '<' && (s[i + 1] == '=' || s[i + 1] == '!')) {
                        zero_width = true;
                        i += 2;
                    } else {
                        while (i < s.size() && s[i] != ':' && s[i] != ')') ++i;
                        if (i < s.size() && s[i] == ')') {  // a flag group
                            ++i;
                            continue;
                        }
                        ++i;
                    }
                }
                atom = parse_alt(s, i);
                if (i < s.size()) ++i;  // ')'
            } else if (c == '[') {
                atom = parse_bracket(s, i);
            } else if (c == '\\' && i + 1 < s.size()) {
                char e = s[i + 1];
                i += 2;
                // Anchors and boundaries have no width, so they add nothing to the sample.
                if (std::string_view("bBAzZ").find(e) != std::string_view::npos) continue;
                if (std::string_view("wWsSdD").find(e) != std::string_view::npos) {
                    atom.kind = Node::Class;
                    for (char32_t p : pool())
                        if (escape_class(e, p)) atom.chars.push_back(p);
                } else {
                    atom.kind = Node::Lit;
                    append_utf8(atom.lit, escaped_char(e));
                }
            } else if (c == '^' || c == '$') {
                ++i;
                continue;
            } else if (c == '.') {
                ++i;
                atom.kind = Node::Class;
                atom.chars = pool();
            } else {
                // A literal is one whole UTF-8 code point, so a quantifier after it repeats the
                // full character.
                atom.kind = Node::Lit;
                std::size_t start = i;
                decode_utf8(s, i);
                atom.lit = std::string(s.substr(start, i - start));
            }
            // Quantifier.
            std::size_t mn = 1, mx = 1;
            if (i < s.size()) {
                if (s[i] == '?') {
                    mn = 0;
                    mx = 1;
                    ++i;
                } else if (s[i] == '*') {
                    mn = 0;
                    mx = 6;
                    ++i;
                } else if (s[i] == '+') {
                    mn = 1;
                    mx = 6;
                    ++i;
                } else if (s[i] == '{') {
                    std::size_t close = s.find('}', i);
                    std::string_view q = s.substr(i + 1, close - i - 1);
                    std::size_t comma = q.find(',');
                    mn = std::stoul(std::string(q.substr(0, comma)));
                    if (comma == std::string_view::npos)
                        mx = mn;
                    else if (comma + 1 == q.size())
                        mx = mn + 12;
                    else
                        mx = std::stoul(std::string(q.substr(comma + 1)));
                    i = close + 1;
                }
                if (i < s.size() && s[i] == '?') ++i;  // lazy
            }
            // The quantifier was consumed first, so (?=x)? leaves nothing behind.
            if (zero_width) continue;
            if (mn != 1 || mx != 1) {
                Node rep;
                rep.kind = Node::Repeat;
                rep.min = mn;
                rep.max = mx;
                rep.kids.push_back(std::move(atom));
                seq.kids.push_back(std::move(rep));
            } else {
                seq.kids.push_back(std::move(atom));
            }
        }
        return seq;
    }

    std::size_t pick(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }

    // The depth cap bounds recursion on deeply nested trees by cutting the sample short.
    void emit(const Node& n, std::string& out, int depth) {
        if (depth > 50) return;
        switch (n.kind) {
            case Node::Seq:
                for (auto& k : n.kids) emit(k, out, depth + 1);
                break;
            case Node::Alt:
                if (!n.kids.empty()) emit(n.kids[pick(0, n.kids.size() - 1)], out, depth + 1);
                break;
            case Node::Repeat: {
                // Mostly near the bounds, where boundaries bite.
                std::size_t k = pick(0, 3) == 0 ? pick(n.min, n.max) : (pick(0, 1) ? n.min : n.max);
                if (k > 0 && pick(0, 5) == 0) --k;
                for (std::size_t j = 0; j < k; ++j) emit(n.kids[0], out, depth + 1);
                break;
            }
            case Node::Lit:
                out += n.lit;
                break;
            case Node::Class:
                if (!n.chars.empty()) append_utf8(out, n.chars[pick(0, n.chars.size() - 1)]);
                break;
        }
    }

    std::mt19937_64& rng_;
    Node root_;
};

class Generator {
public:
    Generator(std::string_view source, const GeneratorOptions& o)
        : rng_(o.seed), sampler_(source, rng_), max_pieces_(o.max_pieces) {
        fragments_ = o.fragments;
        // Fragments are the caller's own, then the literal words, then 24 samples drawn at
        // construction.
        for (auto& w : literal_words(source)) fragments_.push_back(w);
        for (int i = 0; i < 24; ++i) fragments_.push_back(sampler_.sample());
        if (fragments_.empty()) fragments_.push_back("a");
    }

    std::string text() {
        std::string s;
        // pick(n) returns 0 to n-1, so a text has 1 to max_pieces pieces, and exactly one when
        // max_pieces is zero.
        std::size_t pieces = 1 + pick(max_pieces_);
        for (std::size_t i = 0; i < pieces; ++i) piece(s);
        return s;
    }

private:
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    void piece(std::string& s) {
        // Out of 12: fragment 4, run 2, awkward character 2, sample 2, space run 1, and a fragment
        // after an awkward character 1 (value 9, the default case).
        switch (pick(12)) {
            case 10:
            case 11:
                s += sampler_.sample();
                break;
            case 0:
            case 1:
            case 2:
            case 3:
                fragment(s);
                break;
            case 4:
            case 5:
                run(s);
                break;
            case 6:
            case 7:
                append_cp(s, tricky_chars()[pick(tricky_chars().size())]);
                break;
            case 8:
                space_run(s);
                break;
            default: {
                // A fragment glued to a tricky neighbour on one side.
                append_cp(s, tricky_chars()[pick(tricky_chars().size())]);
                fragment(s);
                break;
            }
        }
    }

    void fragment(std::string& s) {
        std::string f = fragments_[pick(fragments_.size())];
        // Values 6 and 7 leave the fragment as it is, so a quarter of the fragments are copied
        // unchanged.
        switch (pick(8)) {
            case 0:
                // toupper works byte by byte and is meant for ASCII letters.
                for (auto& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                break;
            case 1:
                for (auto& c : f)
                    if (pick(2)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                break;
            case 2:
                // Removing one end code point makes partial words that should only just fail to
                // match.
                drop_last_code_point(f);
                break;
            case 3:
                drop_first_code_point(f);
                break;
            case 4: {
                // Letters whose simple case folding leaves ASCII.
                std::string g;
                for (char c : f) {
                    if (c == 's' && pick(2))
                        append_cp(g, U'ſ');
                    else if (c == 'k' && pick(2))
                        append_cp(g, U'\u212A');
                    else if (c == ' ' && pick(2))
                        append_cp(g, tricky_chars()[pick(tricky_chars().size())]);
                    else
                        g += c;
                }
                f = g;
                break;
            }
            case 5: {
                // Swap the spaces for other white space or several spaces.
                std::string g;
                for (char c : f) {
                    if (c == ' ')
                        space_run(g);
                    else
                        g += c;
                }
                f = g;
                break;
            }
            default:
                break;
        }
        s += f;
    }

    void run(std::string& s) {
        const std::string& a = run_alphabets()[pick(run_alphabets().size())];
        // Lengths are uniform in 0 to 79 one time in four, and 5 to 44 otherwise.
        std::size_t n = pick(4) == 0 ? pick(80) : 5 + pick(40);
        for (std::size_t i = 0; i < n; ++i) s += a[pick(a.size())];
    }

    void space_run(std::string& s) {
        // The plain space is listed three times, so it is 3 of the 10 choices.
        static const char32_t spaces[] = {U' ',  U' ',      U' ',      U'\t',     U'\n',
                                          U'\r', U'\u00A0', U'\u0085', U'\u2028', U'\u3000'};
        std::size_t n = 1 + pick(3);
        for (std::size_t i = 0; i < n; ++i) append_cp(s, spaces[pick(std::size(spaces))]);
    }

    // rng_ is declared before sampler_, so it is built first; sampler_ keeps a reference to it and
    // uses it while the constructor draws its samples.
    std::mt19937_64 rng_;
    Sampler sampler_;
    std::size_t max_pieces_;
    std::vector<std::string> fragments_;
};

// Formats the spans as [begin..end "text", ...] with the text escaped for display.
std::string spans_text(std::string_view text, const std::vector<Span>& v) {
    std::string out = "[";
    for (auto& s : v) {
        if (out.size() > 1) out += ", ";
        out += std::to_string(s.begin) + ".." + std::to_string(s.end) + " \"" + escape_for_display(s.in(text)) + "\"";
    }
    return out + "]";
}

}  // namespace

// Owns the compiled PCRE2 code and frees it on destruction; pcre2_code_free does nothing on null,
// which covers a failed compile.
struct ReferenceMatcher::Code {
    pcre2_code* re = nullptr;
    ~Code() { pcre2_code_free(re); }
};

Result<ReferenceMatcher> ReferenceMatcher::compile(std::string_view perl_pattern) {
    ReferenceMatcher m;
    m.translated_ = translate_for_pcre(perl_pattern);
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    // Only LF counts as a newline.
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE off = 0;
    auto code = std::make_shared<Code>();
    // UTF makes PCRE2 work in code points, UCP gives its own escapes Unicode meanings and
    // DOLLAR_ENDONLY keeps $ from matching before a final newline.
    code->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(m.translated_.data()), m.translated_.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &off, ctx);
    pcre2_compile_context_free(ctx);
    if (!code->re) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        return fail("PCRE2 rejects " + std::string(perl_pattern) + ": " + reinterpret_cast<char*>(buf));
    }
    m.code_ = std::move(code);
    return m;
}

// Lists leftmost, non-overlapping matches as byte spans, each search starting where the previous
// match ended.
Result<std::vector<Span>> ReferenceMatcher::find_all(std::string_view text) const {
    std::vector<Span> out;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->re, nullptr);
    std::size_t from = 0;
    // <= lets an empty match at the very end of the text be found.
    while (from <= text.size()) {
        int rc = pcre2_match(code_->re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            pcre2_match_data_free(md);
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(rc, buf, sizeof buf);
            return fail("PCRE2 match failed: " + std::string(reinterpret_cast<char*>(buf)));
        }
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        Span s{ov[0], ov[1]};
        out.push_back(s);
        if (s.end > s.begin) {
            from = s.end;
        } else {
            // An empty match at the end of the text is the last one possible.
            if (s.end >= text.size()) break;
            std::size_t p = s.end;
            // After an empty match the search moves on by one whole code point, which keeps the
            // offset on a character boundary as PCRE2_UTF needs; an empty match at 3 before é (two
            // bytes) resumes at 5.
            decode_utf8(text, p);
            from = p;
        }
    }
    pcre2_match_data_free(md);
    return out;
}

std::vector<std::string> generate_texts(std::string_view pattern_source, const GeneratorOptions& options) {
    Generator g(pattern_source, options);
    std::vector<std::string> out;
    out.reserve(options.count);
    for (std::size_t i = 0; i < options.count; ++i) out.push_back(g.text());
    return out;
}

std::string escape_for_display(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = decode_utf8(text, i);
        if (cp >= 0x20 && cp < 0x7F && cp != '\\') {
            out += static_cast<char>(cp);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(cp));
            out += buf;
        }
    }
    return out;
}

std::string Mismatch::describe() const {
    return "text \"" + escape_for_display(text) + "\": reference " + spans_text(text, expected) + ", rewrite " +
           spans_text(text, actual);
}

// Both matchers must compile, or the check fails with that error. Generated texts come first, then
// extra_texts. Any text that is not valid UTF-8, or that PCRE2 fails on, ends the whole check with
// an error.
Result<EquivalenceReport> check_equivalence(const PatternSpec& spec, const GeneratorOptions& options,
                                            const std::vector<std::string>& extra_texts) {
    auto ref = ReferenceMatcher::compile(spec.source);
    if (!ref) return std::unexpected(ref.error());
    auto pat = Pattern::compile(spec);
    if (!pat) return std::unexpected(pat.error());
    auto texts = generate_texts(spec.source, options);
    texts.insert(texts.end(), extra_texts.begin(), extra_texts.end());
    EquivalenceReport report;
    for (auto& t : texts) {
        ++report.texts;
        if (!is_valid_utf8(t)) return fail("generated text is not UTF-8: " + escape_for_display(t));
        auto ref_spans = ref->find_all(t);
        if (!ref_spans) return std::unexpected(ref_spans.error().context("on text " + escape_for_display(t)));
        auto expected = std::move(*ref_spans);
        auto actual = pat->find_all(t);
        // texts_with_matches counts texts where the reference finds something, so a report can
        // show whether the generated texts exercised the pattern at all.
        if (!expected.empty()) ++report.texts_with_matches;
        // Span lists must be equal element by element. Only the first five mismatches are kept,
        // but counting goes on over every text.
        if (expected != actual && report.mismatches.size() < 5)
            report.mismatches.push_back(Mismatch{t, std::move(expected), std::move(actual)});
    }
    return report;
}

}  // namespace nimbrel::pattern::testing
