/*
 * Implements the inspection engine on top of a heap-held State that carries the detector set, both
 * extension slots, the optional entropy detector, the OCR engine, the clock and the running
 * policy. Each inspection loads one compiled policy snapshot, returns an allow result when the
 * policy is paused, runs the detectors of its path in a fixed order, decides the action from every
 * finding, then drops disabled categories and builds the result. replace_policy compiles and swaps
 * a snapshot under the provenance write lock. If it throws, provenance is marked poisoned, and
 * every later provenance read or replacement throws. The builders take the engine as an rvalue and
 * are meant for the time before it is shared.
 */
#include "nimbrel/inspector/inspector.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "nimbrel/inspector/redaction.hpp"

namespace nimbrel::inspector {

using common::Action;
using common::Finding;
using common::InspectionResult;

namespace {

using Snapshot = std::shared_ptr<const policy::CompiledPolicy>;

// A shared pointer that is read and swapped atomically. The mutex guards
// only the pointer copy, never an inspection, so a replacement waits for no
// inspection and no inspection waits for a compile. (libstdc++ 12's
// std::atomic<std::shared_ptr> hides its lock from ThreadSanitizer.)
class SnapshotCell {
public:
    // The caller gets its own reference, so a snapshot stays alive for the whole inspection even
    // if a replacement swaps it out meanwhile.
    Snapshot load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(Snapshot next) {
        {
            std::lock_guard lock(mutex_);
            value_.swap(next);
        }
        // The old snapshot, if this was its last reference, is destroyed here,
        // outside the lock.
    }

private:
    mutable std::mutex mutex_;
    Snapshot value_;
};

}  // namespace

// State sits behind a unique_ptr so the defaulted move operations only move one pointer; a
// moved-from Inspector has a null state_, and every member dereferences it.
struct Inspector::State {
    DetectorSet detectors;
    std::unique_ptr<Detector> extra_first;   // both paths
    std::unique_ptr<Detector> extra_second;  // prompt path only
    std::shared_ptr<const Detector> entropy;
    std::shared_ptr<file_inspector::OcrEngine> ocr;
    Clock clock = system_clock();

    // The running policy. Each inspection takes its own reference to one
    // snapshot; a replacement swaps in a new one without waiting for them.
    SnapshotCell policy;

