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
#include "plain_redactor.hpp"

namespace nimbrel::inspector {

std::string redact_plain_text(std::string_view text, std::span<const Replacement> replacements) {
    return detail::PlainRedactor(replacements).apply(text);
}

namespace {

// Nesting allowance of the JSON path: 127 levels are a document, 128 are not.
constexpr int kMaxDepth = 127;

enum class Kind : std::uint8_t { Null, True, False, UInt, Int, Float, String, Array, Object };

struct Member {
    std::uint32_t key;    // index of the key's string node
    std::uint32_t value;  // index of the value node
};

struct Node {
    Kind kind = Kind::Null;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    std::string str;
    // Strings: the raw bytes between the quotes; numbers: the token.
    std::size_t raw_begin = 0;
    std::size_t raw_end = 0;
    bool has_escape = false;
    std::vector<std::uint32_t> items;  // array elements
    std::vector<Member> members;       // object members, sorted by key
};

// A string or number token in raw text order.
struct Token {
    std::size_t begin;
    std::size_t end;
    std::uint32_t node;
};

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    bool read(std::vector<Node>& nodes, std::vector<Token>& tokens, std::uint32_t& root) {
        nodes_ = &nodes;
        tokens_ = &tokens;
        skip_ws();
        if (!value(0, root)) return false;
        skip_ws();
        return p_ == s_.size();
    }

private:
    std::string_view s_;
    std::size_t p_ = 0;
    std::vector<Node>* nodes_ = nullptr;
    std::vector<Token>* tokens_ = nullptr;

    void skip_ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }

    std::uint32_t add(Node n) {
        nodes_->push_back(std::move(n));
        return static_cast<std::uint32_t>(nodes_->size() - 1);
    }

    bool literal(std::string_view word) {
        if (s_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool value(int depth, std::uint32_t& out) {
        if (p_ >= s_.size()) return false;
        switch (s_[p_]) {
            case 'n': if (!literal("null")) return false; out = add(Node{}); return true;
            case 't': { if (!literal("true")) return false; Node n; n.kind = Kind::True; out = add(std::move(n)); return true; }
            case 'f': { if (!literal("false")) return false; Node n; n.kind = Kind::False; out = add(std::move(n)); return true; }
            case '"': return string(out);
            case '[': return array(depth + 1, out);
            case '{': return object(depth + 1, out);
            default: return number(out);
        }
    }

    bool array(int depth, std::uint32_t& out) {
        if (depth > kMaxDepth) return false;
        ++p_;
        Node n;
        n.kind = Kind::Array;
        skip_ws();
        if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
            out = add(std::move(n));
            return true;
        }
        for (;;) {
            skip_ws();
            std::uint32_t item;
            if (!value(depth, item)) return false;
            n.items.push_back(item);
            skip_ws();
            if (p_ >= s_.size()) return false;
            if (s_[p_] == ',') { ++p_; continue; }
            if (s_[p_] == ']') { ++p_; break; }
            return false;
        }
        out = add(std::move(n));
        return true;
    }

    bool object(int depth, std::uint32_t& out) {
        if (depth > kMaxDepth) return false;
        ++p_;
        Node n;
        n.kind = Kind::Object;
        skip_ws();
        if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            out = add(std::move(n));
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
            n.members.push_back({key, val});
            skip_ws();
            if (p_ >= s_.size()) return false;
            if (s_[p_] == ',') { ++p_; continue; }
            if (s_[p_] == '}') { ++p_; break; }
            return false;
        }
        // A key given twice keeps one member, with the value of its last
        // occurrence: sort stably by key, then keep the last of each run.
        auto& nodes = *nodes_;
        std::stable_sort(n.members.begin(), n.members.end(), [&](const Member& a, const Member& b) {
            return nodes[a.key].str < nodes[b.key].str;
        });
        std::vector<Member> unique;
        unique.reserve(n.members.size());
        for (const auto& m : n.members) {
            if (!unique.empty() && nodes[unique.back().key].str == nodes[m.key].str) unique.back() = m;
            else unique.push_back(m);
        }
        n.members = std::move(unique);
        out = add(std::move(n));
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
        n.raw_begin = p_;
        std::size_t run = p_;  // start of the current run of literal bytes
        for (;;) {
            if (p_ >= s_.size()) return false;
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                n.str.append(s_.substr(run, p_ - run));
                n.raw_end = p_;
                ++p_;
                break;
            }
            if (c < 0x20) return false;
            if (c != '\\') { ++p_; continue; }
            n.str.append(s_.substr(run, p_ - run));
            n.has_escape = true;
            if (p_ + 1 >= s_.size()) return false;
            char e = s_[p_ + 1];
            switch (e) {
                case '"': n.str.push_back('"'); p_ += 2; break;
                case '\\': n.str.push_back('\\'); p_ += 2; break;
                case '/': n.str.push_back('/'); p_ += 2; break;
                case 'b': n.str.push_back('\b'); p_ += 2; break;
                case 'f': n.str.push_back('\f'); p_ += 2; break;
                case 'n': n.str.push_back('\n'); p_ += 2; break;
                case 'r': n.str.push_back('\r'); p_ += 2; break;
                case 't': n.str.push_back('\t'); p_ += 2; break;
                case 'u': {
                    std::uint32_t cp;
                    if (!hex4(p_ + 2, cp)) return false;
                    p_ += 6;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t lo;
                        if (p_ + 1 >= s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u' || !hex4(p_ + 2, lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return false;
                        p_ += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(n.str, static_cast<char32_t>(cp));
                    break;
                }
                default: return false;
            }
            run = p_;
        }
        if (!is_valid_utf8(std::string_view(s_).substr(n.raw_begin, n.raw_end - n.raw_begin))) return false;
        out = add(std::move(n));
        tokens_->push_back({nodes_->back().raw_begin, nodes_->back().raw_end, out});
        return true;
    }

