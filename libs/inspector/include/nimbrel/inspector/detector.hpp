#pragma once
// The engine's view of a detector: one operation that scans a text into
// findings. The built-in detectors are adapted to it, and the two extension
// slots of the engine take any implementation.
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/pattern/pattern.hpp"
#include "nimbrel/policy/policy_document.hpp"

namespace nimbrel::inspector {

class Detector {
public:
    virtual ~Detector() = default;
    // Findings in the detector's fixed order. Called from many threads at once.
    virtual std::vector<common::Finding> scan(std::string_view text) const = 0;
};

// Scans a text for the running policy's custom keywords.
using KeywordScanner = std::function<std::vector<common::Finding>(std::string_view text,
                                                                  std::span<const policy::CustomKeywordRule> keywords)>;

// The detectors of the engine by role. `Inspector::create` fills it with the
// built-in detectors; tests hand in fakes. An empty member finds nothing.
struct DetectorSet {
    std::shared_ptr<const Detector> secrets;           // prompt path
    std::shared_ptr<const Detector> prompt_injection;  // prompt path only
    std::shared_ptr<const Detector> pii;               // prompt path
    std::shared_ptr<const Detector> toxicity;          // both paths
    std::shared_ptr<const Detector> response_secrets;  // response path
    std::shared_ptr<const Detector> response_pii;      // response path
    KeywordScanner keywords;                           // both paths
    // Builds the high-entropy string detector that `with_entropy` attaches.
    std::function<std::shared_ptr<const Detector>()> make_entropy;
};

// Runs every task once and returns when all have ended. The built-in
// detectors compile their patterns in such tasks (each fills its own member),
// so a caller can spread them over threads.
// The detectors also compile their own patterns through it.
using RunAll = pattern::RunAll;

// The built-in detectors; without `run_all` they are built one after
// another on this thread. With it, the high-entropy detector is built along
// with the others and `make_entropy` hands out that one.
DetectorSet builtin_detectors(const RunAll& run_all = {});

// The same set, built on a thread of its own (the compiles through `run_all`,
// when given) while the caller goes on: it returns at once, and a scan that
// comes before the set is built waits for it. The last detector of the set
// to go waits for that thread to end.
DetectorSet builtin_detectors_in_background(RunAll run_all = {});

}  // namespace nimbrel::inspector
