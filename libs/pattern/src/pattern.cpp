#include "nimbrel/pattern/pattern.hpp"

#include <re2/re2.h>

#include <mutex>

#include "nimbrel/base/text.hpp"

namespace nimbrel::pattern {
namespace {

re2::RE2::Options engine_options() {
    re2::RE2::Options opts;
    opts.set_encoding(re2::RE2::Options::EncodingUTF8);
    opts.set_log_errors(false);
    // RE2's default budget: measured as fast as a larger one on these
    // tables, and it bounds what hostile text can make each DFA cache grow to.
    opts.set_max_mem(8 << 20);
    return opts;
}

}  // namespace

struct Pattern::Compiled {
    std::string source;
    Rewritten form;
    std::unique_ptr<re2::RE2> re;
    // Only for patterns with a leading neighbour that may be the text start,
    // and only needed by a search that steps back to offset 0: compiled at
    // the first such search. Compiled up front, these second forms were a
    // quarter of the detectors' start-up (half of the identifier table's).
    // It cannot fail where `re` compiled: it is `re` with the "\A|"
    // alternative of the leading group taken out.
    bool has_after_start = false;
    mutable std::once_flag after_start_once;
    mutable std::unique_ptr<re2::RE2> re_after_start;

    const re2::RE2* after_start() const {
        std::call_once(after_start_once,
                       [this] { re_after_start = std::make_unique<re2::RE2>(form.re2_after_start, engine_options()); });
        return re_after_start.get();
    }
};

Result<Pattern> Pattern::compile(const PatternSpec& spec) {
    auto form = rewrite(spec.effective());
    if (!form) return std::unexpected(form.error().context("rewriting pattern " + std::string(spec.source)));
    if (form->group_count > 15) return fail("pattern " + std::string(spec.source) + " needs too many neighbour groups");
    auto c = std::make_shared<Compiled>();
    c->source = std::string(spec.source);
    c->form = std::move(*form);
    c->re = std::make_unique<re2::RE2>(c->form.re2, engine_options());
    if (!c->re->ok()) return fail("compiling pattern " + c->source + ": " + c->re->error());
    c->has_after_start = !c->form.re2_after_start.empty() && c->form.re2_after_start != c->form.re2;
    return Pattern(std::move(c));
}

Pattern Pattern::compile_constant(const PatternSpec& spec) {
    auto p = compile(spec);
    if (!p) throw std::logic_error(p.error().full_text());
    return std::move(*p);
}

std::optional<Span> Pattern::find(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    const Rewritten& f = c_->form;
    // Group 0 plus the neighbour groups; the tables' own captures were
    // turned into plain groups, so there are no others.
    re2::StringPiece groups[16];
    int n = 1 + f.group_count;
    if (n > 16) n = 16;
    re2::StringPiece sp(text.data(), text.size());
    const re2::RE2* re = c_->re.get();
    std::size_t start = from;
    if (f.lead_group > 0 && from > 0) {
        // Step back so the leading neighbour can be the character before
        // `from`; the match itself then still begins at or after `from`.
        do --start;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80);
        if (start == 0 && c_->has_after_start) re = c_->after_start();
    }
    // The DFA alone gives the whole match. Each neighbour is exactly one
    // code point unless it is the text edge, so away from the edges the span
    // follows without the slower search for the groups.
    if (!re->Match(sp, start, text.size(), re2::RE2::UNANCHORED, groups, 1)) return std::nullopt;
    auto offset = [&](const char* p) { return static_cast<std::size_t>(p - text.data()); };
    const std::size_t a = offset(groups[0].data()), b = a + groups[0].size();
    const bool lead = f.lead_group > 0, trail = !f.trail_groups.empty();
    if ((!lead || a > 0) && (!trail || (f.always_trailed && b < text.size())) && (b > a || (!lead && !trail))) {
        Span s{a, b};
        if (lead) {
            std::size_t p = a;
            decode_utf8(text, p);
            s.begin = p;
        }
        if (trail) {
            std::size_t p = b - 1;
            while (p > a && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
            s.end = p;
        }
        return s;
    }
    if (n == 1) return Span{a, b};
    if (!re->Match(sp, start, text.size(), re2::RE2::UNANCHORED, groups, n)) return std::nullopt;
    Span s{offset(groups[0].data()), offset(groups[0].data()) + groups[0].size()};
    if (lead && f.lead_group < n && groups[f.lead_group].data() != nullptr)
        s.begin = offset(groups[f.lead_group].data()) + groups[f.lead_group].size();
    for (int g : f.trail_groups) {
        if (g < n && groups[g].data() != nullptr) {
            s.end = offset(groups[g].data());
            break;
        }
    }
    return s;
}

std::vector<Span> Pattern::find_all(std::string_view text) const {
    std::vector<Span> out;
    for_each(text, [&](Span s) {
        out.push_back(s);
        return true;
    });
    return out;
}

std::size_t Pattern::next_code_point(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return text.size() + 1;
    decode_utf8(text, pos);
    return pos;
}

const std::string& Pattern::source() const { return c_->source; }
const std::string& Pattern::re2_form() const { return c_->form.re2; }
const std::string& Pattern::prefilter_form() const { return c_->form.prefilter; }

void for_each_index(std::size_t count, const std::function<void(std::size_t)>& fn, const RunAll& run_all) {
    if (!run_all || count < 2) {
        for (std::size_t i = 0; i < count; ++i) fn(i);
        return;
    }
    std::vector<std::function<void()>> tasks;
    tasks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) tasks.emplace_back([&fn, i] { fn(i); });
    run_all(tasks);
}

std::vector<Pattern> compile_constants(std::size_t count, const std::function<const PatternSpec&(std::size_t)>& spec,
                                       const RunAll& run_all) {
    return make_each<Pattern>(
        count, [&](std::size_t i) { return Pattern::compile_constant(spec(i)); }, run_all);
}

}  // namespace nimbrel::pattern
