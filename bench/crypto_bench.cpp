// Costs on the hot paths of the crypto helpers: sealing audit findings per
// event, HMAC for signed requests and exports, and one leaf certificate per
// intercepted tunnel.
#include <benchmark/benchmark.h>

#include <string>

#include "nimbrel/connect_proxy/root_ca.hpp"
#include "nimbrel/crypto/digest.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/uuid.hpp"

namespace {

using namespace nimbrel;

// Builds n bytes cycling through the lowercase alphabet, so n = 28 gives
// "abcdefghijklmnopqrstuvwxyzab"; the initial 'x' fill is always overwritten.
std::string payload(std::size_t n) {
    std::string s(n, 'x');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

void BM_Seal(benchmark::State& state) {
    // The plaintext is built once before the loop, so only sealing is timed; throughput counts
    // plaintext bytes, from 2 B up to 64 KiB.
    auto plain = payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::seal(plain, "audit secret"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(2)->Arg(1024)->Arg(64 * 1024);

void BM_Unseal(benchmark::State& state) {
    // Seals once outside the loop and takes .value(), so setup assumes sealing succeeds; the
    // secret here must match the one passed to unseal.
    auto sealed = crypto::seal(payload(static_cast<std::size_t>(state.range(0))), "audit secret").value();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::unseal(sealed, "audit secret", "the row"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Unseal)->Arg(2)->Arg(1024)->Arg(64 * 1024);

void BM_HmacSha256(benchmark::State& state) {
    auto data = payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::hmac_sha256("shared secret", data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HmacSha256)->Arg(64)->Arg(1024 * 1024);

void BM_Base64Decode(benchmark::State& state) {
    // The encoded text is about 4/3 the size of the 1 MiB input, and the throughput below counts
    // these encoded characters rather than the decoded bytes.
    auto text = crypto::base64_encode(payload(1 << 20));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::base64_decode(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode);

void BM_UuidV4(benchmark::State& state) {
    // Generation and formatting are timed together, because to_string runs inside the loop.
    for (auto _ : state) benchmark::DoNotOptimize(crypto::uuid_v4()->to_string());
}
BENCHMARK(BM_UuidV4);

void BM_IssueLeaf(benchmark::State& state) {
    // Each benchmark thread builds its own CA before the loop, so only leaf issuance is timed; the
    // 1- and 2-thread runs are reported in wall-clock time.
    auto ca = connect_proxy::RootCa::ephemeral().value();
    for (auto _ : state) benchmark::DoNotOptimize(ca.issue_leaf("chat.example.com"));
}
BENCHMARK(BM_IssueLeaf)->ThreadRange(1, 2)->UseRealTime();

void BM_CreateCa(benchmark::State& state) {
    // The whole CA creation is timed here, which the leaf benchmark keeps out of its loop.
    for (auto _ : state) benchmark::DoNotOptimize(connect_proxy::RootCa::ephemeral());
}
BENCHMARK(BM_CreateCa);

}  // namespace

BENCHMARK_MAIN();
