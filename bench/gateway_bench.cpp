// AI gateway overhead against one fake upstream on loopback:
//   BM_Call/direct|gateway/<prompt bytes>: one request at a time, p50/p99 in µs;
//   BM_FirstByte/direct|gateway: time to the head and to the first body byte of a
//   streamed answer (40 events of ~55 bytes, 1 ms apart);
//   BM_Inspect/<bytes>: the inspection engine alone.
// With --serve <upstream port> <gateway port> it only runs the two servers,
// for the side-by-side throughput run in gateway_compare.sh (wrk, nginx).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "nimbrel/http/client.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/proxy/gateway.hpp"
#include "nimbrel/runtime/listener.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace nimbrel;
using Steady = std::chrono::steady_clock;

namespace {

// The fixed chat-completion body that the fake upstream returns for every path except /stream.
const std::string kAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"The meeting is moved to Thursday at ten; the agenda stays the same."},"finish_reason":"stop"}]})";

// Repeats the sentence until the text is within 64 bytes of the target, then wraps it in a chat
// request, so the body lands near the requested size rather than exactly on it; the text needs no
// JSON escaping.
std::string prompt(std::size_t bytes) {
    const std::string words =
        "Please summarise the quarterly planning notes for the team and list the open questions about the "
        "roadmap, the hiring plan and the budget review. ";
    std::string text;
    while (text.size() + 64 < bytes) text += words;
    std::string body = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":")" + text + R"("}]})";
    return body;
}

// The fake upstream: a fixed JSON answer, or a short event stream for /stream.
http::Handler upstream_handler() {
    return [](http::Request& req) -> asio::awaitable<http::Response> {
        if (req.path() == "/stream") {
            class Events : public http::ByteStream {
            public:
                // Yields 40 identical events, waiting 1 ms before each one after the first (about
                // 39 ms in all), then an empty optional that ends the body; i_ counts the events
                // already sent.
                asio::awaitable<Result<std::optional<std::string>>> next() override {
                    if (i_ == 40) co_return std::optional<std::string>();
                    if (i_ > 0) {
                        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
                        co_await t.async_wait(asio::use_awaitable);
                    }
                    ++i_;
                    co_return std::optional<std::string>(
                        "data: {\"choices\":[{\"delta\":{\"content\":\"word\"}}]}\n\n");
                }

            private:
                int i_ = 0;
            };
            http::Response r;
            r.headers.push_back({"Content-Type", "text/event-stream"});
            r.stream = std::make_unique<Events>();
            co_return r;
        }
        co_return http::Response::json(200, kAnswer);
    };
}

// Holds the runtime and both acceptors; the serve coroutines are spawned detached and use the
// acceptors by reference, so a Servers object must outlive them.
struct Servers {
    std::unique_ptr<runtime::Runtime> rt;
    std::unique_ptr<asio::ip::tcp::acceptor> upstream, gateway;
    std::uint16_t upstream_port = 0, gateway_port = 0;

