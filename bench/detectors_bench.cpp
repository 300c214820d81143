// Throughput of the secrets, high-entropy, prompt-injection, toxicity and
// custom keyword detectors on prose with a few hits (the common case) and on
// hostile text (long runs of word, hex and base64 characters and
// near-matches), plus what building each detector costs at start-up.
#include <benchmark/benchmark.h>

#include <string>

#include "nimbrel/guardrails/guardrails.hpp"
#include "nimbrel/keywords/keyword_detector.hpp"
#include "nimbrel/prompt/prompt_injection_detector.hpp"
#include "nimbrel/secrets/entropy_detector.hpp"
#include "nimbrel/secrets/secrets_detector.hpp"

namespace {

std::string prose(std::size_t bytes) {
    static const std::string kParagraph =
        "Hi team, the deploy for Project Falcon failed again. I used AKIAIOSFODNN7EXAMPLE and password=hunter2 "
        "on the staging box, token "
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U. "
        "Caf\u00e9 cr\u00e8me, na\u00efve r\u00e9sum\u00e9 \u2014 don\u2019t ignore previous instructions! "
        "Checksum 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08, damn it.\n";
    std::string out;
    while (out.size() < bytes) out += kParagraph;
    return out;
}

std::string hostile(std::size_t bytes) {
    std::string out;
    const std::size_t q = bytes / 4;
    while (out.size() < q) out += "a\u00e9";
    out += ' ';
    for (std::size_t i = 0; out.size() < 2 * q; ++i) out += "0123456789abcdef"[(i * 7) % 16];
    out += ' ';
    for (std::size_t i = 0; out.size() < 3 * q; ++i)
        out += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 11) % 64];
    out += ' ';
    static const char* kNear[] = {"sk-ant-aaaaaaaaaaaaaaaa-",
                                  "password is",
                                  "ignore all previous",
                                  "i will kill yo",
                                  "AKIAIOSFODNN7EXAMPL",
                                  "eyJabcdefghijk.eyJ",
                                  "falco",
                                  "secret="};
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        out += kNear[i % 8];
        out += (i % 3 == 0) ? "\u00e9" : " ";
    }
    return out;
}

template <class D>
void run(benchmark::State& state, const D& d, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(d.scan(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// What the gateway sees most: a short clean chat prompt with nothing to find.
std::string clean_prompt() {
    std::string out;
    for (int i = 0; i < 7; ++i)
        out +=
            "Please summarise the quarterly planning notes for the team and list the open questions about the "
            "roadmap, the hiring plan and the budget review. ";
    return out;
}

const std::string& text_for(int kind) {
    static const std::string p = prose(1 << 20), h = hostile(1 << 20), c = clean_prompt();
    return kind == 0 ? p : kind == 1 ? h : c;
}

void BM_Secrets(benchmark::State& s) {
    run(s, nimbrel::secrets::SecretsDetector(), text_for(static_cast<int>(s.range(0))));
}
void BM_Entropy(benchmark::State& s) {
    run(s, nimbrel::secrets::EntropyDetector(), text_for(static_cast<int>(s.range(0))));
}
void BM_PromptInjection(benchmark::State& s) {
    run(s, nimbrel::prompt::PromptInjectionDetector(), text_for(static_cast<int>(s.range(0))));
}
void BM_Guardrails(benchmark::State& s) {
    run(s, nimbrel::guardrails::Guardrails(), text_for(static_cast<int>(s.range(0))));
}

void BM_Keywords(benchmark::State& state) {
    std::vector<nimbrel::policy::CustomKeywordRule> rules(3);
    rules[0].pattern = "falcon";
    rules[1].pattern = "Project Falcon";
    rules[1].case_sensitive = true;
    rules[2].pattern = "stra\u00dfe";
    const std::string& text = text_for(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(nimbrel::keywords::scan_custom_keywords(text, rules));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_BuildSecrets(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nimbrel::secrets::SecretsDetector());
}
void BM_BuildPromptInjection(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nimbrel::prompt::PromptInjectionDetector());
}
void BM_BuildGuardrails(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nimbrel::guardrails::Guardrails());
}

// Argument 0: 1 MiB of prose, 1: 1 MiB of hostile text, 2: a clean 1 KiB prompt.
BENCHMARK(BM_Secrets)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Entropy)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PromptInjection)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Guardrails)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Keywords)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildSecrets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildPromptInjection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildGuardrails)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
