/*
 * Provides the shared harness for the local API tests: a fake inspector built from token
 * detectors, a blocking libcurl client that records status, body and lower-cased headers, a
 * per-test scratch directory and clocks the tests move by hand. LocalApiTest::SetUp creates the
 * runtime, a capturing log sink and the inspector. A test then builds a config with base_config,
 * adjusts it if needed, and calls start, which binds an ApiServer on a free loopback port.
 * Requests go through get, post or client_.send to ApiServer::url. TearDown destroys the server
 * before it shuts the runtime down.
 */
#pragma once
// A local API served on 127.0.0.1:0 with an engine of fake detectors, a
// blocking libcurl client, injected clocks and a scratch directory:
//   "sk-" + 20 or more letters/digits → Secret (Redact), replaced by "[KEY]"
//   "IGNORE-ALL"                       → PromptInjection (Block; prompts only)
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "nimbrel/base/text.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/inspector/testing/token_detector.hpp"
#include "nimbrel/local_api/local_api.hpp"
#include "nimbrel/local_api/routes.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/listener.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/storage/audit_store.hpp"

namespace nimbrel::local_api::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Action;
using common::Finding;
using common::FindingCategory;

// "sk-" followed by 24 capital letters, which clears the secret detector's 20-character minimum,
// so any text holding it yields exactly one Secret finding.
inline const std::string kKey = "sk-ABCDEFGHIJKLMNOPQRSTUVWX";
// The only entry in base_config's allow-list; the guard tests build their near misses from this
// exact byte string.
inline const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

using inspector::testing::TokenDetector;

// Recognises every image as the same text.
class FakeOcr : public file_inspector::OcrEngine {
public:
    explicit FakeOcr(std::string text) : text_(std::move(text)) {}
    // Ignores the bytes it is given and always succeeds with the stored text.
    Result<std::string> recognize(file_inspector::ByteView) const override { return text_; }

private:
    std::string text_;
};

// The prompt and response secret slots share one TokenDetector instance. The injection detector
// needs no characters after its token and has no replacement, so it is reported but never rewrites
// text. Only the prompt side gets an injection detector, which is why the answer routes never
// block. The resulting actions come from the default policy.
inline std::shared_ptr<inspector::Inspector> fake_inspector(std::shared_ptr<file_inspector::OcrEngine> ocr = nullptr) {
    inspector::DetectorSet d;
    auto key = std::make_shared<TokenDetector>("sk-", 20, FindingCategory::Secret, "[KEY]");
    d.secrets = key;
    d.response_secrets = key;
    d.prompt_injection =
        std::make_shared<TokenDetector>("IGNORE-ALL", 0, FindingCategory::PromptInjection, std::nullopt);
    auto engine = inspector::Inspector::with_detectors(std::move(d), policy::PolicyConfig::default_policy());
    // with_ocr is called on an rvalue and yields a new engine, so the result must be assigned
    // back.
    if (ocr) engine = std::move(engine).with_ocr(std::move(ocr));
    // Shared so that a test and the server act on the same instance; tests read provenance and
    // replace the policy through it.
    return std::make_shared<inspector::Inspector>(std::move(engine));
}

// status stays 0 when no HTTP response arrived.
struct Reply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased, first value
    // An absent header and an empty value both come back as "", and the lookup name must already
    // be lower case to match.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A blocking client on one reused libcurl handle (keep-alive).
