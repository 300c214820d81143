// Policy reader throughput on a synthetic policy of about 10 MB (many
// applications, keywords with escapes and non-ASCII text, nested rules),
// the compact writer, and the generic Value model on the same bytes.
//   nimbrel_json_bench --dump <path>   writes the document (for jq -c . comparisons)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "nimbrel/json/value.hpp"
#include "nimbrel/policy/policy_document.hpp"

namespace {

using namespace nimbrel::policy;

// Grows the policy in chunks of 2000 entries and re-serialises after each chunk to check the size,
// so the result overshoots the target by up to one chunk.
PolicyConfig synthetic_policy(std::size_t target_bytes) {
    PolicyConfig p;
    std::size_t i = 0;
    while (p.to_json().size() < target_bytes) {
        // Grow in chunks so the size check stays cheap.
        for (int k = 0; k < 2000; ++k, ++i) {
            const std::string n = std::to_string(i);
            // Two hosts per application, plus boolean fields cycling with i modulo 3, 2 and 5,
            // vary the output from one entry to the next.
            p.applications.push_back({"app-" + n,
                                      {"chat" + n + ".example.com", "api" + n + ".example.com"},
                                      i % 3 != 0,
                                      true,
                                      i % 2 == 0,
                                      true,
                                      i % 5 == 0});
            // Each keyword mixes a quote, a tab, a backslash and a two-byte UTF-8 sequence, so the
            // writer and reader both exercise escaping and non-ASCII text.
            p.custom_keywords.push_back({"project \"Caf\xC3\xA9-" + n + "\"\tcode\\" + n, Action::Redact, i % 2 == 1});
            // The cast cycles the upload actions through the values 0, 1 and 2.
            p.uploads.emplace("ext" + n, static_cast<UploadAction>(i % 3));
            // Each rule nests all_of, any_of and negate conditions, with thresholds that vary with
            // i.
            p.rules.push_back(
                {"rule_" + n,
                 Condition::all_of(
                     {Condition::category_count_at_least(FindingCategory::Secret, i % 7),
                      Condition::any_of({Condition::risk_band_at_least(RiskBand::High),
                                         Condition::negate(Condition::public_ai_app()),
                                         Condition::risk_score_at_least(static_cast<std::uint8_t>(i % 100))})}),
                 Action::Block});
        }
    }
    return p;
}

// Built once on first use; every benchmark reads the same string of roughly 10 MB, and --dump
// writes it.
const std::string& document() {
    static const std::string doc = synthetic_policy(10'000'000).to_json();
    return doc;
}

void BM_PolicyDeserialize(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto p = PolicyConfig::deserialize(doc);
        if (!p) state.SkipWithError(p.error().text().c_str());
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_PolicyDeserialize)->Unit(benchmark::kMillisecond);

void BM_PolicySerialize(benchmark::State& state) {
    // Parsed once before the loop and assumed to parse, so only serialisation is timed.
    const auto p = PolicyConfig::deserialize(document()).value();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        // Reserving the input size keeps buffer growth out of the measurement; throughput counts
        // the bytes actually written.
        out.reserve(document().size());
        (void)p.serialize(out);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PolicySerialize)->Unit(benchmark::kMillisecond);

void BM_ValueParse(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        // Parses into the generic Value tree instead of the typed policy, for a comparison on
        // identical bytes.
        auto v = nimbrel::json::parse_value(doc);
        if (!v) state.SkipWithError(v.error().text().c_str());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ValueParse)->Unit(benchmark::kMillisecond);

// Parse into the generic model and write it back compactly (what `jq -c .` does).
void BM_ValueParseAndWrite(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = nimbrel::json::parse_value(doc);
        if (!v) state.SkipWithError(v.error().text().c_str());
        std::string out;
        out.reserve(doc.size());
        nimbrel::json::write_value(out, *v);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ValueParseAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // --dump writes the document and prints its size instead of running the benchmarks.
    if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) {
        std::ofstream(argv[2], std::ios::binary) << document();
        std::printf("%zu bytes\n", document().size());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