    bool digits() {
        std::size_t start = p_;
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        return p_ > start;
    }

    bool number(std::uint32_t& out) {
        std::size_t start = p_;
        bool negative = false;
        if (p_ < s_.size() && s_[p_] == '-') { negative = true; ++p_; }
        if (p_ >= s_.size()) return false;
        if (s_[p_] == '0') ++p_;
        else if (s_[p_] >= '1' && s_[p_] <= '9') digits();
        else return false;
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
        n.raw_begin = start;
        n.raw_end = p_;
        bool done = false;
        if (integral) {
            std::string_view mag = negative ? tok.substr(1) : tok;
            std::uint64_t u = 0;
            auto [ptr, ec] = std::from_chars(mag.data(), mag.data() + mag.size(), u);
            if (ec == std::errc() && ptr == mag.data() + mag.size()) {
                if (!negative) {
                    n.kind = Kind::UInt;
                    n.u = u;
                    done = true;
                } else if (u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                    n.kind = Kind::Int;
                    n.i = static_cast<std::int64_t>(0 - u);
                    done = true;
                }
                // "-0" is held as the float minus zero.
            }
        }
        if (!done) {
            double d = 0;
            auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), d);
            if (ec == std::errc::result_out_of_range) {
                // Too small to represent reads as zero; too large is no document.
                if (decimal_exponent(tok) >= 0) return false;
                d = negative ? -0.0 : 0.0;
            } else if (ec != std::errc() || ptr != tok.data() + tok.size()) {
                return false;
            }
            n.kind = Kind::Float;
            n.d = d;
        }
        out = add(std::move(n));
        tokens_->push_back({start, p_, out});
        return true;
    }

    // Rough base-10 exponent of a number token whose float conversion was out
    // of range: only its sign matters (overflow or underflow).
    static long long decimal_exponent(std::string_view tok) {
        std::size_t k = 0;
        if (k < tok.size() && tok[k] == '-') ++k;
        long long int_digits = 0;
        bool leading = true;
        long long leading_frac_zeros = 0;
        while (k < tok.size() && tok[k] >= '0' && tok[k] <= '9') {
            if (!(leading && tok[k] == '0')) { leading = false; ++int_digits; }
            ++k;
        }
        if (k < tok.size() && tok[k] == '.') {
            ++k;
            while (k < tok.size() && tok[k] >= '0' && tok[k] <= '9') {
                if (leading) { if (tok[k] == '0') ++leading_frac_zeros; else leading = false; }
                ++k;
            }
        }
        long long exp = 0;
        if (k < tok.size() && (tok[k] == 'e' || tok[k] == 'E')) {
            ++k;
            bool neg = false;
            if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) { neg = tok[k] == '-'; ++k; }
            while (k < tok.size()) {
                if (exp < 1'000'000'000) exp = exp * 10 + (tok[k] - '0');
                ++k;
            }
            if (neg) exp = -exp;
        }
        return int_digits > 0 ? exp + int_digits - 1 : exp - leading_frac_zeros - 1;
    }
};

void write_string(std::string& out, std::string_view s) { json::append_string(out, s); }

void write_value(std::string& out, const std::vector<Node>& nodes, std::uint32_t idx) {
    const Node& n = nodes[idx];
    switch (n.kind) {
        case Kind::Null: out.append("null"); break;
        case Kind::True: out.append("true"); break;
        case Kind::False: out.append("false"); break;
        case Kind::UInt: json::append_u64(out, n.u); break;
        case Kind::Int: json::append_i64(out, n.i); break;
        case Kind::Float: json::append_f64(out, n.d); break;
        case Kind::String: write_string(out, n.str); break;
        case Kind::Array: {
            out.push_back('[');
            for (std::size_t k = 0; k < n.items.size(); ++k) {
                if (k) out.push_back(',');
                write_value(out, nodes, n.items[k]);
            }
            out.push_back(']');
            break;
        }
        case Kind::Object: {
            out.push_back('{');
            for (std::size_t k = 0; k < n.members.size(); ++k) {
                if (k) out.push_back(',');
                write_string(out, nodes[n.members[k].key].str);
                out.push_back(':');
                write_value(out, nodes, n.members[k].value);
            }
            out.push_back('}');
            break;
        }
    }
}