class Client {
public:
    Client() : curl_(curl_easy_init()) {}
    ~Client() { curl_easy_cleanup(curl_); }
    // Copying is deleted because the destructor frees the handle; a copy would free it twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // `headers` as "Name: value"; without a Content-Type in them none is sent.
    Reply send(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
               std::optional<std::string> body = std::nullopt) {
        // The reset clears every option left by the previous request (header list, body, NOBODY)
        // while libcurl keeps its open connections, so the socket is reused across calls.
        curl_easy_reset(curl_);
        Reply reply;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // "*" disables any proxy taken from the environment, so loopback requests go straight to
        // the test server.
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 20000L);
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        // With a custom HEAD method alone, curl would wait for the body that Content-Length
        // announces; NOBODY stops it reading one.
        if (method == "HEAD") curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
        bool has_type = false;
        // Checks the first 13 characters, the length of "content-type:", in any letter case.
        for (const auto& h : headers)
            if (h.size() >= 13 && strncasecmp(h.c_str(), "content-type:", 13) == 0) has_type = true;
        // An empty "Content-Type:" removes the header curl would otherwise add for POST data, so a
        // test that names no type really sends none, as the 415 cases need.
        if (!has_type) headers.push_back("Content-Type:");
        // An empty "Expect:" stops curl sending "Expect: 100-continue" for large bodies, so the
        // body goes out at once.
        headers.push_back("Expect:");
        curl_slist* list = nullptr;
        // For example, "Origin: " is sent as "Origin;", and the server receives an Origin header
        // with an empty value.
        for (const auto& h : headers) {
            // curl drops "Name:" with nothing after it; "Name;" sends an empty value.
            if (h.size() > 2 && h.ends_with(": "))
                list = curl_slist_append(list, (h.substr(0, h.size() - 2) + ";").c_str());
            else
                list = curl_slist_append(list, h.c_str());
        }
        // The list has to stay alive until curl_easy_perform returns; it is freed right after.
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        if (body) {
            // POSTFIELDS stores only the pointer, and the body parameter lives until send returns.
            // The explicit size makes an empty body go out as a POST with length 0.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        }
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::on_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::on_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
        CURLcode rc = curl_easy_perform(curl_);
        curl_slist_free_all(list);
        // EXPECT rather than ASSERT: a failed transfer marks the test failed, but send still
        // returns, with status 0 and whatever arrived.
        EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << method << " " << url;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }

private:
    // Returning the full chunk size tells curl that every byte was taken; any smaller count would
    // abort the transfer.
    static size_t on_body(char* p, size_t size, size_t n, void* user) {
        static_cast<Reply*>(user)->body.append(p, size * n);
        return size * n;
    }
    // Called once per header line, including the status line and the final blank line; neither has
    // a colon, so both are skipped. Only leading spaces are trimmed, and emplace keeps the first
    // value of a repeated name. For example, "Content-Type: application/json\r\n" becomes
    // "content-type" mapped to "application/json".
    static size_t on_header(char* p, size_t size, size_t n, void* user) {
        std::string line(p, size * n);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = ascii_lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            static_cast<Reply*>(user)->headers.emplace(name, value);
        }
        return size * n;
    }
    CURL* curl_;
};

// A non-empty NIMBREL_TEST_SCRATCH wins; otherwise a fixed folder under the system temp directory
// is used. The directory is created on each call, which does nothing when it exists.
inline fs::path scratch_root() {
    const char* s = std::getenv("NIMBREL_TEST_SCRATCH");
    fs::path root = s && *s ? fs::path(s) : fs::temp_directory_path() / "nimbrel-local-api-tests";
    fs::create_directories(root);
    return root;
}

class TempDir {
public:
    // The name joins the process id, a per-process counter and a random number, for example
    // "t4321-0-12345", so parallel test processes and successive fixtures get separate folders.
    TempDir() {
        static std::atomic<int> n{0};
        std::string name = "t";
        name.append(std::to_string(::getpid())).append("-").append(std::to_string(n++));
        name.append("-").append(std::to_string(std::random_device{}()));
        path_ = scratch_root() / name;
        fs::create_directories(path_);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Only builds the path; the file is not created.
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// A missing file makes the stream fail, and the iterator range is then empty, so the result is "".
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Fixed instants the tests move by hand.
struct TestClocks {
    // Each clock is held in a shared atomic. The lambdas from wall() and mono() capture the
    // shared_ptr, so clocks handed to the server see every later advance.
    std::shared_ptr<std::atomic<std::int64_t>> wall_ns = std::make_shared<std::atomic<std::int64_t>>(
        std::int64_t{1'781'577'791} * 1'000'000'000 + 500'000'000);  // 2026-06-16T02:43:11.5Z
    // Monotonic time starts at 1000 s.
    std::shared_ptr<std::atomic<std::int64_t>> mono_ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);

    Clock wall() const {
        // duration_cast truncates to the clock's own resolution.
        return [w = wall_ns] {
            return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(w->load())));
        };
    }
    MonotonicClock mono() const {
        return [m = mono_ns] {
            return MonotonicTime(
                std::chrono::duration_cast<MonotonicTime::duration>(std::chrono::nanoseconds(m->load())));
        };
    }
    // Whole seconds only; the starting half second is dropped. Signed requests in the guard tests
    // put this value in their timestamp header.
    std::int64_t wall_secs() const { return wall_ns->load() / 1'000'000'000; }
    // With wall_too false only monotonic time moves. Nonce entries then age while a signed
    // timestamp stays inside its freshness window.
    void advance(std::chrono::nanoseconds d, bool wall_too = true) {
        mono_ns->fetch_add(d.count());
        if (wall_too) wall_ns->fetch_add(d.count());
    }
};

// One local API on a loopback port, torn down with the fixture.
class ApiServer {
public:
    // Binding port 0 lets the system choose a free port. The port actually bound is read back
    // before the router is built.
    ApiServer(runtime::Runtime& rt, LocalApiConfig config) {
        auto acc = runtime::bind_listener(rt.executor(), SocketAddress{"127.0.0.1", 0, false});
        EXPECT_TRUE(acc.has_value());
        acceptor_ = std::make_shared<asio::ip::tcp::acceptor>(std::move(*acc));
        port_ = acceptor_->local_endpoint().port();
        // The router judges Host against the port really bound; the address
        // stays as configured, so a test can pose as a non-loopback listener.
        config.bind_addr.port = port_;
        router_ = build_router(config);
        http::ServerOptions options = config.server_options;
        // The router's header check goes into the server options, so a console request can be
        // refused from its headers alone, before any body is read.
        options.header_check = router_.header_check;
        // The coroutine gets its own copy of the acceptor shared_ptr and runs detached until serve
        // returns.
        asio::co_spawn(rt.executor(), run(acceptor_, router_.handler, std::move(options)), asio::detached);
    }
    // The serving task shares the acceptor, so it stays alive until the
    // cancelled accept has completed; the cancel runs on the runtime. Only an
    // allocation in post can throw, and ending the test run then is right.
    ~ApiServer() {  // NOLINT(bugprone-exception-escape)
        // The posted lambda holds its own reference, so the acceptor outlives this object until
        // the cancel has run on the runtime.
        auto acc = acceptor_;
        asio::post(acc->get_executor(), [acc] {
            boost::system::error_code ec;
            acc->cancel(ec);
        });
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Exposes the router's shared state, such as the nonce cache the guard tests measure.
    const LocalApiState& state() const { return router_.state; }

private:
    // Taking the shared_ptr by value ties the acceptor's lifetime to the coroutine frame.
    static asio::awaitable<void> run(std::shared_ptr<asio::ip::tcp::acceptor> acc, http::Handler handler,
                                     http::ServerOptions options) {
        (void)co_await http::serve(*acc, std::move(handler), std::move(options));  // ends at teardown
    }
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    LocalApiRouter router_;
};

class LocalApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Dereferences the created runtime without checking the result.
        rt_ = std::move(*runtime::Runtime::create(2, 2));
        log_ = std::make_shared<logging::CaptureSink>();
        // Every level down to Trace goes into the capture sink, so logged() can find the warnings
        // the routes write.
        logging::set_for_tests(
            logging::LoggerOptions{logging::Filter::at(logging::Level::Trace), false, system_clock(), log_});
        inspector_ = fake_inspector();
    }
    void TearDown() override {
        // The server goes first, so its cancel is posted while the runtime that must run it still
        // exists.
        server_.reset();
        rt_->shutdown();
    }

