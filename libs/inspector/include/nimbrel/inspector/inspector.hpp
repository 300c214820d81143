#pragma once
// The inspection engine: every detector, the running policy and the optional
// OCR engine, shared by the AI gateway, the CONNECT proxy and the local API.
//
// All operations are synchronous, thread-safe and may run on any number of
// threads at once. Each inspection works on one immutable policy snapshot
// from start to end; `replace_policy` swaps the snapshot atomically, so a
// steady stream of inspections never holds it back.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/time.hpp"
#include "nimbrel/common/finding.hpp"
#include "nimbrel/file_inspector/ocr_engine.hpp"
#include "nimbrel/inspector/detector.hpp"
#include "nimbrel/policy/evaluation.hpp"
#include "nimbrel/policy/policy_document.hpp"

namespace nimbrel::inspector {

enum class PolicySource : std::uint8_t { Local = 0, Central = 1 };

// Where the running policy came from; shown by the console's status route.
struct PolicyProvenance {
    std::uint64_t version = 0;  // one more on every replacement
    PolicySource source = PolicySource::Local;
    bool local_override = false;  // true after any replacement

    bool operator==(const PolicyProvenance&) const = default;
};

class Inspector {
public:
    // Builds the built-in detectors and compiles `policy`; `extra` fills the
    // first extension slot (both paths).
    static Inspector create(policy::PolicyConfig policy, std::unique_ptr<Detector> extra = nullptr);
    // The same with the detectors built through `run_all` (see builtin_detectors).
    static Inspector create(policy::PolicyConfig policy, std::unique_ptr<Detector> extra, const RunAll& run_all);
    // The same with a given detector set (tests hand in fakes).
    static Inspector with_detectors(DetectorSet detectors, policy::PolicyConfig policy,
                                    std::unique_ptr<Detector> extra = nullptr);

    Inspector(Inspector&&) noexcept;
    Inspector& operator=(Inspector&&) noexcept;
    ~Inspector();

    // Builders, used before the engine is shared; each consumes the engine
    // and returns it. `with_entropy(true)` attaches a newly built
    // high-entropy detector; false changes nothing.
    Inspector with_entropy(bool enabled) &&;
    Inspector with_ocr(std::shared_ptr<file_inspector::OcrEngine> engine) &&;
    // The second extension slot (prompt path only).
    Inspector with_extra_detector(std::unique_ptr<Detector> detector) &&;
    // The wall clock that the pause is read from.
    Inspector with_clock(Clock clock) &&;

    // A prompt or request body. Never fails.
    common::InspectionResult inspect(std::string_view text) const;
    // An AI answer: no prompt-injection scan, and always redacted.
    common::InspectionResult inspect_response(std::string_view text) const;

    // The upload rule for a file extension: leading dots removed, ASCII
    // lower-cased, looked up in the policy's uploads; inspect when absent.
    policy::UploadAction upload_action(std::string_view extension) const;

    policy::PolicyConfig policy() const;
    // Installs a new running policy; version + 1, source Local, local override.
    void replace_policy(policy::PolicyConfig policy);
    PolicyProvenance provenance() const;

    // Domains of enabled applications marked for interception, policy order.
    std::vector<std::string> connect_proxy_domains() const;
    // Domains of all enabled applications, policy order, duplicates kept.
    std::vector<std::string> application_domains() const;

    // Whether `policy` pauses inspection at the engine's current time.
    bool is_paused(const policy::PolicyConfig& policy) const;

    // The OCR engine callers lend to extract_text; null when none attached.
    const std::shared_ptr<file_inspector::OcrEngine>& ocr() const;

    bool has_entropy() const;

private:
    struct State;
    std::vector<common::Finding> collect_findings(std::string_view text,
                                                  const std::vector<policy::CustomKeywordRule>& keywords) const;
    std::vector<common::Finding> collect_response_findings(
        std::string_view text, const std::vector<policy::CustomKeywordRule>& keywords) const;
    explicit Inspector(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The findings of enabled categories, in their order: a category the
// detectors map sets to false is dropped, every other one kept.
std::vector<common::Finding> filter_findings(const policy::PolicyConfig& policy, std::vector<common::Finding> findings);

// Result builders. `result_for_request` redacts only for Redact;
// `result_for_response` always redacts.
common::InspectionResult result_allow(std::string_view text);
common::InspectionResult result_for_request(std::string_view text, std::vector<common::Finding> findings,
                                            common::Action action);
common::InspectionResult result_for_response(std::string_view text, std::vector<common::Finding> findings,
                                             common::Action action);

}  // namespace nimbrel::inspector
