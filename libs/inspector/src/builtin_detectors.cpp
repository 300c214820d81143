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
    std::vector<common::Finding> scan(std::string_view text) const override { return detector_.scan(text); }

private:
    D detector_;
};

template <class D>
std::shared_ptr<const Detector> adapted() {
    return std::make_shared<const Adapted<D>>();
}

}  // namespace

DetectorSet builtin_detectors() {
    DetectorSet set;
    set.secrets = adapted<secrets::SecretsDetector>();
    set.prompt_injection = adapted<prompt::PromptInjectionDetector>();
    set.pii = adapted<pii::PiiDetector>();
    set.toxicity = adapted<guardrails::Guardrails>();
    // The answer path has its own pair, built the same way.
    set.response_secrets = adapted<secrets::SecretsDetector>();
    set.response_pii = adapted<pii::PiiDetector>();
    set.keywords = &keywords::scan_custom_keywords;
    set.make_entropy = [] { return adapted<secrets::EntropyDetector>(); };
    return set;
}

}  // namespace nimbrel::inspector