    // Port 0 lets the system pick a free port, which is read back from the bound acceptor. The
    // upstream starts first because the gateway config needs its port. A failed bind or router
    // ends the process with status 1.
    void start(std::uint16_t up_port, std::uint16_t gw_port, std::size_t workers, bool detectors = true) {
        rt = std::move(*runtime::Runtime::create(workers));
        auto up = runtime::bind_listener(rt->executor(), SocketAddress{"127.0.0.1", up_port, false});
        if (!up) {
            std::cerr << "bind upstream: " << up.error().message() << "\n";
            std::exit(1);
        }
        upstream = std::make_unique<asio::ip::tcp::acceptor>(std::move(*up));
        upstream_port = upstream->local_endpoint().port();
        http::Handler up_handler = upstream_handler();
        http::ServerOptions up_options;
        asio::co_spawn(rt->executor(), http::serve(*upstream, std::move(up_handler), std::move(up_options)),
                       asio::detached);

        proxy::GatewayConfig c;
        c.upstream_base_url = "http://127.0.0.1:" + std::to_string(upstream_port);
        // NIMBREL_BENCH_UPSTREAM: send the gateway's calls to a fake run by another process,
        // so each process's CPU time can be read on its own.
        if (const char* other = std::getenv("NIMBREL_BENCH_UPSTREAM")) c.upstream_base_url = other;
        // With detectors, the engine uses the default policy with the entropy detector; without
        // them, it keeps the policy but has an empty detector set, which isolates the gateway's
        // own cost.
        c.inspector = std::make_shared<const inspector::Inspector>(
            detectors ? inspector::Inspector::create(policy::PolicyConfig::default_policy()).with_entropy(true)
                      : inspector::Inspector::with_detectors(inspector::DetectorSet{},
                                                             policy::PolicyConfig::default_policy()));
        auto router = proxy::gateway_router(c);
        auto gw = runtime::bind_listener(rt->executor(), SocketAddress{"127.0.0.1", gw_port, false});
        if (!gw || !router) {
            std::cerr << "gateway start failed\n";
            std::exit(1);
        }
        gateway = std::make_unique<asio::ip::tcp::acceptor>(std::move(*gw));
        gateway_port = gateway->local_endpoint().port();
        http::Handler gw_handler = router->handler;
        http::ServerOptions gw_options = c.server_options;
        asio::co_spawn(rt->executor(), http::serve(*gateway, std::move(gw_handler), std::move(gw_options)),
                       asio::detached);
    }
};

// Started on first use with two workers and never deleted, so these servers stay up for every
// benchmark until the process exits.
Servers& servers() {
    static Servers* s = [] {
        auto* x = new Servers();
        x->start(0, 0, 2);
        return x;
    }();
    return *s;
}

// Same as servers(), but without detectors, as a separate pair of servers on their own ports.
Servers& bare_servers() {
    static Servers* s = [] {
        auto* x = new Servers();
        x->start(0, 0, 2, false);
        return x;
    }();
    return *s;
}

// All calls share one client, created on first use; the dereference assumes creation succeeded.
std::shared_ptr<http::HttpClient> bench_client() {
    static auto c = *http::HttpClient::create();
    return c;
}

struct Timings {
    // -1 marks a point that was never reached, for example when the request fails or the answer
    // has no body.
    double head = -1, first = -1, total = -1;  // µs
};

// One request: the time to the answer head, to its first body byte and to its end.
Timings timed_call(runtime::Runtime& rt, const std::string& url, const std::string& body) {
    // block_on hands the coroutine's Timings back to the caller. head is taken when send returns,
    // first at the first chunk, and total once next() reports an error or an empty optional.
    return rt.block_on([&]() -> asio::awaitable<Timings> {
        http::ClientRequest req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Content-Type", "application/json"}};
        req.body = body;
        Timings t;
        auto t0 = Steady::now();
        auto us = [&] { return std::chrono::duration<double, std::micro>(Steady::now() - t0).count(); };
        auto res = co_await bench_client()->send(std::move(req));
        if (!res) co_return t;
        t.head = us();
        for (;;) {
            auto item = co_await res->body->next();
            if (!item || !*item) break;
            if (t.first < 0) t.first = us();
        }
        t.total = us();
        co_return t;
    }());
}

// One request; returns the time to the first body byte and to the end.
std::pair<double, double> one_call(runtime::Runtime& rt, const std::string& url, const std::string& body) {
    // Same measurement as timed_call without the head time; a failed send gives (-1, -1), and an
    // answer with no body leaves the first-byte time at 0.
    return rt.block_on([&]() -> asio::awaitable<std::pair<double, double>> {
        http::ClientRequest req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Content-Type", "application/json"}};
        req.body = body;
        auto t0 = Steady::now();
        auto res = co_await bench_client()->send(std::move(req));
        double first = 0;
        if (!res) co_return std::make_pair(-1.0, -1.0);
        bool got_first = false;
        for (;;) {
            auto item = co_await res->body->next();
            if (!item || !*item) break;
            if (!got_first) {
                got_first = true;
                first = std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
            }
        }
        co_return std::make_pair(first, std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    }());
}

// Sorts the samples in place and picks index floor(q * n), capped at n - 1: with 2000 samples, p50
// is samples[1000] and p99 is samples[1980]; a single sample serves both.
void report(benchmark::State& state, std::vector<double>& samples, const char* prefix) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    state.counters[std::string(prefix) + "p50_us"] = at(0.50);
    state.counters[std::string(prefix) + "p99_us"] = at(0.99);
}

