// Mechanical rewrite of a Perl-style pattern with Unicode meanings into a
// pattern that RE2 runs with the same matches (see pattern.hpp).
#include <cctype>
#include <string>
#include <vector>

#include "nimbrel/pattern/pattern.hpp"
#include "nimbrel/pattern/unicode_classes.hpp"

namespace nimbrel::pattern {
namespace {

// The class an escape letter names, and whether it is the complement.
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

std::string bracket(UnicodeClass cls, bool negated) { return (negated ? "[^" : "[") + class_body(cls) + "]"; }

// Every non-ASCII code point (surrogates too: RE2 may take their encoding).
constexpr std::string_view kNonAscii = "\\x{80}-\\x{10FFFF}";

class Rewriter {
public:
    // `relaxed`: the prefilter form (see Rewritten::prefilter); `inverted`:
    // what is written here will be complemented, so widening must narrow.
    explicit Rewriter(std::string_view in, bool relaxed = false, bool inverted = false)
        : in_(in), relaxed_(relaxed), inverted_(inverted) {}

    Result<Rewritten> run() {
        copy_flag_groups();
        if (auto s = leading_context(); !s) return std::unexpected(s.error());
        while (i_ < in_.size()) {
            Status s = step();
            if (!s) return std::unexpected(s.error());
        }
        // A leading neighbour shifts where RE2 sees a match start; with a
        // bare top-level alternative beside it, leftmost would no longer mean
        // leftmost in the text.
        if (r_.lead_group > 0 && top_level_alternative_)
            return std::unexpected(error("a leading boundary needs its alternatives inside a group").error());
        r_.re2 = std::move(out_);
        if (relaxed_) return std::move(r_);
        if (r_.lead_group > 0) {
            r_.re2_after_start = r_.re2;
            auto at = r_.re2_after_start.find("(\\A|", lead_pos_);
            if (at == lead_pos_) r_.re2_after_start.erase(at + 1, 3);
        }
        return std::move(r_);
    }

private:
    Status error(const std::string& what) const {
        return fail(what + " at offset " + std::to_string(i_) + " of pattern " + std::string(in_));
    }
    bool at(std::string_view s) const { return in_.substr(i_, s.size()) == s; }

    // "(?i)" and the like in front are copied as they are.
    void copy_flag_groups() {
        while (at("(?")) {
            std::size_t j = i_ + 2;
            while (j < in_.size() && (std::isalpha(static_cast<unsigned char>(in_[j])) || in_[j] == '-')) ++j;
            if (j == i_ + 2 || j >= in_.size() || in_[j] != ')') return;
            out_.append(in_.substr(i_, j + 1 - i_));
            i_ = j + 1;
        }
    }

    int new_group() { return ++r_.group_count; }

    // A whole bracketed class outside any bracket.
    std::string class_bracket(UnicodeClass cls, bool negated) const {
        if (!relaxed_) return bracket(cls, negated);
        if (inverted_) return "[" + ascii_body(cls, negated) + "]";
        return "[" + ascii_body(cls, negated) + std::string(kNonAscii) + "]";
    }

    // A class escape inside a bracket that is complemented (`^`) or not.
    std::string class_in_bracket(UnicodeClass cls, bool negated, bool bracket_negated) const {
        if (!relaxed_) return negated ? complement_body(cls) : class_body(cls);
        // Wider where the bracket's members count, narrower where they are
        // complemented, so the bracket as a whole only widens.
        if (bracket_negated == inverted_) return ascii_body(cls, negated) + std::string(kNonAscii);
        return ascii_body(cls, negated);
    }

    // True when nothing can be matched after offset j: only closing
    // parentheses follow, or alternatives that belong to another branch. A
    // consumed neighbour is only a faithful lookaround at such a place.
    bool nothing_follows(std::size_t j) const {
        int depth = 0;
        bool skipping = false;
        int skip_depth = 0;
        while (j < in_.size()) {
            char c = in_[j];
            if (c == '\\') {
                if (!skipping) return false;
                j += 2;
                continue;
            }
            if (c == '[') {
                if (!skipping) return false;
                ++j;
                if (j < in_.size() && in_[j] == '^') ++j;
                if (j < in_.size() && in_[j] == ']') ++j;
                while (j < in_.size() && in_[j] != ']') j += in_[j] == '\\' ? 2 : 1;
                ++j;
                continue;
            }
            if (c == '(') {
                if (!skipping) return false;
                ++depth;
            } else if (c == ')') {
                --depth;
                if (skipping && depth < skip_depth) skipping = false;
            } else if (c == '|') {
                if (!skipping) {
                    skipping = true;
                    skip_depth = depth;
                }
            } else if (!skipping) {
                return false;
            }
            ++j;
        }
        return true;
    }

