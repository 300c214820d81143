// The built-in detectors, adapted to the engine's Detector interface. Each
// is built once here and only read afterwards.
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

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

// The set being built on its own thread. The thread holds no reference to
// it, so the last detector to go (never the thread) joins it.
class Background {
public:
    enum Role : std::size_t { Secrets, PromptInjection, Pii, Toxicity, ResponseSecrets, ResponsePii, Entropy, Count };

    explicit Background(RunAll run_all)
        : thread_([this, run_all = std::move(run_all)] {
              DetectorSet set = builtin_detectors(run_all);
              std::array<std::shared_ptr<const Detector>, Count> built = {
                  set.secrets,          set.prompt_injection, set.pii,           set.toxicity,
                  set.response_secrets, set.response_pii,     set.make_entropy()};
              {
                  std::lock_guard lock(mutex_);
                  detectors_ = std::move(built);
              }
              ready_.store(true, std::memory_order_release);
              built_.notify_all();
          }) {}
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() { thread_.join(); }

    const Detector* get(Role role) const {
        if (!ready_.load(std::memory_order_acquire)) {
            std::unique_lock lock(mutex_);
            built_.wait(lock, [&] { return ready_.load(std::memory_order_relaxed); });
        }
        return detectors_[role].get();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable built_;
    std::atomic<bool> ready_{false};
    std::array<std::shared_ptr<const Detector>, Count> detectors_;
    std::thread thread_;  // last: it starts once the rest is in place
};

class Deferred final : public Detector {
public:
    Deferred(std::shared_ptr<const Background> set, Background::Role role) : set_(std::move(set)), role_(role) {}
    std::vector<common::Finding> scan(std::string_view text) const override {
        const Detector* d = set_->get(role_);
        return d ? d->scan(text) : std::vector<common::Finding>{};
    }

private:
    std::shared_ptr<const Background> set_;
    Background::Role role_;
};

}  // namespace

DetectorSet builtin_detectors_in_background(RunAll run_all) {
    std::shared_ptr<const Background> building;
    try {
        building = std::make_shared<const Background>(run_all);
    } catch (const std::system_error&) {
        // No thread to be had: built here, before the caller goes on.
        return builtin_detectors(run_all);
    }
    auto deferred = [&](Background::Role role) { return std::make_shared<const Deferred>(building, role); };
    DetectorSet set;
    set.secrets = deferred(Background::Secrets);
    set.prompt_injection = deferred(Background::PromptInjection);
    set.pii = deferred(Background::Pii);
    set.toxicity = deferred(Background::Toxicity);
    set.response_secrets = deferred(Background::ResponseSecrets);
    set.response_pii = deferred(Background::ResponsePii);
    set.keywords = &keywords::scan_custom_keywords;
    set.make_entropy = [entropy = deferred(Background::Entropy)] { return entropy; };
    return set;
}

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
