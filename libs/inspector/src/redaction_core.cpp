// Plain-text and JSON redaction. The JSON path reads the document with its
// own small reader because it needs what a generic document model drops: the
// raw byte span of every string and number token, so that a snippet which
// the detectors found across JSON syntax can be mapped back onto the tokens
// it covers.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "nimbrel/base/text.hpp"
#include "nimbrel/inspector/redaction.hpp"
#include "nimbrel/json/writer.hpp"
#include "nimbrel/logging/logging.hpp"
#include "plain_redactor.hpp"

namespace nimbrel::inspector {

std::string redact_plain_text(std::string_view text, std::span<const Replacement> replacements) {
    return detail::PlainRedactor(replacements).apply(text);
}

namespace {

// Nesting allowance of the JSON path: 127 levels are a document, 128 are not.
constexpr int kMaxDepth = 127;

enum class Kind : std::uint8_t { Null, True, False, UInt, Int, Float, String, Array, Object };

// One value in 16 bytes: request bodies reach 25 MiB, and a body of small
// values is millions of them.
struct Node {
    Kind kind = Kind::Null;
    bool has_escape = false;  // strings: the raw content holds an escape sequence
    // Strings and numbers: raw span [a, b) (a string's content between the
    // quotes; a number's token, read again when written); c a string's index
    // in Document::strings.
    // Arrays: children [a, a + b) of Document::children; objects: b members
    // as key/value pairs from a, sorted by key.
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
};

union NumberValue {
    std::uint64_t u;
    std::int64_t i;
    double d;
};

// The kind and value of a number token of valid JSON number syntax: an
// integer without fraction and exponent as u64 when not negative, i64 when
// negative, when it fits; everything else (and "-0") as a double. False for
// a number beyond the range of a double.
bool number_value(std::string_view tok, bool integral, Kind& kind, NumberValue& v);

struct Document {
    std::vector<Node> nodes;
    std::vector<std::string> strings;
    std::vector<std::uint32_t> children;
    std::vector<std::uint32_t> leaves;  // string and number nodes in raw order
    std::uint32_t root = 0;

    const std::string& str(std::uint32_t node) const { return strings[nodes[node].c]; }
};

class Reader {
public:
    Reader(std::string_view text, Document& doc) : s_(text), doc_(doc) {}

    bool read() {
        // Spans are held in 32 bits; no body comes near that.
        if (s_.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
        // No more values than separators and openings, plus one: reserving
        // that bound up front spares the copies of growing. Pages never
        // touched cost nothing.
        std::size_t bound = 1;
        for (char c : s_) bound += (c == ',') | (c == ':') | (c == '[') | (c == '{');
        doc_.nodes.reserve(bound);
        doc_.leaves.reserve(bound);
        doc_.children.reserve(2 * bound);
        skip_ws();
        if (!value(0, doc_.root)) return false;
        skip_ws();
        return p_ == s_.size();
    }

private:
    std::string_view s_;
    Document& doc_;
    std::size_t p_ = 0;
    std::vector<std::uint32_t> stack_;  // children of the containers being read

    void skip_ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }

    std::uint32_t add(const Node& n) {
        doc_.nodes.push_back(n);
        return static_cast<std::uint32_t>(doc_.nodes.size() - 1);
    }

