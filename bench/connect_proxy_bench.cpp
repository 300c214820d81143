// The CONNECT proxy's relay: reading whole HTTP/1.1 messages (Content-Length
// and chunked bodies) from a buffered stream, writing them back out, and a
// blind tunnel over loopback.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "nimbrel/connect_proxy/http_message.hpp"
#include "nimbrel/connect_proxy/server.hpp"
#include "nimbrel/connect_proxy/stream.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/runtime/listener.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace cp = nimbrel::connect_proxy;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Serves a fixed string through read_some and discards every write. A read at the end returns 0,
// and the string is held by reference, so it must outlive the stream.
class MemoryStream : public cp::ByteStream {
public:
    explicit MemoryStream(const std::string& input) : input_(input) {}
    asio::awaitable<nimbrel::Result<std::size_t>> read_some(std::span<char> buf) override {
        std::size_t n = std::min(buf.size(), input_.size() - pos_);
        std::copy_n(input_.data() + pos_, n, buf.data());
        pos_ += n;
        co_return n;
    }
    asio::awaitable<nimbrel::Status> write_all(std::string_view) override { co_return nimbrel::Status{}; }

private:
    const std::string& input_;
    std::size_t pos_ = 0;
};

nimbrel::runtime::Runtime& rt() {
    // Created once on first use and shared by every benchmark.
    static auto r = std::move(*nimbrel::runtime::Runtime::create(2, 2));
    return *r;
}

// A fresh stream per call restarts at position 0. The result is the body size, or 0 when reading
// failed or gave no message.
asio::awaitable<std::size_t> read_one(const std::string* input) {
    MemoryStream s(*input);
    cp::BufferedReader r(s);
    auto m = co_await cp::read_message(r, cp::kBodyLimit, false);
    co_return (m && *m) ? (*m)->body.size() : 0;
}

std::string content_length_request(std::size_t body) {
    return "POST /api HTTP/1.1\r\nHost: chat.example.test\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body) + "\r\n\r\n" + std::string(body, 'a');
}

std::string chunked_request(std::size_t body, std::size_t chunk) {
    std::string out = "POST /api HTTP/1.1\r\nHost: chat.example.test\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    for (std::size_t done = 0; done < body; done += chunk) {
        std::size_t n = std::min(chunk, body - done);
        // snprintf writes the hex size and CRLF into size and returns its length; for example, 256
        // gives "100\r\n" and 16384 gives "4000\r\n".
        out += std::string(size, static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", n)));
        out.append(n, 'a');
        out += "\r\n";
    }
    // The zero-size chunk and empty trailer end the body.
    return out + "0\r\n\r\n";
}

void BM_ReadContentLength(benchmark::State& state) {
    const std::string input = content_length_request(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(rt().block_on(read_one(&input)));
    // The throughput counts the whole input, headers included.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_ReadContentLength)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Arg(25 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ReadChunked(benchmark::State& state) {
    // A 1 MiB body split into 256-byte or 16 KiB chunks gives 4096 or 64 chunks to parse.
    const std::string input = chunked_request(1 << 20, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(rt().block_on(read_one(&input)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_ReadChunked)->Arg(256)->Arg(16 << 10)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Serialize(benchmark::State& state) {
    cp::HttpMessage m;
    m.start_line = "HTTP/1.1 200 OK";
    for (int i = 0; i < 20; ++i) m.headers.emplace_back("X-Header-" + std::to_string(i), "value value value");
    m.body.assign(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) benchmark::DoNotOptimize(cp::serialize_message(m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Serialize)->Arg(1 << 10)->Arg(1 << 20);

// Bytes through CONNECT and a blind tunnel to a loopback sink that answers
// each block with one byte.
asio::awaitable<void> sink_conn(tcp::socket s) {
    // Bytes are counted across reads, and one ack byte is sent for each full MiB received; any
    // leftover carries over to the next read.
    std::array<char, 65536> buf;
    std::size_t pending = 0;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        pending += n;
        // A loop rather than a single check, because one read may complete more than one MiB.
        while (pending >= (1 << 20)) {
            pending -= 1 << 20;
            co_await asio::async_write(s, asio::buffer("k", 1), asio::as_tuple(asio::use_awaitable));
        }
    }
}

asio::awaitable<void> sink_accept(tcp::acceptor a) {
    for (;;) {
        // Each accepted connection gets its own strand.
        auto [ec, s] =
            co_await a.async_accept(asio::make_strand(a.get_executor()), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto ex = s.get_executor();
        asio::co_spawn(ex, sink_conn(std::move(s)), asio::detached);
    }
}

// Ends when the benchmark closes the acceptor.
asio::awaitable<void> serve(cp::ConnectProxyServer server, tcp::acceptor a) { (void)co_await server.serve(a); }

asio::awaitable<std::size_t> push(std::uint16_t proxy, std::uint16_t target, std::size_t blocks) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy), asio::use_awaitable);
    std::string connect = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(connect), asio::use_awaitable);
    // A fixed 39 bytes of the proxy's reply are read before any tunnel data is sent.
    std::array<char, 39> head;
    co_await asio::async_read(s, asio::buffer(head), asio::use_awaitable);
    std::string block(1 << 20, 'a');
    std::size_t acks = 0;
    char ack;
    // Each 1 MiB block waits for its ack before the next one is sent, so every block makes a full
    // round trip through the tunnel.
    for (std::size_t i = 0; i < blocks; ++i) {
        co_await asio::async_write(s, asio::buffer(block), asio::use_awaitable);
        co_await asio::async_read(s, asio::buffer(&ack, 1), asio::use_awaitable);
        ++acks;
    }
    co_return acks;
}

void BM_BlindTunnel(benchmark::State& state) {
    auto& r = rt();
    // Port 0 lets the system choose a free port, which is then read back as the tunnel's target.
    auto sink = std::move(*nimbrel::runtime::bind_listener(r.executor(), {"127.0.0.1", 0, false}));
    auto target = sink.local_endpoint().port();
    asio::co_spawn(r.executor(), sink_accept(std::move(sink)), asio::detached);
    auto ca = cp::RootCa::ephemeral();
    auto insp = std::make_shared<const nimbrel::inspector::Inspector>(
        nimbrel::inspector::Inspector::create(nimbrel::policy::PolicyConfig::default_policy()));
    cp::ConnectProxyOptions o;
    o.upstream_proxy_file = "/nonexistent/upstream-proxy.txt";
    cp::ConnectProxyServer server({"127.0.0.1", 0, false}, *ca, insp, o);
    auto acc = std::move(*nimbrel::runtime::bind_listener(r.executor(), {"127.0.0.1", 0, false}));
    auto proxy = acc.local_endpoint().port();
    asio::co_spawn(r.executor(), serve(server, std::move(acc)), asio::detached);
    const std::size_t blocks = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // A fresh strand per iteration serialises that run's push coroutine.
        auto strand = asio::make_strand(r.executor());
        benchmark::DoNotOptimize(r.block_on(asio::co_spawn(strand, push(proxy, target, blocks), asio::use_awaitable)));
    }
    // Each iteration moves the given number of blocks times 1 MiB, which is 64 MiB for the
    // registered argument.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * (1 << 20));
}
BENCHMARK(BM_BlindTunnel)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