    Status leading_context() {
        lead_pos_ = out_.size();
        if (at("\\b")) {
            i_ += 2;
            r_.lead_group = new_group();
            out_ += "(\\A|" + class_bracket(UnicodeClass::Word, true) + ")";
            return {};
        }
        if (at("(?<=") || at("(?<!")) {
            bool negative = in_[i_ + 3] == '!';
            i_ += 4;
            auto body = lookaround_body(negative, "\\A");
            if (!body) return std::unexpected(body.error());
            r_.lead_group = new_group();
            out_ += "(" + *body + ")";
        }
        return {};
    }

    // The inside of a lookaround, up to its closing parenthesis, as the
    // alternatives of a consumed neighbour. A negative one must be a single
    // class, which is complemented and joined by the text edge `anchor`.
    Result<std::string> lookaround_body(bool negative, std::string_view anchor) {
        std::size_t close = in_.find(')', i_);
        if (close == std::string_view::npos) return std::unexpected(error("unclosed lookaround").error());
        std::string_view inner = in_.substr(i_, close - i_);
        std::string out;
        if (negative) {
            auto cls = complement_of(inner);
            if (!cls) return std::unexpected(error("negative lookaround must hold one character class").error());
            // Before a lookbehind's \A alternative the neighbour would win at
            // offset 0 and hide a match that starts there.
            out = anchor == "\\A" ? std::string(anchor) + "|" + *cls : *cls + "|" + std::string(anchor);
        } else {
            // Positive: one class, \A or \z, or alternatives of these.
            Rewriter inner_rw(inner, relaxed_, inverted_);
            while (inner_rw.i_ < inner.size()) {
                if (inner_rw.at("(")) return std::unexpected(error("groups are not allowed in a lookaround").error());
                Status s = inner_rw.step();
                if (!s) return std::unexpected(s.error());
            }
            out = inner_rw.out_;
            if (anchor == "\\A" && out.size() > 3 && out.ends_with("|\\A"))
                out = "\\A|" + out.substr(0, out.size() - 3);
        }
        i_ = close + 1;
        return out;
    }

    // The complement of one class atom: \w-style escape or [...] bracket.
    std::optional<std::string> complement_of(std::string_view atom) {
        UnicodeClass cls;
        bool neg;
        if (atom.size() == 2 && atom[0] == '\\' && class_escape(atom[1], cls, neg)) return class_bracket(cls, !neg);
        if (atom.size() >= 3 && atom.front() == '[' && atom.back() == ']') {
            Rewriter rw(atom, relaxed_, !inverted_);
            if (!rw.copy_bracket() || rw.i_ != atom.size()) return std::nullopt;
            std::string b = rw.out_;
            if (b.size() > 2 && b[1] == '^') return "[" + b.substr(2);
            return "[^" + b.substr(1);
        }
        return std::nullopt;
    }

    // Copies a bracketed class starting at '[', spelling out class escapes.
    bool copy_bracket() {
        out_ += '[';
        ++i_;
        bool negated_bracket = false;
        if (at("^")) {
            out_ += '^';
            ++i_;
            negated_bracket = true;
        }
        if (at("]")) {
            out_ += "\\]";
            ++i_;
        }
        while (i_ < in_.size()) {
            char c = in_[i_];
            if (c == ']') {
                out_ += ']';
                ++i_;
                return true;
            }
            if (c == '[' && at("[:")) {
                std::size_t end = in_.find(":]", i_ + 2);
                if (end == std::string_view::npos) return false;
                out_.append(in_.substr(i_, end + 2 - i_));
                i_ = end + 2;
                continue;
            }
            if (c == '\\' && i_ + 1 < in_.size()) {
                UnicodeClass cls;
                bool neg;
                if (class_escape(in_[i_ + 1], cls, neg)) {
                    out_ += class_in_bracket(cls, neg, negated_bracket);
                    i_ += 2;
                    continue;
                }
                copy_escape();
                continue;
            }
            out_ += c;
            ++i_;
        }
        return false;
    }

    // Copies an escape other than a class escape: \x{..}, \p{..}, \Q..\E is
    // not used by any table, a plain two-character escape otherwise.
    void copy_escape() {
        char e = in_[i_ + 1];
        if ((e == 'x' || e == 'p' || e == 'P') && i_ + 2 < in_.size() && in_[i_ + 2] == '{') {
            std::size_t end = in_.find('}', i_);
            if (end != std::string_view::npos) {
                out_.append(in_.substr(i_, end + 1 - i_));
                i_ = end + 1;
                return;
            }
        }
        out_.append(in_.substr(i_, 2));
        i_ += 2;
    }

