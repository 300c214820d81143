#include "nimbrel/pattern/testing/linearity.hpp"
#include <ctime>

#include <algorithm>

namespace nimbrel::pattern::testing {

std::string adversarial_text(std::size_t bytes, std::span<const std::string_view> near_matches) {
    std::string s;
    s.reserve(bytes + 64);
    const std::size_t quarter = bytes / 4;
    while (s.size() < quarter) s += (s.size() % 97 == 0) ? "é" : "a";
    s += ' ';
    static constexpr std::string_view hex = "0123456789abcdefABCDEF";
    for (std::size_t i = 0; s.size() < 2 * quarter; ++i) s += hex[(i * 7 + i / 5) % hex.size()];
    s += ' ';
    static constexpr std::string_view b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    for (std::size_t i = 0; s.size() < 3 * quarter; ++i) s += b64[(i * 11 + i / 3) % b64.size()];
    s += ' ';
    static constexpr std::string_view glue[] = {"", " ", "é", "_", "\u00A0", "-", "\n"};
    for (std::size_t i = 0; s.size() < bytes; ++i) {
        if (near_matches.empty()) {
            s += "ab ";
            continue;
        }
        s += near_matches[i % near_matches.size()];
        s += glue[i % std::size(glue)];
    }
    return s;
}

double thread_cpu_seconds() {
    // CPU time of this thread: unlike wall time it does not grow while the
    // thread waits for a core, so a loaded machine (parallel test runs)
    // barely moves the ratio.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double best_time(const std::function<void(std::string_view)>& fn, std::string_view text, int runs) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        double t0 = thread_cpu_seconds();
        fn(text);
        double t1 = thread_cpu_seconds();
        best = std::min(best, t1 - t0);
    }
    return best;
}

double linear_time_ratio(const std::function<void(std::string_view)>& fn,
                         std::span<const std::string_view> near_matches) {
    std::string small = adversarial_text(1 << 20, near_matches);
    std::string large = adversarial_text(8 << 20, near_matches);
    // Warm-up: lazily built automata are part of the first call's cost.
    fn(small);
    auto measure = [&] {
        // Interleaved, so that a burst of load elsewhere on the machine hits
        // both sizes alike; the fastest run of each is the least disturbed one.
        double ts = 1e30, tl = 1e30;
        for (int i = 0; i < 4; ++i) {
            ts = std::min(ts, best_time(fn, small, 1));
            tl = std::min(tl, best_time(fn, large, 1));
        }
        return tl / std::max(ts, 1e-6);
    };
    return remeasured_once(measure, kLinearRatioLimit);
}

double remeasured_once(const std::function<double()>& measure, double limit) {
    const double first = measure();
    if (first < limit) return first;
    // A burst of load hits one measurement; a quadratic scan fails both.
    return std::min(first, measure());
}

}  // namespace nimbrel::pattern::testing
