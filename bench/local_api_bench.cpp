// Local API costs:
//   BM_Guard/origin|signed: the extension request guard alone (the signed
//   case computes the HMAC, checks and records a fresh nonce each time);
//   BM_Inspect/<text bytes>: one POST /ui/inspect at a time over a loopback
//   keep-alive connection, real detectors (the extension route adds the guard
//   above and the audit insert); p50/p99 in µs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <vector>

#include "nimbrel/http/server.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/local_api/guard.hpp"
#include "nimbrel/local_api/local_api.hpp"
#include "nimbrel/runtime/listener.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace nimbrel;
using Steady = std::chrono::steady_clock;

namespace {

const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

std::shared_ptr<inspector::Inspector> engine() {
    static auto e = std::make_shared<inspector::Inspector>(
        inspector::Inspector::create(policy::PolicyConfig::default_policy()).with_entropy(true));
    return e;
}

void BM_Guard(benchmark::State& state) {
    const bool signed_requests = state.range(0) == 1;
    auto cfg =
        local_api::LocalApiConfig(SocketAddress{"127.0.0.1", 0, false}, engine(), {"https://a.example", kOrigin});
    if (signed_requests) cfg = cfg.with_shared_secret("bench-secret");
    auto router = local_api::build_router(cfg);
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::uint64_t n = 0;
    // Nonces are recorded 20 ms apart, as if at the rate limit's pace, so
    // the bounded record keeps pruning instead of filling up.
    local_api::MonotonicTime at = Steady::now();
    for (auto _ : state) {
        http::Headers h{{"Origin", kOrigin}};
        if (signed_requests) {
            std::string nonce = std::to_string(n++);
            h.push_back({"X-Nimbrel-Timestamp", ts});
            h.push_back({"X-Nimbrel-Signature", local_api::request_signature("bench-secret", ts, nonce)});
            h.push_back({"X-Nimbrel-Nonce", std::move(nonce)});
        }
        auto verdict = local_api::check_extension_request(h, router.state);
        if (!verdict.allowed) state.SkipWithError("guard refused");
        if (verdict.nonce) {
            at += std::chrono::milliseconds(20);
            if (router.state.nonce_cache->insert_fresh(*verdict.nonce, at) != local_api::NonceCache::Outcome::Recorded)
                state.SkipWithError("nonce not recorded");
        }
    }
    state.SetLabel(signed_requests ? "signed" : "origin");
}
BENCHMARK(BM_Guard)->Arg(0)->Arg(1);

std::string prompt(std::size_t bytes) {
    const std::string words =
        "Please summarise the quarterly planning notes for the team and list the open questions about the "
        "roadmap, the hiring plan and the budget review. ";
    std::string text;
    while (text.size() < bytes) text += words;
    text.resize(bytes);
    return text;
}

void BM_Inspect(benchmark::State& state) {
    auto rt = std::move(*runtime::Runtime::create(2, 2));
    auto acc = runtime::bind_listener(rt->executor(), SocketAddress{"127.0.0.1", 0, false});
    if (!acc) {
        state.SkipWithError("bind failed");
        return;
    }
    asio::ip::tcp::acceptor acceptor = std::move(*acc);
    const auto port = acceptor.local_endpoint().port();
    auto cfg = local_api::LocalApiConfig(SocketAddress{"127.0.0.1", port, false}, engine(), {kOrigin});
    auto router = local_api::build_router(cfg);
    http::ServerOptions options = cfg.server_options;
    options.header_check = router.header_check;
    asio::co_spawn(rt->executor(), http::serve(acceptor, router.handler, std::move(options)), asio::detached);

    const std::string body =
        R"({"text":")" + prompt(static_cast<std::size_t>(state.range(0))) + R"(","domain":"chat.example"})";
    const std::string request = "POST /ui/inspect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::streambuf buf;
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Steady::now();
        asio::write(sock, asio::buffer(request));
        const std::size_t head = asio::read_until(sock, buf, "\r\n\r\n");
        std::string h(asio::buffers_begin(buf.data()),
                      asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(head));
        buf.consume(head);
        const auto cl = h.find("Content-Length: ");
        const std::size_t len = cl == std::string::npos ? 0 : std::stoul(h.substr(cl + 16));
        if (buf.size() < len) asio::read(sock, buf, asio::transfer_exactly(len - buf.size()));
        buf.consume(len);
        us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        if (h.rfind("HTTP/1.1 200", 0) != 0) state.SkipWithError("not 200");
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    boost::system::error_code ec;
    acceptor.cancel(ec);
    rt->shutdown();
}
BENCHMARK(BM_Inspect)->Arg(256)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