    // Port 0 is replaced by ApiServer with the port it binds. The executable path points into the
    // scratch directory; no file is created there.
    LocalApiConfig base_config() const {
        return LocalApiConfig(SocketAddress{"127.0.0.1", 0, false}, inspector_, {kOrigin})
            .with_clocks(clocks_.wall(), clocks_.mono())
            .with_executable_path((dir_.path() / "bin" / "nimbrel-service").string());
    }
    // Assigning a new server destroys any running one first.
    void start(LocalApiConfig config) { server_ = std::make_unique<ApiServer>(*rt_, std::move(config)); }
    void start() { start(base_config()); }

    // The database lives in this test's scratch directory; the store is opened with the given
    // secret.
    std::shared_ptr<storage::AuditStore> open_store(const std::string& secret = "audit-secret") {
        auto s = storage::AuditStore::open_blocking(dir_.file("audit.db"), secret);
        EXPECT_TRUE(s) << s.error().full_text();
        return *s;
    }

    std::string url(std::string_view path) const { return server_->url(path); }
    Reply get(std::string_view path, std::vector<std::string> headers = {}) {
        return client_.send("GET", url(path), std::move(headers));
    }
    Reply post(std::string_view path, std::string body,
               std::vector<std::string> headers = {"Content-Type: application/json"}) {
        return client_.send("POST", url(path), std::move(headers), std::move(body));
    }
    // Appends the allowed Origin and a JSON type to whatever headers the test supplies.
    static std::vector<std::string> from_origin(std::vector<std::string> more = {}) {
        more.push_back("Origin: " + kOrigin);
        more.push_back("Content-Type: application/json");
        return more;
    }
    // Plain substring search over everything captured so far, at any level.
    bool logged(std::string_view needle) const { return log_->text().find(needle) != std::string::npos; }

    // dir_ and clocks_ are declared before the rest, so they are ready before SetUp and
    // base_config use them.
    TempDir dir_;
    TestClocks clocks_;
    std::unique_ptr<runtime::Runtime> rt_;
    std::shared_ptr<logging::CaptureSink> log_;
    std::shared_ptr<inspector::Inspector> inspector_;
    std::unique_ptr<ApiServer> server_;
    // Declared last, so the client and its connection are torn down first.
    Client client_;
};

}  // namespace nimbrel::local_api::test
