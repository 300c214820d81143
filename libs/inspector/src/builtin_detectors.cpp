// The built-in detectors, adapted to the engine's Detector interface. Each
// is built once here and only read afterwards.
#include "nimbrel/inspector/detector.hpp"
#include "nimbrel/pii/pii_detector.hpp"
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
    set.pii = adapted<pii::PiiDetector>();
    // The answer path has its own pair, built the same way.
    set.response_secrets = adapted<secrets::SecretsDetector>();
    set.response_pii = adapted<pii::PiiDetector>();
    set.make_entropy = [] { return adapted<secrets::EntropyDetector>(); };
    return set;
}

}  // namespace nimbrel::inspector