// through_gateway: 0 direct, 1 gateway, 2 gateway without detectors.
void BM_Call(benchmark::State& state, int through_gateway) {
    // Mode 2 uses the separate detector-less servers; modes 1 and 2 target the gateway port, and
    // mode 0 targets the upstream directly.
    auto& s = through_gateway == 2 ? bare_servers() : servers();
    const std::string body = prompt(static_cast<std::size_t>(state.range(0)));
    const std::uint16_t port = through_gateway ? s.gateway_port : s.upstream_port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    // The warm-up result is discarded, so it never enters the samples.
    one_call(*s.rt, url, body);  // warm the connection
    std::vector<double> samples;
    for (auto _ : state) {
        auto [first, total] = one_call(*s.rt, url, body);
        // A failed call marks the whole benchmark as errored and stops sampling.
        if (total < 0) {
            state.SkipWithError("request failed");
            break;
        }
        // Only the total request time is sampled for the percentiles.
        samples.push_back(total);
    }
    report(state, samples, "");
}

void BM_FirstByte(benchmark::State& state, bool through_gateway) {
    // Always uses the servers with detectors; the fake upstream chooses streaming by path, not by
    // the stream flag in this body.
    auto& s = servers();
    const std::uint16_t port = through_gateway ? s.gateway_port : s.upstream_port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stream";
    const std::string body = R"({"model":"gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    one_call(*s.rt, url, body);
    std::vector<double> heads, firsts;
    // Failed requests push -1, which sorts ahead of the real times in report().
    for (auto _ : state) {
        auto t = timed_call(*s.rt, url, body);
        heads.push_back(t.head);
        firsts.push_back(t.first);
    }
    report(state, heads, "head_");
    report(state, firsts, "first_byte_");
}

// The inspection engine alone, for the share of the added latency it takes.
void BM_Inspect(benchmark::State& state) {
    // Static, so the 4- and 8-thread runs share one engine that is built only once.
    static auto engine = inspector::Inspector::create(policy::PolicyConfig::default_policy()).with_entropy(true);
    const std::string body = prompt(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(engine.inspect(body));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Inspect)->Arg(1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);
// This second registration measures 1 KiB inspections under 4 and 8 concurrent threads, in
// wall-clock time.
BENCHMARK(BM_Inspect)->Arg(1024)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Fixed iteration counts give every variant the same number of samples for its percentiles: 2000
// calls, or 200 streamed answers.
BENCHMARK_CAPTURE(BM_Call, direct, 0)->Arg(1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK_CAPTURE(BM_Call, gateway, 1)->Arg(1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK_CAPTURE(BM_Call, gateway_no_detectors, 2)->Arg(1024)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK_CAPTURE(BM_FirstByte, direct, false)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK_CAPTURE(BM_FirstByte, gateway, true)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

// no_proxy is set first, so clients that honour the proxy environment variables reach loopback
// directly.
int main(int argc, char** argv) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    // --serve-bare: the same gateway with no detectors, to tell its own cost from the engine's.
    if (argc == 4 && (std::strcmp(argv[1], "--serve") == 0 || std::strcmp(argv[1], "--serve-bare") == 0)) {
        // --serve and --serve-bare need exactly two ports. The worker count comes from
        // NIMBREL_BENCH_WORKERS, otherwise 0 is passed to Runtime::create. Detectors are on only
        // for --serve.
        Servers s;
        const char* w = std::getenv("NIMBREL_BENCH_WORKERS");
        s.start(static_cast<std::uint16_t>(std::atoi(argv[2])), static_cast<std::uint16_t>(std::atoi(argv[3])),
                w ? static_cast<std::size_t>(std::atoi(w)) : 0, std::strcmp(argv[1], "--serve") == 0);
        // Prints the bound ports, which matter when 0 was given; the main thread then sleeps
        // forever while the runtime serves.
        std::cout << "upstream 127.0.0.1:" << s.upstream_port << " gateway 127.0.0.1:" << s.gateway_port << std::endl;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
