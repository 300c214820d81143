// Extraction of the 97-2003 office formats and xlsb, on the committed
// fixtures (libs/file_inspector/tests/fixtures/legacy): MB/s of file bytes.
// bench/legacy_office_compare.sh runs catdoc, xls2csv and catppt on the same
// files; `--print=FILE` writes our text of one fixture for that comparison.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "nimbrel/file_inspector/extract.hpp"

namespace fi = nimbrel::file_inspector;

namespace {

std::string fixture(const std::string& file) {
    std::ifstream in(std::string(NIMBREL_SOURCE_DIR) + "/libs/file_inspector/tests/fixtures/legacy/" + file,
                     std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void extract(benchmark::State& state, const char* file) {
    const std::string bytes = fixture(file);
    if (bytes.empty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    std::size_t out = 0;
    for (auto _ : state) {
        auto r = fi::extract_text(file, fi::byte_view(bytes), nullptr);
        if (!r) {
            state.SkipWithError(r.error().error.c_str());
            return;
        }
        out = r->size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["text_bytes"] = static_cast<double>(out);
}

BENCHMARK_CAPTURE(extract, doc, "legacy.doc");
BENCHMARK_CAPTURE(extract, xls, "legacy.xls");
BENCHMARK_CAPTURE(extract, ppt, "legacy.ppt");
BENCHMARK_CAPTURE(extract, xlsb, "legacy.xlsb");

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--print=", 8) == 0) {
            const std::string file = argv[i] + 8;
            const std::string bytes = fixture(file);
            auto r = fi::extract_text(file, fi::byte_view(bytes), nullptr);
            std::cout << (r ? *r : "error: " + r.error().error + "\n");
            return r ? 0 : 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