    // Held in write mode by replace_policy across compile, swap and version
    // bump, so no reader of the provenance sees the old version afterwards.
    mutable std::shared_mutex provenance_mutex;
    PolicyProvenance provenance;
    // Set once replace_policy throws; from then on provenance() and replace_policy throw
    // std::runtime_error, and nothing in this file clears it.
    bool provenance_poisoned = false;
};

Inspector::Inspector(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inspector::Inspector(Inspector&&) noexcept = default;
Inspector& Inspector::operator=(Inspector&&) noexcept = default;
Inspector::~Inspector() = default;

Inspector Inspector::create(policy::PolicyConfig policy, std::unique_ptr<Detector> extra) {
    return with_detectors(builtin_detectors(), std::move(policy), std::move(extra));
}

Inspector Inspector::create(policy::PolicyConfig policy, std::unique_ptr<Detector> extra, const RunAll& run_all) {
    return with_detectors(builtin_detectors(run_all), std::move(policy), std::move(extra));
}

Inspector Inspector::with_detectors(DetectorSet detectors, policy::PolicyConfig policy,
                                    std::unique_ptr<Detector> extra) {
    auto state = std::make_unique<State>();
    state->detectors = std::move(detectors);
    state->extra_first = std::move(extra);
    // The policy is compiled once here; an exception from compile_policy leaves create without an
    // engine.
    state->policy.store(std::make_shared<const policy::CompiledPolicy>(policy::compile_policy(std::move(policy))));
    return Inspector(std::move(state));
}

Inspector Inspector::with_entropy(bool enabled) && {
    // A set without make_entropy, such as a test set, attaches nothing. With the serial built-in
    // set, each call builds a fresh detector; with the run_all or background set it hands back the
    // same one.
    if (enabled && state_->detectors.make_entropy) state_->entropy = state_->detectors.make_entropy();
    return std::move(*this);
}

Inspector Inspector::with_ocr(std::shared_ptr<file_inspector::OcrEngine> engine) && {
    state_->ocr = std::move(engine);
    return std::move(*this);
}

Inspector Inspector::with_extra_detector(std::unique_ptr<Detector> detector) && {
    state_->extra_second = std::move(detector);
    return std::move(*this);
}

Inspector Inspector::with_clock(Clock clock) && {
    state_->clock = std::move(clock);
    return std::move(*this);
}

namespace {

void append_scan(std::vector<Finding>& out, const Detector* d, std::string_view text) {
    if (!d) return;
    auto found = d->scan(text);
    // The first non-empty result is moved in whole instead of being copied element by element.
    if (out.empty()) {
        out = std::move(found);
        return;
    }
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

void append_keywords(std::vector<Finding>& out, const KeywordScanner& scan, std::string_view text,
                     const std::vector<policy::CustomKeywordRule>& keywords) {
    // No scan runs when the scanner is empty or the policy has no custom keywords.
    if (!scan || keywords.empty()) return;
    auto found = scan(text, keywords);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

}  // namespace

// This order is the order of the findings that decide_action and apply_redactions receive.
// Replacements apply in list order, so reordering these calls can change the redacted text.
std::vector<Finding> Inspector::collect_findings(std::string_view text,
                                                 const std::vector<policy::CustomKeywordRule>& keywords) const {
    const State& s = *state_;
    std::vector<Finding> out;
    append_scan(out, s.detectors.secrets.get(), text);
    append_scan(out, s.detectors.prompt_injection.get(), text);
    append_scan(out, s.extra_second.get(), text);
    append_scan(out, s.detectors.pii.get(), text);
    append_scan(out, s.detectors.toxicity.get(), text);
    append_scan(out, s.extra_first.get(), text);
    append_scan(out, s.entropy.get(), text);
    append_keywords(out, s.detectors.keywords, text, keywords);
    return out;
}

// Same as collect_findings minus prompt injection and the second slot, using the response detector
// objects that share the prompt path's compiled patterns.
std::vector<Finding> Inspector::collect_response_findings(
    std::string_view text, const std::vector<policy::CustomKeywordRule>& keywords) const {
    const State& s = *state_;
    std::vector<Finding> out;
    append_scan(out, s.detectors.response_secrets.get(), text);
    append_scan(out, s.detectors.response_pii.get(), text);
    append_scan(out, s.detectors.toxicity.get(), text);
    append_scan(out, s.extra_first.get(), text);
    append_scan(out, s.entropy.get(), text);
    append_keywords(out, s.detectors.keywords, text, keywords);
    return out;
}

InspectionResult Inspector::inspect(std::string_view text) const {
    const auto snapshot = state_->policy.load();
    const policy::PolicyConfig& policy = snapshot->policy;
    // A paused policy gives Allow with the text unchanged and no findings; no detector runs.
    if (is_paused(policy)) return result_allow(text);
    auto findings = collect_findings(text, policy.custom_keywords);
    // The action is decided from the unfiltered findings; only the returned list and the redaction
    // leave out disabled categories.
    Action action = policy::decide_action(*snapshot, findings);
    return result_for_request(text, filter_findings(policy, std::move(findings)), action);
}

InspectionResult Inspector::inspect_response(std::string_view text) const {
    const auto snapshot = state_->policy.load();
    const policy::PolicyConfig& policy = snapshot->policy;
    if (is_paused(policy)) return result_allow(text);
    auto findings = collect_response_findings(text, policy.custom_keywords);
    Action action = policy::decide_action(*snapshot, findings);
    return result_for_response(text, filter_findings(policy, std::move(findings)), action);
}

bool Inspector::is_paused(const policy::PolicyConfig& policy) const {
    const auto& until = policy.security.paused_until_unix_secs;
    if (!until) return false;
    auto since_epoch = state_->clock().time_since_epoch();
    std::int64_t now = 0;
    // A clock at or before the epoch counts as 0. The test is strict: with until 1000, second 999
    // is paused and second 1000 is not.
    if (since_epoch.count() > 0) now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return now < *until;
}

policy::UploadAction Inspector::upload_action(std::string_view extension) const {
    while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    std::string key(extension);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto snapshot = state_->policy.load();
    auto it = snapshot->policy.uploads.find(key);
    return it == snapshot->policy.uploads.end() ? policy::UploadAction::Inspect : it->second;
}

policy::PolicyConfig Inspector::policy() const { return state_->policy.load()->policy; }

void Inspector::replace_policy(policy::PolicyConfig policy) {
    State& s = *state_;
    // The exclusive lock is held across the compile, so replacements run one at a time and
    // provenance readers wait. Inspections never take this mutex and keep running.
    std::unique_lock lock(s.provenance_mutex);
    if (s.provenance_poisoned) throw std::runtime_error("provenance lock poisoned");
    try {
        // Compiled outside any lock the inspections take: they go on meanwhile.
        auto compiled = std::make_shared<const policy::CompiledPolicy>(policy::compile_policy(std::move(policy)));
        s.policy.store(std::move(compiled));
        // Version starts at 0 in with_detectors, so the first replacement reports 1.
        s.provenance.version += 1;
        s.provenance.source = PolicySource::Local;
        s.provenance.local_override = true;
    } catch (...) {
        // This also covers a throw from compile_policy before the store, when the running policy
        // is still the old one.
        s.provenance_poisoned = true;
        throw;
    }
}

PolicyProvenance Inspector::provenance() const {
    std::shared_lock lock(state_->provenance_mutex);
    if (state_->provenance_poisoned) throw std::runtime_error("provenance lock poisoned");
    return state_->provenance;
}

namespace {

std::vector<std::string> domains(const policy::PolicyConfig& policy, bool connect_proxy_only) {
    std::vector<std::string> out;
    for (const auto& app : policy.applications) {
        // Disabled applications are skipped. For the proxy list, applications without
        // connect_proxy are skipped as well, and the domains of each remaining app are appended as
        // listed.
        if (!app.enabled || (connect_proxy_only && !app.connect_proxy)) continue;
        out.insert(out.end(), app.match_domains.begin(), app.match_domains.end());
    }
    return out;
}

}  // namespace

std::vector<std::string> Inspector::connect_proxy_domains() const {
    return domains(state_->policy.load()->policy, true);
}

std::vector<std::string> Inspector::application_domains() const {
    return domains(state_->policy.load()->policy, false);
}

const std::shared_ptr<file_inspector::OcrEngine>& Inspector::ocr() const { return state_->ocr; }

bool Inspector::has_entropy() const { return state_->entropy != nullptr; }

std::vector<Finding> filter_findings(const policy::PolicyConfig& policy, std::vector<Finding> findings) {
    const auto& detectors = policy.security.detectors;
    std::erase_if(findings, [&](const Finding& f) {
        auto d = detectors.find(f.category);
        // Only a category mapped explicitly to false is dropped; a category missing from the map
        // is kept.
        return d != detectors.end() && !d->second;
    });
    return findings;
}

InspectionResult result_allow(std::string_view text) {
    InspectionResult r;
    r.action = Action::Allow;
    r.original_prompt.assign(text);
    r.sanitized_prompt.assign(text);
    return r;
}

InspectionResult result_for_request(std::string_view text, std::vector<Finding> findings, Action action) {
    InspectionResult r;
    r.action = action;
    r.original_prompt.assign(text);
    // Block or Allow return the request text untouched; only Redact rewrites it.
    r.sanitized_prompt = action == Action::Redact ? apply_redactions(text, findings) : std::string(text);
    r.findings = std::move(findings);
    return r;
}

InspectionResult result_for_response(std::string_view text, std::vector<Finding> findings, Action action) {
    InspectionResult r;
    r.action = action;
    r.original_prompt.assign(text);
    // Redacted whatever the action, so an answer that passes still carries no marked snippet.
    r.sanitized_prompt = apply_redactions(text, findings);
    r.findings = std::move(findings);
    return r;
}

}  // namespace nimbrel::inspector
