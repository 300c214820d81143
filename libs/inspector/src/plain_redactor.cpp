#include "plain_redactor.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>

namespace nimbrel::inspector::detail {

std::string redact_sequential(std::string_view text, std::span<const Replacement> replacements) {
    std::string current(text);
    std::string next;
    for (const auto& r : replacements) {
        // An empty snippet "occurs" between every two characters; replacing
        // it would only corrupt the text.
        if (r.snippet.empty()) continue;
        std::string_view cur(current);
        std::size_t pos = cur.find(r.snippet);
        if (pos == std::string_view::npos) continue;
        next.clear();
        next.reserve(current.size());
        std::size_t from = 0;
        while (pos != std::string_view::npos) {
            next.append(cur.substr(from, pos - from));
            next.append(r.replacement);
            from = pos + r.snippet.size();
            pos = cur.find(r.snippet, from);
        }
        next.append(cur.substr(from));
        current.swap(next);
    }
    return current;
}

SnippetMatcher::SnippetMatcher(std::span<const Replacement> replacements) {
    nodes_.emplace_back();
    std::unordered_map<std::string_view, int> ids;
    pattern_of_.reserve(replacements.size());
    std::size_t trie_bytes = 0;
    for (const auto& r : replacements) {
        if (r.snippet.empty()) {
            pattern_of_.push_back(-1);
            continue;
        }
        auto [it, inserted] = ids.emplace(r.snippet, static_cast<int>(lengths_.size()));
        pattern_of_.push_back(it->second);
        if (!inserted) continue;
        first_replacement_.push_back(pattern_of_.size() - 1);
        lengths_.push_back(r.snippet.size());
        trie_bytes += r.snippet.size();
        if (trie_bytes > kMaxTrieBytes) usable_ = false;
        if (!usable_) continue;
        std::int32_t node = 0;
        for (unsigned char c : r.snippet) {
            std::int32_t nx = child(node, c);
            if (nx < 0) {
                nx = static_cast<std::int32_t>(nodes_.size());
                auto& edges = nodes_[static_cast<std::size_t>(node)].next;
                edges.insert(std::upper_bound(edges.begin(), edges.end(), std::make_pair(c, std::int32_t{-1})),
                             {c, nx});
                nodes_.emplace_back();
            }
            node = nx;
        }
        nodes_[static_cast<std::size_t>(node)].output = it->second;
    }
    if (!usable_) nodes_.assign(1, Node{});
    // Failure links in breadth-first order.
    std::deque<std::int32_t> queue;
    for (const auto& [c, nx] : nodes_[0].next) {
        nodes_[static_cast<std::size_t>(nx)].fail = 0;
        queue.push_back(nx);
    }
    while (!queue.empty()) {
        std::int32_t node = queue.front();
        queue.pop_front();
        for (const auto& [c, nx] : nodes_[static_cast<std::size_t>(node)].next) {
            std::int32_t f = nodes_[static_cast<std::size_t>(node)].fail;
            std::int32_t target = 0;
            for (;;) {
                std::int32_t t = child(f, c);
                if (t >= 0 && t != nx) {
                    target = t;
                    break;
                }
                if (f == 0) break;
                f = nodes_[static_cast<std::size_t>(f)].fail;
            }
            Node& n = nodes_[static_cast<std::size_t>(nx)];
            n.fail = target;
            const Node& fn = nodes_[static_cast<std::size_t>(target)];
            n.output_link = fn.output >= 0 ? target : fn.output_link;
            queue.push_back(nx);
        }
    }
    flatten();
}

void SnippetMatcher::flatten() {
    std::size_t n = nodes_.size();
    edge_begin_.assign(n + 1, 0);
    fail_.resize(n);
    output_.resize(n);
    output_link_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        edge_begin_[i + 1] = edge_begin_[i] + static_cast<std::uint32_t>(nodes_[i].next.size());
        fail_[i] = nodes_[i].fail;
        output_[i] = nodes_[i].output;
        output_link_[i] = nodes_[i].output_link;
        for (const auto& [c, t] : nodes_[i].next) {
            edge_byte_.push_back(c);
            edge_target_.push_back(t);
        }
    }
    emits_.resize(n);
    for (std::size_t i = 0; i < n; ++i) emits_[i] = output_[i] >= 0 || output_link_[i] >= 0 ? 1 : 0;
    for (int c = 0; c < 256; ++c) {
        std::int32_t t = child(0, static_cast<unsigned char>(c));
        root_[c] = t < 0 ? 0 : t;
    }
    build_dense();
    nodes_.clear();
    nodes_.shrink_to_fit();
}

