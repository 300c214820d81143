// The built-in detectors, adapted to the engine's Detector interface. Each
// is built once here and only read afterwards.
#include "nimbrel/guardrails/guardrails.hpp"
#include "nimbrel/inspector/detector.hpp"
#include "nimbrel/keywords/keyword_detector.hpp"
#include "nimbrel/pii/pii_detector.hpp"
#include "nimbrel/prompt/prompt_injection_detector.hpp"
#include "nimbrel/secrets/entropy_detector.hpp"
#include "nimbrel/secrets/secrets_detector.hpp"

namespace nimbrel::inspector {

namespace {

template <class D>
class Adapted final : public Detector {
public:
    Adapted() = default;
    explicit Adapted(const D& other) : detector_(other) {}
    explicit Adapted(const RunAll& run_all) : detector_(run_all) {}
    std::vector<common::Finding> scan(std::string_view text) const override { return detector_.scan(text); }
    const D& detector() const { return detector_; }

private:
    D detector_;
};

template <class D>
std::shared_ptr<const Adapted<D>> adapted() {
    return std::make_shared<const Adapted<D>>();
}

// The answer path's own detector object over the same compiled patterns
// (the copy shares them), so they are compiled once.
template <class D>
std::shared_ptr<const Detector> sharing(const std::shared_ptr<const Adapted<D>>& built) {
    return std::make_shared<const Adapted<D>>(built->detector());
}

}  // namespace

DetectorSet builtin_detectors(const RunAll& run_all) {
    DetectorSet set;
    std::shared_ptr<const Detector> entropy;
    std::shared_ptr<const Adapted<pii::PiiDetector>> pii;
    std::shared_ptr<const Adapted<secrets::SecretsDetector>> secrets;
    // The three large pattern tables spread their own compiles over the
    // same threads, so the slowest table does not set the pace alone.
    std::vector<std::function<void()>> builds = {
        [&] { pii = std::make_shared<const Adapted<pii::PiiDetector>>(run_all); },
        [&] { secrets = std::make_shared<const Adapted<secrets::SecretsDetector>>(run_all); },
        [&] { set.toxicity = std::make_shared<const Adapted<guardrails::Guardrails>>(run_all); },
        [&] { set.prompt_injection = adapted<prompt::PromptInjectionDetector>(); },
    };
    if (run_all) {
        builds.push_back([&] { entropy = adapted<secrets::EntropyDetector>(); });
        run_all(builds);
    } else {
        for (auto& build : builds) build();
    }
    set.pii = pii;
    set.response_pii = sharing(pii);
    set.secrets = secrets;
    set.response_secrets = sharing(secrets);
    set.keywords = &keywords::scan_custom_keywords;
    if (entropy)
        set.make_entropy = [entropy] { return entropy; };
    else
        set.make_entropy = [] { return adapted<secrets::EntropyDetector>(); };
    return set;
}

}  // namespace nimbrel::inspector
