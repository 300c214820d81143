#pragma once
// Shared pieces of the CONNECT proxy tests: a runtime, an in-memory stream,
// an engine of fake detectors, scripted loopback servers (plain, TLS origin,
// upstream proxy) and a resolver that refuses every name but loopback ones.
//
// Fake detectors:
//   "sk-" + 20 or more letters/digits → Secret (Redact), replaced by "[KEY]"
//   "IGNORE-ALL"                       → PromptInjection (RequireApproval; prompts only)
//   "BADWORD"                          → Toxicity (Block; both paths)
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nimbrel/connect_proxy/http_message.hpp"
#include "nimbrel/connect_proxy/intercept.hpp"
#include "nimbrel/connect_proxy/root_ca.hpp"
#include "nimbrel/connect_proxy/server.hpp"
#include "nimbrel/connect_proxy/stream.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/inspector/testing/token_detector.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/listener.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::connect_proxy::test {

using namespace std::chrono_literals;
using common::Finding;
using common::FindingCategory;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline std::unique_ptr<runtime::Runtime> make_runtime() {
    auto rt = runtime::Runtime::create(2, 2);
    EXPECT_TRUE(rt);
    return std::move(*rt);
}

// Runs `task` on a strand of the runtime (as connections run) and waits.
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> task) {
    auto strand = asio::make_strand(rt.executor());
    return rt.block_on([](asio::strand<asio::any_io_executor> s, asio::awaitable<T> t) -> asio::awaitable<T> {
        co_return co_await asio::co_spawn(s, std::move(t), asio::use_awaitable);
    }(strand, std::move(task)));
}

// Hands out its input in pieces of `step` bytes and records what is written.
class MemoryStream : public ByteStream {
public:
    explicit MemoryStream(std::string input, std::size_t step = 7) : input_(std::move(input)), step_(step) {}
    asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
        std::size_t n = std::min({buf.size(), step_, input_.size() - pos_});
        std::copy_n(input_.data() + pos_, n, buf.data());
        pos_ += n;
        co_return n;
    }
    asio::awaitable<Status> write_all(std::string_view bytes) override {
        written += bytes;
        co_return Status{};
    }
    std::string written;

private:
    std::string input_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

using inspector::testing::TokenDetector;

inline policy::PolicyConfig intercept_policy(std::vector<std::string> domains) {
    policy::PolicyConfig p;
    policy::ApplicationPolicy app;
    app.id = "chat";
    app.match_domains = std::move(domains);
    app.enabled = true;
    app.connect_proxy = true;
    p.applications.push_back(app);
    p.security.actions[FindingCategory::Secret] = common::Action::Redact;
    p.security.actions[FindingCategory::PromptInjection] = common::Action::RequireApproval;
    p.security.actions[FindingCategory::Toxicity] = common::Action::Block;
    return p;
}

inline std::shared_ptr<const inspector::Inspector> fake_inspector(policy::PolicyConfig pol) {
    inspector::DetectorSet d;
    auto key = std::make_shared<TokenDetector>("sk-", 20, FindingCategory::Secret, "[KEY]");
    d.secrets = key;
    d.response_secrets = key;
    d.prompt_injection =
        std::make_shared<TokenDetector>("IGNORE-ALL", 0, FindingCategory::PromptInjection, std::nullopt);
    d.toxicity = std::make_shared<TokenDetector>("BADWORD", 0, FindingCategory::Toxicity, std::nullopt);
    return std::make_shared<const inspector::Inspector>(
        inspector::Inspector::with_detectors(std::move(d), std::move(pol)));
}

// Only loopback names resolve; nothing may leave the machine.
inline Resolver loopback_resolver() {
    return [](std::string host, std::uint16_t port) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
        if (host == "localhost")
            co_return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
        co_return fail("test resolver refuses " + host);
    };
}

inline tcp::acceptor bind_loopback(runtime::Runtime& rt) {
    auto acc = runtime::bind_listener(rt.executor(), SocketAddress{"127.0.0.1", 0, false});
    EXPECT_TRUE(acc);
    return std::move(*acc);
}