void SnippetMatcher::build_dense() {
    // Bytes that occur in no snippet all behave alike: one class for them.
    std::array<bool, 256> used{};
    for (unsigned char c : edge_byte_) used[c] = true;
    std::size_t classes = 1;
    std::array<std::uint8_t, 256> class_of{};
    for (int c = 0; c < 256; ++c)
        if (used[static_cast<std::size_t>(c)]) {
            class_of[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(classes);
            ++classes;
        }
    if (classes > 255) return;  // every byte used: keep the sparse form
    const std::size_t states = nodes_.size();
    if (states * classes > kMaxDenseEntries) return;
    // Every row but the root's is copied whole from its failure row before
    // its own edges go in, so only the root's needs clearing: no pass over a
    // table of megabytes before it is filled.
    dense_ = std::make_unique_for_overwrite<std::int32_t[]>(states * classes);
    std::fill_n(dense_.get(), classes, 0);
    // Breadth-first, so a state's failure target is complete before it.
    std::vector<std::int32_t> order;
    order.reserve(states);
    order.push_back(0);
    for (std::size_t i = 0; i < order.size(); ++i)
        for (const auto& [c, nx] : nodes_[static_cast<std::size_t>(order[i])].next) order.push_back(nx);
    for (std::int32_t st : order) {
        const auto base = static_cast<std::size_t>(st) * classes;
        // A state goes where its failure state goes, except along its own edges.
        if (st != 0) {
            const auto fail_base = static_cast<std::size_t>(fail_[static_cast<std::size_t>(st)]) * classes;
            std::copy_n(dense_.get() + fail_base, classes, dense_.get() + base);
        }
        for (const auto& [c, nx] : nodes_[static_cast<std::size_t>(st)].next) dense_[base + class_of[c]] = nx;
    }
    classes_ = classes;
    class_of_ = class_of;
}

std::int32_t SnippetMatcher::child(std::int32_t node, unsigned char c) const {
    if (!nodes_.empty()) {  // still building
        const auto& edges = nodes_[static_cast<std::size_t>(node)].next;
        auto it = std::lower_bound(
            edges.begin(), edges.end(), c,
            [](const std::pair<unsigned char, std::int32_t>& e, unsigned char v) { return e.first < v; });
        return it != edges.end() && it->first == c ? it->second : -1;
    }
    std::uint32_t b = edge_begin_[static_cast<std::size_t>(node)];
    std::uint32_t e = edge_begin_[static_cast<std::size_t>(node) + 1];
    for (std::uint32_t k = b; k < e; ++k) {
        if (edge_byte_[k] == c) return edge_target_[k];
        if (edge_byte_[k] > c) break;
    }
    return -1;
}

std::int32_t SnippetMatcher::step(std::int32_t state, unsigned char c) const {
    if (classes_ != 0) return dense_[static_cast<std::size_t>(state) * classes_ + class_of_[c]];
    for (;;) {
        if (state == 0) return root_[c];
        std::int32_t nx = child(state, c);
        if (nx >= 0) return nx;
        state = fail_[static_cast<std::size_t>(state)];
    }
}

bool SnippetMatcher::find_all(std::string_view text, std::vector<Occurrence>& out, std::size_t cap) const {
    out.clear();
    if (!usable_) return false;
    if (lengths_.empty()) return true;
    // Found in text order, then ordered by pattern: with a counting sort
    // when there are many (the positions of each pattern are already
    // ascending), else with a plain sort, so that a short text (one JSON
    // string of many) pays nothing per pattern.
    std::vector<Occurrence> found;
    // Every occurrence that ends at byte i, in state `state`; false past the cap.
    auto report = [&](std::int32_t state, std::size_t i) {
        auto st = static_cast<std::size_t>(state);
        for (std::int32_t o = output_[st] >= 0 ? state : output_link_[st]; o >= 0;
             o = output_link_[static_cast<std::size_t>(o)]) {
            int p = output_[static_cast<std::size_t>(o)];
            found.push_back({p, i + 1 - lengths_[static_cast<std::size_t>(p)]});
            if (found.size() > cap) return false;
        }
        return true;
    };
    std::int32_t state = 0;
    if (classes_ != 0) {
        // The table walk alone, with one flag per state for "an occurrence
        // ends here": the loop most bytes of a large body go through.
        const std::int32_t* dense = dense_.get();
        const std::uint8_t* emits = emits_.data();
        const std::uint8_t* class_of = class_of_.data();
        const std::size_t classes = classes_;
        const char* bytes = text.data();
        const std::size_t n = text.size();
        for (std::size_t i = 0; i < n; ++i) {
            state = dense[static_cast<std::size_t>(state) * classes + class_of[static_cast<unsigned char>(bytes[i])]];
            if (emits[static_cast<std::size_t>(state)] != 0 && !report(state, i)) return false;
        }
    } else {
        for (std::size_t i = 0; i < text.size(); ++i) {
            state = step(state, static_cast<unsigned char>(text[i]));
            auto st = static_cast<std::size_t>(state);
            if (output_[st] < 0 && output_link_[st] < 0) continue;
            if (!report(state, i)) return false;
        }
    }
    if (found.size() < lengths_.size() / 4) {
        std::sort(found.begin(), found.end());
        out = std::move(found);
        return true;
    }
    std::vector<std::size_t> per_pattern(lengths_.size() + 1, 0);
    for (const auto& o : found) ++per_pattern[static_cast<std::size_t>(o.pattern) + 1];
    for (std::size_t p = 1; p < per_pattern.size(); ++p) per_pattern[p] += per_pattern[p - 1];
    out.resize(found.size());
    for (const auto& o : found) out[per_pattern[static_cast<std::size_t>(o.pattern)]++] = o;
    return true;
}

std::span<const SnippetMatcher::Occurrence> SnippetMatcher::of_pattern(const std::vector<Occurrence>& all,
                                                                       int pattern) {
    auto lo = std::lower_bound(all.begin(), all.end(), Occurrence{pattern, 0});
    auto hi = std::lower_bound(lo, all.end(), Occurrence{pattern + 1, 0});
    return {lo, hi};
}

bool SnippetMatcher::any_in(std::string_view text) const {
    if (!usable_) return true;
    if (lengths_.empty()) return false;
    std::int32_t state = 0;
    for (char ch : text) {
        state = step(state, static_cast<unsigned char>(ch));
        auto st = static_cast<std::size_t>(state);
        if (output_[st] >= 0 || output_link_[st] >= 0) return true;
    }
    return false;
}

namespace {

// Whether an occurrence of `s` could cross a boundary of, or contain, an
// inserted `r`: a suffix of r that begins s, a prefix of r that ends s, or
// r inside s.
bool may_touch(std::string_view r, std::string_view s) {
    if (s.find(r) != std::string_view::npos) return true;
    std::size_t most = std::min(r.size(), s.size());
    for (std::size_t k = 1; k < most + 1; ++k) {
        if (k < s.size() && r.substr(r.size() - k) == s.substr(0, k)) return true;
        if (k < s.size() && r.substr(0, k) == s.substr(s.size() - k)) return true;
    }
    return false;
}

// Pairs worth checking one by one before the fast path is given up.
constexpr std::size_t kMaxPairChecks = 200'000;

}  // namespace

PlainRedactor::PlainRedactor(std::span<const Replacement> replacements)
    : replacements_(replacements), matcher_(replacements) {
    if (matcher_.pattern_count() == 0 || !matcher_.usable()) return;
    std::vector<std::string_view> texts;  // distinct replacement texts
    std::vector<std::string_view> snippets;
    {
        std::unordered_map<std::string_view, bool> seen_r, seen_s;
        for (const auto& r : replacements) {
            if (r.snippet.empty()) continue;
            if (seen_r.emplace(r.replacement, true).second) texts.push_back(r.replacement);
            if (seen_s.emplace(r.snippet, true).second) snippets.push_back(r.snippet);
        }
    }
    std::bitset<256> edges;
    for (auto r : texts) {
        // An empty replacement joins the text around it into new occurrences.
        if (r.empty()) return;
        // A replacement that holds a snippet gets replaced by a later pass.
        if (matcher_.any_in(r)) return;
        edges.set(static_cast<unsigned char>(r.front()));
        edges.set(static_cast<unsigned char>(r.back()));
    }
    std::size_t checks = 0;
    for (auto s : snippets) {
        bool has_edge =
            std::any_of(s.begin(), s.end(), [&](char c) { return edges.test(static_cast<unsigned char>(c)); });
        if (!has_edge) continue;
        for (auto r : texts) {
            if (++checks > kMaxPairChecks) return;
            if (may_touch(r, s)) return;
        }
    }
    fast_ = true;
}

std::string PlainRedactor::apply(std::string_view text) const {
    if (fast_) {
        bool ok = false;
        std::string out = apply_fast(text, ok);
        if (ok) return out;
    }
    return redact_sequential(text, replacements_);
}

std::string PlainRedactor::apply_fast(std::string_view text, bool& ok) const {
    std::vector<SnippetMatcher::Occurrence> occ;
    ok = matcher_.find_all(text, occ, 4 * text.size() + 1024);
    if (!ok) return {};
    if (occ.empty()) return std::string(text);
    struct Hit {
        std::size_t begin, end, replacement;
    };
    std::vector<Hit> hits;
    std::map<std::size_t, std::size_t> taken;  // begin -> end of replaced regions, disjoint
    auto free_span = [&](std::size_t b, std::size_t e) {
        auto it = taken.upper_bound(b);
        if (it != taken.end() && it->first < e) return false;
        if (it != taken.begin() && std::prev(it)->second > b) return false;
        return true;
    };
    // Pattern ids follow the first replacement of each snippet, so walking the
    // occurrences pattern by pattern is walking the replacements in order; a
    // later replacement of the same snippet finds nothing the first one left.
    for (std::size_t k = 0; k < occ.size();) {
        const int p = occ[k].pattern;
        const std::size_t i = matcher_.first_replacement(p);
        const std::size_t len = matcher_.length_of(p);
        std::size_t cursor = 0;
        for (; k < occ.size() && occ[k].pattern == p; ++k) {
            std::size_t b = occ[k].begin;
            if (b < cursor || !free_span(b, b + len)) continue;
            taken.emplace(b, b + len);
            hits.push_back({b, b + len, i});
            cursor = b + len;
        }
    }
    if (hits.empty()) return std::string(text);
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (const auto& h : hits) {
        out.append(text.substr(from, h.begin - from));
        out.append(replacements_[h.replacement].replacement);
        from = h.end;
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace nimbrel::inspector::detail
