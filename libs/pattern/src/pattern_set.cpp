/*
 * Answers which numbered slots could match a text by running one RE2::Set built from the prefilter
 * forms of Patterns. Builder gathers forms per slot and marks slots that must always be
 * candidates, and build compiles them into a Compiled that maps each set index back to its slot.
 * candidates returns the always slots plus every slot with a hit. When the set is missing, the
 * text is over the limit, the bypass flag is set or RE2 reports an error, it returns every slot so
 * that nothing is ruled out by mistake. A process-wide atomic flag lets tests switch the prefilter
 * off.
 */
#include "nimbrel/pattern/pattern_set.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <atomic>
#include <stdexcept>

namespace nimbrel::pattern {
namespace {

// Relaxed ordering is enough because the flag guards no other data; it only chooses whether
// candidates skips the set.
std::atomic<bool> g_bypass{false};

}  // namespace

namespace testing {
void set_prefilter_bypass(bool bypass) { g_bypass.store(bypass, std::memory_order_relaxed); }
}  // namespace testing

bool prefilter_bypassed() { return g_bypass.load(std::memory_order_relaxed); }

// A Candidates marked as all is never empty; otherwise it is empty only when every word of bits_
// is zero.
bool Candidates::none() const {
    if (all_) return false;
    for (auto w : bits_)
        if (w != 0) return false;
    return true;
}

// Built once by build and only read afterwards, since candidates, slots and active are const.
struct PatternSet::Compiled {
    std::size_t slots = 0;
    std::size_t max_text = 0;
    // Null when the set did not compile.
    std::unique_ptr<re2::RE2::Set> set;
    // Set index -> slot.
    std::vector<std::size_t> slot_of;
    // The slots that are candidates whatever the text.
    Candidates always;
};

// forms_ and always_ get one entry per slot up front, so add and always only index them; the limit
// is kMaxSlots because Candidates holds no more.
PatternSet::Builder::Builder(std::size_t slots) : slots_(slots), forms_(slots), always_(slots, false) {
    if (slots > Candidates::kMaxSlots) throw std::invalid_argument("PatternSet: too many slots");
}

PatternSet::Builder& PatternSet::Builder::add(std::size_t slot, const Pattern& p) {
    if (slot >= slots_) throw std::out_of_range("PatternSet: slot out of range");
    forms_[slot].push_back(p.prefilter_form());
    return *this;
}

PatternSet::Builder& PatternSet::Builder::always(std::size_t slot) {
    if (slot >= slots_) throw std::out_of_range("PatternSet: slot out of range");
    always_[slot] = true;
    return *this;
}

// The builder is const here, so build can be called again with other options.
PatternSet PatternSet::Builder::build(const Options& options) const {
    auto c = std::make_shared<Compiled>();
    c->slots = slots_;
    c->max_text = options.max_text;
    // The same option semantics as each Pattern's own RE2.
    re2::RE2::Options opts;
    opts.set_encoding(re2::RE2::Options::EncodingUTF8);
    opts.set_log_errors(false);
    opts.set_max_mem(options.max_mem);
    // UNANCHORED lets a form hit anywhere in the text, as a search would.
    auto set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
    for (std::size_t slot = 0; slot < slots_; ++slot) {
        // A slot with no forms has nothing that could rule it out, so it is always a candidate.
        if (always_[slot] || forms_[slot].empty()) {
            c->always.set(slot);
            continue;
        }
        for (const std::string& form : forms_[slot]) {
            // Each form already compiled as a Pattern, so this only fails
            // when the forms disagree with these options: then the slot
            // simply stays out of the set.
            if (set->Add(form, nullptr) < 0) {
                c->always.set(slot);
                break;
            }
            // RE2::Set hands out indices in order of successful Add calls, so entry k of slot_of
            // belongs to index k; for example, slot 0 with two forms and slot 1 with one give
            // slot_of [0, 0, 1].
            c->slot_of.push_back(slot);
        }
    }
    // If nothing was added or Compile fails (for example past max_mem), set stays null and
    // candidates falls back to every slot.
    if (!c->slot_of.empty() && set->Compile()) c->set = std::move(set);
    return PatternSet(std::move(c));
}

// Slot i holds pattern i alone.
PatternSet PatternSet::of(std::span<const Pattern> patterns, const Options& options) {
    Builder b(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) b.add(i, patterns[i]);
    return b.build(options);
}

PatternSet PatternSet::of(std::span<const Pattern> patterns) { return of(patterns, Options{}); }

Candidates PatternSet::candidates(std::string_view text) const {
    if (!c_ || !c_->set || prefilter_bypassed()) return Candidates::every();
    const Compiled& c = *c_;
    // A max_text of zero means no length limit.
    if (c.max_text != 0 && text.size() > c.max_text) return Candidates::every();
    // The hit vector is kept per thread and reused across calls.
    thread_local std::vector<int> hits;
    re2::RE2::Set::ErrorInfo info{re2::RE2::Set::kNoError};
    Candidates out = c.always;
    // False with kNoError means no form matched, so only the always slots remain.
    if (!c.set->Match(re2::StringPiece(text.data(), text.size()), &hits, &info)) {
        // Out of memory or inconsistent: nothing may be ruled out.
        if (info.kind != re2::RE2::Set::kNoError) return Candidates::every();
        return out;
    }
    for (int i : hits) {
        // An index that slot_of cannot map gives no slot to keep, so nothing is ruled out.
        if (i < 0 || static_cast<std::size_t>(i) >= c.slot_of.size()) return Candidates::every();
        out.set(c.slot_of[static_cast<std::size_t>(i)]);
    }
    return out;
}

std::size_t PatternSet::slots() const { return c_ ? c_->slots : 0; }
bool PatternSet::active() const { return c_ && c_->set; }

}  // namespace nimbrel::pattern
