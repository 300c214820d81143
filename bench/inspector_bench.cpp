// Throughput of Inspector::inspect and Inspector::inspect_response over the
// fixed chat-request corpus of bench/gen_inspector_corpus.py, on one thread
// (so bytes_per_second is MB/s per core). The engine is built as start-up
// builds it: default policy, entropy detector attached.
//
// The corpus is read from $NIMBREL_INSPECTOR_CORPUS, else generated into
// $TMPDIR/nimbrel-inspector-corpus on first use.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/inspector/redaction.hpp"

namespace {

using nimbrel::inspector::Inspector;

// NIMBREL_INSPECTOR_CORPUS is used as is, with no generation. Otherwise the corpus lives under
// TMPDIR (or /tmp) and is regenerated only if chat_1m_planted.json is absent, so that one file
// stands for the whole set.
std::filesystem::path corpus_dir() {
    if (const char* dir = std::getenv("NIMBREL_INSPECTOR_CORPUS")) return dir;
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / "nimbrel-inspector-corpus";
    if (!std::filesystem::exists(dir / "chat_1m_planted.json")) {
        std::string cmd =
            std::string("python3 '") + NIMBREL_SOURCE_DIR + "/bench/gen_inspector_corpus.py' '" + dir.string() + "'";
        // A generation failure is only reported; missing files then load as empty strings, and
        // their benchmarks are skipped.
        if (std::system(cmd.c_str()) != 0) std::cerr << "corpus generation failed: " << cmd << "\n";
    }
    return dir;
}

// Caches each corpus by name for the life of the process, including an empty string for a file
// that could not be read.
const std::string& corpus(const std::string& name) {
    static std::map<std::string, std::string> loaded;
    auto it = loaded.find(name);
    if (it != loaded.end()) return it->second;
    std::ifstream in(corpus_dir() / (name + ".json"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return loaded[name] = ss.str();
}

// Built on first call and shared by every benchmark, so its construction is never timed.
const Inspector& engine() {
    static const Inspector e = Inspector::create(nimbrel::policy::PolicyConfig::default_policy()).with_entropy(true);
    return e;
}

// Response selects inspect_response over inspect at compile time; the findings counter reports the
// count from the last iteration.
template <bool Response>
void run(benchmark::State& state, const std::string& name) {
    const std::string& text = corpus(name);
    if (text.empty()) {
        state.SkipWithError("corpus file missing");
        return;
    }
    const Inspector& e = engine();
    std::size_t findings = 0;
    for (auto _ : state) {
        auto r = Response ? e.inspect_response(text) : e.inspect(text);
        findings = r.findings.size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["findings"] = static_cast<double>(findings);
}

// Redaction alone, with the findings of the prompt path.
void redaction(benchmark::State& state, const std::string& name) {
    const std::string& text = corpus(name);
    // Findings are computed once before the loop with inspect_response, so only apply_redactions
    // is timed.
    auto findings = engine().inspect_response(text).findings;
    for (auto _ : state) benchmark::DoNotOptimize(nimbrel::inspector::apply_redactions(text, findings));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["findings"] = static_cast<double>(findings.size());
}

// Digits in short runs between separators: what the identifier detector
// finds most near-misses (and matches) in. The same text as pii_bench's.
std::string digit_heavy(std::size_t bytes) {
    std::string out;
    std::uint64_t s = 1;
    while (out.size() < bytes) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Each group is 1 to 9 digits, taken from successive 4-bit slices of the state modulo 10
        // and followed by one of 7 separators (space, hyphen, slash, dot, parentheses or newline);
        // the last group can push the text up to 10 bytes past the target.
        const unsigned len = 1 + (s >> 60) % 9;
        for (unsigned i = 0; i < len; ++i) out += static_cast<char>('0' + (s >> (4 * i)) % 10);
        out += " -/.()\n"[(s >> 40) % 7];
    }
    return out;
}

// With redact_only, apply_redactions is timed on findings found once up front; otherwise inspect
// is timed and the last call's findings are reported.
void digits(benchmark::State& state, bool redact_only) {
    static const std::string text = digit_heavy(1 << 20);
    const Inspector& e = engine();
    std::size_t findings = 0;
    if (redact_only) {
        auto found = e.inspect_response(text).findings;
        findings = found.size();
        for (auto _ : state) benchmark::DoNotOptimize(nimbrel::inspector::apply_redactions(text, found));
    } else {
        for (auto _ : state) {
            auto r = e.inspect(text);
            findings = r.findings.size();
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["findings"] = static_cast<double>(findings);
}

void register_all() {
    benchmark::RegisterBenchmark("inspect/digit_heavy_1m", [](benchmark::State& s) {
        digits(s, false);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("apply_redactions/digit_heavy_1m", [](benchmark::State& s) {
        digits(s, true);
    })->Unit(benchmark::kMicrosecond);
    // Registers inspect, inspect_response and apply_redactions for each of the six chat corpora
    // (2k, 32k and 1m, clean and planted), which makes 18 benchmarks besides the two digit-heavy
    // ones; each lambda captures its own copy of the name.
    for (const char* size : {"2k", "32k", "1m"}) {
        for (const char* kind : {"clean", "planted"}) {
            std::string name = std::string("chat_") + size + "_" + kind;
            benchmark::RegisterBenchmark(("inspect/" + name).c_str(), [name](benchmark::State& s) {
                run<false>(s, name);
            })->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("inspect_response/" + name).c_str(), [name](benchmark::State& s) {
                run<true>(s, name);
            })->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("apply_redactions/" + name).c_str(), [name](benchmark::State& s) {
                redaction(s, name);
            })->Unit(benchmark::kMicrosecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    // Unknown command-line flags end the run with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