    bool literal(std::string_view word, Kind kind, std::uint32_t& out) {
        if (s_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        Node n;
        n.kind = kind;
        out = add(n);
        return true;
    }

    bool value(int depth, std::uint32_t& out) {
        if (p_ >= s_.size()) return false;
        switch (s_[p_]) {
            case 'n':
                return literal("null", Kind::Null, out);
            case 't':
                return literal("true", Kind::True, out);
            case 'f':
                return literal("false", Kind::False, out);
            case '"':
                return string(out);
            case '[':
                return array(depth + 1, out);
            case '{':
                return object(depth + 1, out);
            default:
                return number(out);
        }
    }

    std::uint32_t finish_container(Kind kind, std::size_t first, std::uint32_t count) {
        Node n;
        n.kind = kind;
        n.a = static_cast<std::uint32_t>(doc_.children.size());
        n.b = count;
        doc_.children.insert(doc_.children.end(), stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
        stack_.resize(first);
        return add(n);
    }

    bool array(int depth, std::uint32_t& out) {
        if (depth > kMaxDepth) return false;
        ++p_;
        std::size_t first = stack_.size();
        skip_ws();
        if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
            out = finish_container(Kind::Array, first, 0);
            return true;
        }
        for (;;) {
            skip_ws();
            std::uint32_t item;
            if (!value(depth, item)) return false;
            stack_.push_back(item);
            skip_ws();
            if (p_ >= s_.size()) return false;
            if (s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (s_[p_] == ']') {
                ++p_;
                break;
            }
            return false;
        }
        out = finish_container(Kind::Array, first, static_cast<std::uint32_t>(stack_.size() - first));
        return true;
    }

    bool object(int depth, std::uint32_t& out) {
        if (depth > kMaxDepth) return false;
        ++p_;
        std::size_t first = stack_.size();
        skip_ws();
        if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            out = finish_container(Kind::Object, first, 0);
            return true;
        }
        for (;;) {
            skip_ws();
            if (p_ >= s_.size() || s_[p_] != '"') return false;
            std::uint32_t key;
            if (!string(key)) return false;
            skip_ws();
            if (p_ >= s_.size() || s_[p_] != ':') return false;
            ++p_;
            skip_ws();
            std::uint32_t val;
            if (!value(depth, val)) return false;
            stack_.push_back(key);
            stack_.push_back(val);
            skip_ws();
            if (p_ >= s_.size()) return false;
            if (s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (s_[p_] == '}') {
                ++p_;
                break;
            }
            return false;
        }
        // A key given twice keeps one member, with the value of its last
        // occurrence: sort stably by key, then keep the last of each run.
        std::size_t pairs = (stack_.size() - first) / 2;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> members(pairs);
        for (std::size_t k = 0; k < pairs; ++k) members[k] = {stack_[first + 2 * k], stack_[first + 2 * k + 1]};
        std::stable_sort(members.begin(), members.end(),
                         [&](const auto& x, const auto& y) { return doc_.str(x.first) < doc_.str(y.first); });
        stack_.resize(first);
        for (const auto& m : members) {
            if (stack_.size() > first && doc_.str(stack_[stack_.size() - 2]) == doc_.str(m.first)) {
                stack_.back() = m.second;
                stack_[stack_.size() - 2] = m.first;
            } else {
                stack_.push_back(m.first);
                stack_.push_back(m.second);
            }
        }
        out = finish_container(Kind::Object, first, static_cast<std::uint32_t>((stack_.size() - first) / 2));
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(std::size_t at, std::uint32_t& v) const {
        if (at + 4 > s_.size()) return false;
        v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int h = hex_digit(s_[at + k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
    }

    bool string(std::uint32_t& out) {
        ++p_;  // opening quote
        Node n;
        n.kind = Kind::String;
        n.a = static_cast<std::uint32_t>(p_);
        std::string str;
        std::size_t run = p_;  // start of the current run of literal bytes
        for (;;) {
            if (p_ >= s_.size()) return false;
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                str.append(s_.substr(run, p_ - run));
                n.b = static_cast<std::uint32_t>(p_);
                ++p_;
                break;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                ++p_;
                continue;
            }
            str.append(s_.substr(run, p_ - run));
            n.has_escape = true;
            if (p_ + 1 >= s_.size()) return false;
            char e = s_[p_ + 1];
            switch (e) {
                case '"':
                    str.push_back('"');
                    p_ += 2;
                    break;
                case '\\':
                    str.push_back('\\');
                    p_ += 2;
                    break;
                case '/':
                    str.push_back('/');
                    p_ += 2;
                    break;
                case 'b':
                    str.push_back('\b');
                    p_ += 2;
                    break;
                case 'f':
                    str.push_back('\f');
                    p_ += 2;
                    break;
                case 'n':
                    str.push_back('\n');
                    p_ += 2;
                    break;
                case 'r':
                    str.push_back('\r');
                    p_ += 2;
                    break;
                case 't':
                    str.push_back('\t');
                    p_ += 2;
                    break;
                case 'u': {
                    std::uint32_t cp;
                    if (!hex4(p_ + 2, cp)) return false;
                    p_ += 6;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t lo;
                        if (p_ + 1 >= s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u' || !hex4(p_ + 2, lo))
                            return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return false;
                        p_ += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(str, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    return false;
            }
            run = p_;
        }
        if (!is_valid_utf8(s_.substr(n.a, n.b - n.a))) return false;
        n.c = static_cast<std::uint32_t>(doc_.strings.size());
        doc_.strings.push_back(std::move(str));
        out = add(n);
        doc_.leaves.push_back(out);
        return true;
    }

    bool digits() {
        std::size_t start = p_;
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        return p_ > start;
    }

    bool number(std::uint32_t& out) {
        std::size_t start = p_;
        if (p_ < s_.size() && s_[p_] == '-') ++p_;
        if (p_ >= s_.size()) return false;
        if (s_[p_] == '0')
            ++p_;
        else if (s_[p_] >= '1' && s_[p_] <= '9')
            digits();
        else
            return false;
        bool integral = true;
        if (p_ < s_.size() && s_[p_] == '.') {
            ++p_;
            if (!digits()) return false;
            integral = false;
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            if (!digits()) return false;
            integral = false;
        }
        std::string_view tok = s_.substr(start, p_ - start);
        Node n;
        n.a = static_cast<std::uint32_t>(start);
        n.b = static_cast<std::uint32_t>(p_);
        NumberValue v;
        if (!number_value(tok, integral, n.kind, v)) return false;
        out = add(n);
        doc_.leaves.push_back(out);
        return true;
    }
};

// Rough base-10 exponent of a number token whose float conversion was out
// of range: only its sign matters (overflow or underflow).
long long decimal_exponent(std::string_view tok) {
    std::size_t k = 0;
    if (k < tok.size() && tok[k] == '-') ++k;
    long long int_digits = 0;
    bool leading = true;
    long long leading_frac_zeros = 0;
    while (k < tok.size() && tok[k] >= '0' && tok[k] <= '9') {
        if (!(leading && tok[k] == '0')) {
            leading = false;
            ++int_digits;
        }
        ++k;
    }
    if (k < tok.size() && tok[k] == '.') {
        ++k;
        while (k < tok.size() && tok[k] >= '0' && tok[k] <= '9') {
            if (leading) {
                if (tok[k] == '0')
                    ++leading_frac_zeros;
                else
                    leading = false;
            }
            ++k;
        }
    }
    long long exp = 0;
    if (k < tok.size() && (tok[k] == 'e' || tok[k] == 'E')) {
        ++k;
        bool neg = false;
        if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) {
            neg = tok[k] == '-';
            ++k;
        }
        while (k < tok.size()) {
            if (exp < 1'000'000'000) exp = exp * 10 + (tok[k] - '0');
            ++k;
        }
        if (neg) exp = -exp;
    }
    return int_digits > 0 ? exp + int_digits - 1 : exp - leading_frac_zeros - 1;
}

bool number_value(std::string_view tok, bool integral, Kind& kind, NumberValue& v) {
    bool negative = !tok.empty() && tok.front() == '-';
    if (integral) {
        std::string_view mag = negative ? tok.substr(1) : tok;
        std::uint64_t u = 0;
        auto [ptr, ec] = std::from_chars(mag.data(), mag.data() + mag.size(), u);
        if (ec == std::errc() && ptr == mag.data() + mag.size()) {
            if (!negative) {
                kind = Kind::UInt;
                v.u = u;
                return true;
            }
            if (u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                kind = Kind::Int;
                v.i = static_cast<std::int64_t>(0 - u);
                return true;
            }
            // "-0" is held as the float minus zero.
        }
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Too small to represent reads as zero; too large is no document.
        if (decimal_exponent(tok) >= 0) return false;
        d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != tok.data() + tok.size()) {
        return false;
    }
    kind = Kind::Float;
    v.d = d;
    return true;
}

void write_value(std::string& out, std::string_view text, const Document& doc, std::uint32_t idx) {
    const Node& n = doc.nodes[idx];
    switch (n.kind) {
        case Kind::Null:
            out.append("null");
            break;
        case Kind::True:
            out.append("true");
            break;
        case Kind::False:
            out.append("false");
            break;
        case Kind::UInt:
        case Kind::Int:
        case Kind::Float: {
            std::string_view tok = text.substr(n.a, n.b - n.a);
            Kind kind;
            NumberValue v{};
            number_value(tok, n.kind != Kind::Float, kind, v);
            if (kind == Kind::UInt)
                json::append_u64(out, v.u);
            else if (kind == Kind::Int)
                json::append_i64(out, v.i);
            else
                json::append_f64(out, v.d);
            break;
        }
        case Kind::String:
            json::append_string(out, doc.strings[n.c]);
            break;
        case Kind::Array: {
            out.push_back('[');
            for (std::uint32_t k = 0; k < n.b; ++k) {
                if (k) out.push_back(',');
                write_value(out, text, doc, doc.children[n.a + k]);
            }
            out.push_back(']');
            break;
        }
        case Kind::Object: {
            out.push_back('{');
            for (std::uint32_t k = 0; k < n.b; ++k) {
                if (k) out.push_back(',');
                json::append_string(out, doc.str(doc.children[n.a + 2 * k]));
                out.push_back(':');
                write_value(out, text, doc, doc.children[n.a + 2 * k + 1]);
            }
            out.push_back('}');
            break;
        }
    }
}

bool read_document(std::string_view text, Document& doc) { return Reader(text, doc).read(); }

struct Mark {
    std::size_t begin;
    std::size_t end;
    std::size_t replacement;
};

// Decoded offset of every raw offset of a string token's content (one entry
// past the end): the raw bytes of one escape sequence all map to the start
// of its decoded character; `unit_end` gives the raw end of the unit that
// starts at or spans each raw offset.
struct OffsetMap {
    std::vector<std::size_t> decoded;   // size raw_len + 1
    std::vector<std::size_t> unit_end;  // size raw_len: raw end of the enclosing unit
};

OffsetMap map_offsets(std::string_view raw) {
    OffsetMap m;
    m.decoded.assign(raw.size() + 1, 0);
    m.unit_end.assign(raw.size(), 0);
    std::size_t p = 0;
    std::size_t dec = 0;
    while (p < raw.size()) {
        std::size_t unit = 1;
        std::size_t out = 1;
        if (raw[p] == '\\') {
            char e = raw[p + 1];
            if (e != 'u') {
                unit = 2;
            } else {
                std::uint32_t cp = 0;
                for (int k = 0; k < 4; ++k) {
                    char c = raw[p + 2 + k];
                    cp = cp * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
                }
                unit = 6;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unit = 12;
                    cp = 0x10000;
                }
                out = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
            }
        }
        for (std::size_t k = 0; k < unit; ++k) {
            m.decoded[p + k] = dec;
            m.unit_end[p + k] = p + unit;
        }
        p += unit;
        dec += out;
    }
    m.decoded[raw.size()] = dec;
    return m;
}

// Replaces the decoded ranges of a string that marks cover. Overlapping
// ranges merge and take the replacement of the earliest finding among them.
void apply_string_marks(std::string& str, std::uint32_t raw_begin, const OffsetMap* map, std::vector<Mark>& marks,
                        std::span<const Replacement> replacements) {
    struct Range {
        std::size_t b, e, r;
    };
    std::vector<Range> ranges;
    for (const auto& m : marks) {
        std::size_t rb = m.begin - raw_begin;
        std::size_t re = m.end - raw_begin;
        if (map)
            ranges.push_back({map->decoded[rb], map->decoded[map->unit_end[re - 1]], m.replacement});
        else
            ranges.push_back({rb, re, m.replacement});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.b < b.b; });
    std::string out;
    std::size_t from = 0;
    for (std::size_t k = 0; k < ranges.size();) {
        std::size_t b = ranges[k].b, e = ranges[k].e, r = ranges[k].r;
        for (++k; k < ranges.size() && ranges[k].b < e; ++k) {
            e = std::max(e, ranges[k].e);
            r = std::min(r, ranges[k].r);
        }
        out.append(str, from, b - from);
        out.append(replacements[r].replacement);
        from = e;
    }
    out.append(str, from);
    str = std::move(out);
}

}  // namespace

std::optional<std::string> normalize_json(std::string_view text) {
    Document doc;
    if (!read_document(text, doc)) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    write_value(out, text, doc, doc.root);
    return out;
}

std::optional<std::string> redact_json_text(std::string_view text, std::span<const Replacement> replacements) {
    Document doc;
    if (!read_document(text, doc)) return std::nullopt;
    auto& nodes = doc.nodes;
    const auto& leaves = doc.leaves;

    // Occurrences of each snippet in the raw text that the decoded strings do
    // not hold as they stand: across quotes and structure, over escape
    // sequences, inside numbers. Each becomes marks on the tokens it covers.
    detail::PlainRedactor redactor(replacements);
    const detail::SnippetMatcher& matcher = redactor.matcher();
    std::vector<detail::SnippetMatcher::Occurrence> occurrences;
    if (!matcher.find_all(text, occurrences, 4 * text.size() + 1024)) {
        // Too many overlapping occurrences to list at once: search snippet by
        // snippet for the non-overlapping ones only.
        occurrences.clear();
        std::vector<bool> listed(matcher.pattern_count(), false);
        for (std::size_t r = 0; r < replacements.size(); ++r) {
            int p = matcher.pattern_of(r);
            if (p < 0 || listed[static_cast<std::size_t>(p)]) continue;
            listed[static_cast<std::size_t>(p)] = true;
            std::string_view snippet = replacements[r].snippet;
            for (std::size_t pos = text.find(snippet); pos != std::string_view::npos;
                 pos = text.find(snippet, pos + snippet.size()))
                occurrences.push_back({p, pos});
        }
        std::sort(occurrences.begin(), occurrences.end());
    }
    // Offset maps of the strings with escape sequences that a snippet touches.
    std::unordered_map<std::uint32_t, OffsetMap> maps;
    auto offsets = [&](std::uint32_t node) -> const OffsetMap& {
        auto it = maps.find(node);
        if (it != maps.end()) return it->second;
        const Node& n = nodes[node];
        return maps.emplace(node, map_offsets(text.substr(n.a, n.b - n.a))).first->second;
    };
    // Whether raw bytes [b, e) of a string's content are all literal, so the
    // decoded string holds them as they stand.
    auto literal = [&](std::uint32_t node, std::size_t b, std::size_t e) {
        const OffsetMap& m = offsets(node);
        for (std::size_t k = b; k < e; ++k) {
            bool starts_unit = k == 0 || m.unit_end[k - 1] == k;
            if (!starts_unit || m.unit_end[k] != k + 1) return false;
        }
        return true;
    };
    std::unordered_map<std::uint32_t, std::vector<Mark>> marks;
    std::vector<bool> pattern_done(matcher.pattern_count(), false);
    for (std::size_t r = 0; r < replacements.size(); ++r) {
        int p = matcher.pattern_of(r);
        // A repeated snippet marks the same places again, to no effect.
        if (p < 0 || pattern_done[static_cast<std::size_t>(p)]) continue;
        pattern_done[static_cast<std::size_t>(p)] = true;
        std::string_view snippet = replacements[r].snippet;
        std::size_t cursor = 0;
        for (const auto& occ : detail::SnippetMatcher::of_pattern(occurrences, p)) {
            std::size_t pos = occ.begin;
            if (pos < cursor) continue;
            cursor = pos + snippet.size();
            std::size_t end = pos + snippet.size();
            auto it = std::upper_bound(leaves.begin(), leaves.end(), pos,
                                       [&](std::size_t at, std::uint32_t leaf) { return at < nodes[leaf].b; });
            std::size_t covered = 0;
            bool ordinary = false;
            for (; it != leaves.end() && nodes[*it].a < end; ++it) {
                const Node& n = nodes[*it];
                if (n.b <= pos || n.a == n.b) continue;
                // A snippet that starts or ends inside an escape sequence, or
                // holds one, is not in the decoded string as it stands.
                if (covered == 0 && n.kind == Kind::String && n.a <= pos && end <= n.b &&
                    (!n.has_escape || literal(*it, pos - n.a, end - n.a))) {
                    ordinary = true;
                    break;
                }
                marks[*it].push_back({std::max<std::size_t>(pos, n.a), std::min<std::size_t>(end, n.b), r});
                ++covered;
            }
            if (ordinary) continue;
            // Nothing redactable under the snippet: only the raw text can be
            // rewritten, at the price of the document's validity.
            if (covered == 0) {
                logging::warn("nimbrel_inspector",
                              "a redacted snippet covers no JSON string or number; the body is redacted as plain text "
                              "and may no longer be valid JSON");
                return redactor.apply(text);
            }
        }
    }

    for (auto& [k, node_marks] : marks) {
        Node& n = nodes[k];
        if (n.kind == Kind::String) {
            apply_string_marks(doc.strings[n.c], n.a, n.has_escape ? &offsets(k) : nullptr, node_marks, replacements);
        } else {
            std::size_t r = node_marks.front().replacement;
            for (const auto& m : node_marks) r = std::min(r, m.replacement);
            n.kind = Kind::String;
            n.c = static_cast<std::uint32_t>(doc.strings.size());
            doc.strings.emplace_back(replacements[r].replacement);
        }
    }

    // Every string, keys included, then has each snippet replaced in its
    // decoded content, finding by finding.
    if (matcher.pattern_count() > 0) {
        for (auto& str : doc.strings)
            if (!str.empty()) str = redactor.apply(str);
    }
    // A redacted key may move; keys that became equal are both kept.
    for (const auto& n : nodes) {
        if (matcher.pattern_count() == 0) break;
        if (n.kind != Kind::Object || n.b < 2) continue;
        using Pair = std::pair<std::uint32_t, std::uint32_t>;
        std::vector<Pair> members(n.b);
        for (std::uint32_t k = 0; k < n.b; ++k) members[k] = {doc.children[n.a + 2 * k], doc.children[n.a + 2 * k + 1]};
        auto by_key = [&](const Pair& x, const Pair& y) { return doc.str(x.first) < doc.str(y.first); };
        if (std::is_sorted(members.begin(), members.end(), by_key)) continue;
        std::stable_sort(members.begin(), members.end(), by_key);
        for (std::uint32_t k = 0; k < n.b; ++k) {
            doc.children[n.a + 2 * k] = members[k].first;
            doc.children[n.a + 2 * k + 1] = members[k].second;
        }
    }

    std::string out;
    out.reserve(text.size());
    write_value(out, text, doc, doc.root);
    return out;
}

}  // namespace nimbrel::inspector