inline std::uint16_t port_of(const tcp::acceptor& a) { return a.local_endpoint().port(); }

inline asio::awaitable<void> serve_owned(ConnectProxyServer server, tcp::acceptor acceptor) {
    (void)co_await server.serve(acceptor);  // ends when the test closes the acceptor
}

// A loopback server that runs `script` for every accepted connection.
using ConnScript = std::function<asio::awaitable<void>(tcp::socket)>;

inline asio::awaitable<void> accept_all(tcp::acceptor acceptor, ConnScript script) {
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
        if (ec) co_return;
        auto ex = sock.get_executor();
        asio::co_spawn(ex, script(std::move(sock)), asio::detached);
    }
}

inline std::uint16_t start_server(runtime::Runtime& rt, ConnScript script) {
    auto acc = bind_loopback(rt);
    auto port = port_of(acc);
    asio::co_spawn(rt.executor(), accept_all(std::move(acc), std::move(script)), asio::detached);
    return port;
}

// Echoes every byte until the peer half-closes, then closes.
inline asio::awaitable<void> echo_script(tcp::socket s) {
    TcpStream st(std::move(s), TimeLimit{5s, std::nullopt});
    std::array<char, 4096> buf;
    for (;;) {
        auto n = co_await st.read_some(buf);
        if (!n || *n == 0) break;
        if (!co_await st.write_all(std::string_view(buf.data(), *n))) break;
    }
}

// A TLS origin: each connection reads requests one after the other, records
// them, and writes whatever `respond` returns (nothing: closes without
// answering). The connection closes after an answer with "Connection:
// close" or when `one_per_connection` is set; after a 101 it echoes bytes.
struct Origin {
    std::unique_ptr<asio::ssl::context> ctx;
    std::function<std::string(const HttpMessage&)> respond;
    std::atomic<bool> one_per_connection{false};
    // After each answer: half-close, then note whether the peer closes too.
    std::atomic<bool> half_close_after_answer{false};
    std::atomic<int> peer_closed{0};
    std::mutex mu;
    std::vector<HttpMessage> requests;
    std::atomic<int> connections{0};

    std::vector<HttpMessage> seen() {
        std::lock_guard l(mu);
        return requests;
    }
};

inline asio::awaitable<void> origin_script(std::shared_ptr<Origin> o, tcp::socket s) {
    ++o->connections;
    TlsStream tls(PrefixedSocket(std::move(s), ""), *o->ctx, TimeLimit{5s, std::nullopt});
    if (!co_await tls.handshake(asio::ssl::stream_base::server)) co_return;
    BufferedReader r(tls);
    for (int round = 0; round < 100; ++round) {
        auto m = co_await read_message(r, kBodyLimit, false);
        if (!m || !*m) break;
        {
            std::lock_guard l(o->mu);
            o->requests.push_back(**m);
        }
        const std::string raw = o->respond(**m);
        if (raw.empty() || !co_await tls.write_all(raw)) break;
        if (raw.starts_with("HTTP/1.1 101")) {
            std::string ahead = r.take_buffered();
            if (!ahead.empty() && !co_await tls.write_all(ahead)) break;
            std::array<char, 4096> buf;
            for (int i = 0; i < 1000; ++i) {
                auto n = co_await tls.read_some(buf);
                if (!n || *n == 0 || !co_await tls.write_all(std::string_view(buf.data(), *n))) break;
            }
            break;
        }
        if (o->half_close_after_answer) {
            tls.shutdown_send();
            std::array<char, 256> buf;
            auto n = co_await tls.read_some(buf);
            if (n && *n == 0) ++o->peer_closed;
            break;
        }
        if (o->one_per_connection || raw.find("\r\nConnection: close\r\n") != std::string::npos) break;
    }
    tls.close();
}

inline std::string ok_response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

inline std::string printable_lines(const logging::CaptureSink& sink) { return sink.text(); }

}  // namespace nimbrel::connect_proxy::test