    Status step() {
        char c = in_[i_];
        if (c == '\\') {
            if (i_ + 1 >= in_.size()) return error("trailing backslash");
            char e = in_[i_ + 1];
            UnicodeClass cls;
            bool neg;
            if (class_escape(e, cls, neg)) {
                out_ += class_bracket(cls, neg);
                i_ += 2;
                return {};
            }
            if (e == 'b') {
                if (!nothing_follows(i_ + 2)) return error("a word boundary is only supported at the start or the end");
                i_ += 2;
                r_.trail_groups.push_back(new_group());
                out_ += '(';
                out_ += class_bracket(UnicodeClass::Word, true);
                out_ += "|\\z)";
                return {};
            }
            if (e == 'B' || e == 'Z' || e == 'G' || std::isdigit(static_cast<unsigned char>(e)) || e == 'k')
                return error(std::string("unsupported escape \\") + e);
            copy_escape();
            return {};
        }
        if (c == '[') {
            if (!copy_bracket()) return error("unclosed character class");
            return {};
        }
        if (c == '|' && depth_ == 0) top_level_alternative_ = true;
        if (c == ')') --depth_;
        if (c == '(') {
            ++depth_;
            if (!at("(?")) {
                out_ += "(?:";
                ++i_;
                return {};
            }
            if (at("(?=") || at("(?!")) {
                bool negative = in_[i_ + 2] == '!';
                i_ += 3;
                auto body = lookaround_body(negative, "\\z");
                if (!body) return std::unexpected(body.error());
                if (!nothing_follows(i_)) return error("a lookahead is only supported at the end");
                --depth_;
                r_.trail_groups.push_back(new_group());
                out_ += "(" + *body + ")";
                return {};
            }
            if (at("(?<=") || at("(?<!")) return error("a lookbehind is only supported at the start");
            if (at("(?P<") ||
                (at("(?<") && i_ + 3 < in_.size() && std::isalpha(static_cast<unsigned char>(in_[i_ + 3])))) {
                std::size_t end = in_.find('>', i_);
                if (end == std::string_view::npos) return error("unclosed group name");
                out_ += "(?:";
                i_ = end + 1;
                return {};
            }
            // (?:...), (?i), (?i:...): copied.
            out_ += "(?";
            i_ += 2;
            return {};
        }
        out_ += c;
        ++i_;
        return {};
    }

    std::string_view in_;
    bool relaxed_ = false;
    bool inverted_ = false;
    std::size_t i_ = 0;
    std::size_t lead_pos_ = 0;
    int depth_ = 0;
    bool top_level_alternative_ = false;
    std::string out_;
    Rewritten r_;
};

// The pattern's top-level alternatives (escapes, classes and groups kept whole).
std::vector<std::string_view> branches(std::string_view s) {
    std::vector<std::string_view> out;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\') {
            ++i;
        } else if (c == '[') {
            ++i;
            if (i < s.size() && s[i] == '^') ++i;
            if (i < s.size() && s[i] == ']') ++i;
            while (i < s.size() && s[i] != ']') i += s[i] == '\\' ? 2 : 1;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == '|' && depth == 0) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(s.substr(start));
    return out;
}

bool every_branch_trailed(std::string_view s, int depth);

// Does this alternative end in \b or a lookahead, or in a group all of whose
// alternatives do?
bool branch_trailed(std::string_view b, int depth) {
    if (depth > 32 || b.empty()) return false;
    // Find where the final atom starts by walking the branch.
    std::size_t last = std::string_view::npos;
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < b.size(); ++i) {
        char c = b[i];
        if (c == '\\') {
            if (open.empty()) last = i;
            ++i;
        } else if (c == '[') {
            if (open.empty()) last = i;
            ++i;
            if (i < b.size() && b[i] == '^') ++i;
            if (i < b.size() && b[i] == ']') ++i;
            while (i < b.size() && b[i] != ']') i += b[i] == '\\' ? 2 : 1;
        } else if (c == '(') {
            if (open.empty()) last = i;
            open.push_back(i);
        } else if (c == ')') {
            if (!open.empty()) open.pop_back();
        } else if (open.empty()) {
            last = i;
        }
    }
    if (last == std::string_view::npos) return false;
    std::string_view atom = b.substr(last);
    if (atom == "\\b") return true;
    if (atom.size() < 2 || atom.front() != '(' || atom.back() != ')') return false;
    if (atom.starts_with("(?=") || atom.starts_with("(?!")) return true;
    std::string_view inner = atom.substr(1, atom.size() - 2);
    if (inner.starts_with("?:"))
        inner.remove_prefix(2);
    else if (inner.starts_with("?"))
        return false;
    return every_branch_trailed(inner, depth + 1);
}

bool every_branch_trailed(std::string_view s, int depth) {
    for (auto b : branches(s))
        if (!branch_trailed(b, depth)) return false;
    return true;
}

}  // namespace

Result<Rewritten> rewrite(std::string_view perl_pattern) {
    auto r = Rewriter(perl_pattern).run();
    if (r) {
        // Same structure, so it cannot fail where the exact form did not.
        auto loose = Rewriter(perl_pattern, true).run();
        if (!loose) return std::unexpected(loose.error());
        r->prefilter = std::move(loose->re2);
    }
    if (r && !r->trail_groups.empty()) {
        std::string_view body = perl_pattern;
        while (body.starts_with("(?")) {
            auto close = body.find(')');
            auto colon = body.find(':');
            if (close == std::string_view::npos || colon < close) break;
            body.remove_prefix(close + 1);
        }
        r->always_trailed = every_branch_trailed(body, 0);
    }
    return r;
}

}  // namespace nimbrel::pattern
