// Identifier detector throughput: prose with a few identifiers in it (the
// common case), digit-heavy near-matches (the hostile case), and the cost of
// building a detector (paid twice at start-up).
#include <benchmark/benchmark.h>

#include <string>

#include "nimbrel/pii/pii_detector.hpp"

namespace {

std::string prose(std::size_t bytes) {
    static const std::string kParagraph =
        "Hello team, please review the attached quarterly report before Friday. The customer, "
        "Ana Mar\u00eda L\u00f3pez, can be reached at ana.lopez@example.com or (555) 123-4567; her card "
        "4111 1111 1111 1111 was charged twice on 12/05/2024. Ship to 1600 Pennsylvania Avenue. "
        "Our wiki lives at https://wiki.internal.com and the build server at ci.corp.io. "
        "Numbers that mean nothing: 42, 1234, 98765, order 55512 and ticket 8812.\n";
    std::string out;
    while (out.size() < bytes) out += kParagraph;
    return out;
}

std::string digit_heavy(std::size_t bytes) {
    std::string out;
    std::uint64_t s = 1;
    while (out.size() < bytes) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const unsigned len = 1 + (s >> 60) % 9;
        for (unsigned i = 0; i < len; ++i) out += static_cast<char>('0' + (s >> (4 * i)) % 10);
        out += " -/.()\n"[(s >> 40) % 7];
    }
    return out;
}

void BM_ScanProse(benchmark::State& state) {
    const nimbrel::pii::PiiDetector d;
    const std::string text = prose(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(d.scan(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScanProse)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// What the gateway sees most: a short clean chat prompt with nothing to find.
void BM_ScanCleanPrompt(benchmark::State& state) {
    const nimbrel::pii::PiiDetector d;
    std::string text;
    for (int i = 0; i < 7; ++i)
        text +=
            "Please summarise the quarterly planning notes for the team and list the open questions about the "
            "roadmap, the hiring plan and the budget review. ";
    for (auto _ : state) benchmark::DoNotOptimize(d.scan(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScanCleanPrompt)->Unit(benchmark::kMicrosecond);

void BM_ScanDigitHeavy(benchmark::State& state) {
    const nimbrel::pii::PiiDetector d;
    const std::string text = digit_heavy(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(d.scan(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScanDigitHeavy)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_Construct(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nimbrel::pii::PiiDetector());
}
BENCHMARK(BM_Construct)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