struct Document {
    std::vector<Node> nodes;
    std::vector<Token> tokens;  // in raw order
    std::uint32_t root = 0;
};

bool read_document(std::string_view text, Document& doc) {
    Reader reader(text);
    return reader.read(doc.nodes, doc.tokens, doc.root);
}

// A raw span of a token that an occurrence across JSON syntax covers, with
// the index of the replacement that covers it.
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
void apply_string_marks(Node& n, const OffsetMap* map, std::vector<Mark>& marks,
                        std::span<const Replacement> replacements) {
    struct Range { std::size_t b, e, r; };
    std::vector<Range> ranges;
    for (const auto& m : marks) {
        std::size_t rb = m.begin - n.raw_begin;
        std::size_t re = m.end - n.raw_begin;
        if (map) ranges.push_back({map->decoded[rb], map->decoded[map->unit_end[re - 1]], m.replacement});
        else ranges.push_back({rb, re, m.replacement});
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
        out.append(n.str, from, b - from);
        out.append(replacements[r].replacement);
        from = e;
    }
    out.append(n.str, from);
    n.str = std::move(out);
}

}  // namespace

std::optional<std::string> normalize_json(std::string_view text) {
    Document doc;
    if (!read_document(text, doc)) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    write_value(out, doc.nodes, doc.root);
    return out;
}

std::optional<std::string> redact_json_text(std::string_view text, std::span<const Replacement> replacements) {
    Document doc;
    if (!read_document(text, doc)) return std::nullopt;
    auto& nodes = doc.nodes;
    const auto& tokens = doc.tokens;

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
        return maps.emplace(node, map_offsets(text.substr(n.raw_begin, n.raw_end - n.raw_begin))).first->second;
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
    std::vector<std::vector<Mark>> marks(nodes.size());
    std::vector<bool> pattern_done(matcher.pattern_count(), false);
    bool any_mark = false;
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
            auto it = std::upper_bound(tokens.begin(), tokens.end(), pos,
                                       [](std::size_t p, const Token& t) { return p < t.end; });
            std::size_t covered = 0;
            bool ordinary = false;
            for (auto t = it; t != tokens.end() && t->begin < end; ++t) {
                if (t->end <= pos || t->begin == t->end) continue;
                const Node& n = nodes[t->node];
                // A snippet that starts or ends inside an escape sequence, or
                // holds one, is not in the decoded string as it stands.
                if (covered == 0 && n.kind == Kind::String && t->begin <= pos && end <= t->end &&
                    (!n.has_escape || literal(t->node, pos - t->begin, end - t->begin))) {
                    ordinary = true;
                    break;
                }
                marks[t->node].push_back({std::max(pos, t->begin), std::min(end, t->end), r});
                ++covered;
                any_mark = true;
            }
            if (ordinary) continue;
            // Nothing redactable under the snippet: only the raw text can be
            // rewritten, at the price of the document's validity.
            if (covered == 0) return redactor.apply(text);
        }
    }

    if (any_mark) {
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            if (marks[k].empty()) continue;
            Node& n = nodes[k];
            if (n.kind == Kind::String) {
                apply_string_marks(n, n.has_escape ? &offsets(static_cast<std::uint32_t>(k)) : nullptr, marks[k],
                                   replacements);
            } else {
                std::size_t r = marks[k].front().replacement;
                for (const auto& m : marks[k]) r = std::min(r, m.replacement);
                n.kind = Kind::String;
                n.str.assign(replacements[r].replacement);
            }
        }
    }

    // Every string, keys included, then has each snippet replaced in its
    // decoded content, finding by finding.
    for (auto& n : nodes) {
        if (n.kind == Kind::String && !n.str.empty()) n.str = redactor.apply(n.str);
    }
    // A redacted key may move; keys that became equal are both kept.
    auto by_key = [&](const Member& a, const Member& b) { return nodes[a.key].str < nodes[b.key].str; };
    for (auto& n : nodes) {
        if (n.kind == Kind::Object && !std::is_sorted(n.members.begin(), n.members.end(), by_key))
            std::stable_sort(n.members.begin(), n.members.end(), by_key);
    }

    std::string out;
    out.reserve(text.size());
    write_value(out, nodes, doc.root);
    return out;
}

}  // namespace nimbrel::inspector
