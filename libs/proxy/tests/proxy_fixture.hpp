/*
 * Test scaffolding that serves a gateway on loopback in front of a fake upstream whose replies a
 * test can script, and records every request that upstream receives. SetUp builds the runtime, the
 * capturing log sink, the upstream server, the audit sink and the HTTP client. A test then calls
 * start() to build the gateway from the fixture's defaults plus its own adjustments, and call() to
 * send one request through it and read the whole reply. The upstream's handler runs on runtime
 * threads while the test thread reads seen_ and sets script_, so each of these is guarded by a
 * mutex.
 */
#pragma once
// A gateway served on 127.0.0.1:0 in front of a scripted fake upstream,
// with an engine of fake detectors:
//   "sk-" + 20 or more letters/digits  → Secret (Redact), replaced by "[KEY]"
//   "IGNORE-ALL"                        → PromptInjection (Block; prompts only)
//   "BADWORD"                           → Toxicity (set to Block here; both paths)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "../../http/tests/test_support.hpp"
#include "nimbrel/http/client.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/inspector/testing/token_detector.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/proxy/gateway.hpp"
#include "nimbrel/storage/audit_event.hpp"
#include "nimbrel/storage/testing/recording_audit_sink.hpp"

namespace nimbrel::proxy::test {

namespace asio = boost::asio;
using common::Finding;
using common::FindingCategory;

using inspector::testing::TokenDetector;

// The one key detector serves both prompts and responses, so a key is masked in both directions.
// Toxicity's action is written into the given policy after the caller's settings, so it is always
// Block whatever the caller passed; the other categories keep the caller's actions.
inline std::shared_ptr<const inspector::Inspector> fake_inspector(policy::PolicyConfig pol = {}) {
    inspector::DetectorSet d;
    auto key = std::make_shared<TokenDetector>("sk-", 20, FindingCategory::Secret, "[KEY]", true);
    d.secrets = key;
    d.response_secrets = key;
    d.prompt_injection =
        std::make_shared<TokenDetector>("IGNORE-ALL", 0, FindingCategory::PromptInjection, std::nullopt, true);
    d.toxicity = std::make_shared<TokenDetector>("BADWORD", 0, FindingCategory::Toxicity, std::nullopt, true);
    pol.security.actions[FindingCategory::Toxicity] = common::Action::Block;
    return std::make_shared<const inspector::Inspector>(
        inspector::Inspector::with_detectors(std::move(d), std::move(pol)));
}

// Its 24 characters after "sk-" clear the detector's 20-character minimum, so every test can
// expect it to become "[KEY]".
inline const char* kKey = "sk-ABCDEFGHIJKLMNOPQRSTUVWX";  // 24 letters after the prefix

// What the fake upstream saw.
struct Seen {
    std::string method, target, body;
    http::Headers headers;
};

class GatewayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
        rt_ = std::move(*runtime::Runtime::create(2, 2));
        log_ = std::make_shared<logging::CaptureSink>();
        // Records log lines from Trace upward into log_, whose text logged() searches.
        logging::set_for_tests(
            logging::LoggerOptions{logging::Filter::at(logging::Level::Trace), false, system_clock(), log_});
        // Each request is recorded before any script runs, so seen() lists it even when the script
        // fails. With no script set, the reply is 200 with {"ok":true}.
        upstream_ = std::make_unique<http::test_support::TestServer>(
            *rt_, [this](http::Request& r) -> asio::awaitable<http::Response> {
                {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(Seen{r.method, r.target, r.body, r.headers});
                }
                // Takes a copy under Script's own lock, so a test may swap the script while this
                // request is still running it.
                auto script = script_.get();
                if (script) co_return co_await script(r);
                co_return http::Response::json(200, "{\"ok\":true}");
            });
        audit_ = std::make_shared<storage::testing::RecordingAuditSink>();
        client_ = *http::HttpClient::create();
    }
    void TearDown() override {
        // Servers are destroyed before the runtime is shut down, the gateway before the upstream
        // it forwards to, which reverses their creation order.
        gateway_.reset();
        upstream_.reset();
        rt_->shutdown();
    }

    // Builds and serves the gateway; `config` starts from the fixture's defaults.
    void start(const std::function<void(GatewayConfig&)>& adjust = {}) {
        GatewayConfig c;
        c.upstream_base_url = upstream_->url("");
        c.tenant_id = "tenant-1";
        // A test may set inspector_ before start() to replace the fake detectors.
        c.inspector = inspector_ ? inspector_ : fake_inspector();
        c.audit_store = audit_;
        // Adjustments run after the defaults, so they can override the upstream URL, tenant,
        // inspector and audit store.
        if (adjust) adjust(c);
        config_ = c;
        auto router = gateway_router(c);
        // ASSERT_TRUE leaves only start() on failure, so a test that must stop there needs to
        // check for a fatal failure itself.
        ASSERT_TRUE(router.has_value());
        state_ = router->state;
        gateway_ = std::make_unique<http::test_support::TestServer>(*rt_, router->handler, c.server_options);
    }

    // The reply as the client saw it. If the request itself failed, status stays 0 and body_error
    // is set. If reading failed partway, body keeps the bytes read so far.
    struct Reply {
        unsigned status = 0;
        http::Headers headers;
        std::string body;
        std::optional<std::string> body_error;
    };

    Reply call(std::string method, const std::string& path, std::string body = "", http::Headers headers = {}) {
        http::ClientRequest req;
        req.method = std::move(method);
        req.url = gateway_->url(path);
        req.headers = std::move(headers);
        req.body = std::move(body);
        // The coroutine captures req by reference, which holds because block_on waits for it to
        // end before call() returns.
        return rt_->block_on([&]() -> asio::awaitable<Reply> {
            Reply r;
            auto res = co_await client_->send(std::move(req));
            if (!res) {
                r.body_error = res.error().message();
                co_return r;
            }
            r.status = res->status;
            r.headers = res->headers;
            // Each body item is either an error (kept, and reading stops), an empty optional
            // marking the end, or a chunk that is appended.
            for (;;) {
                auto item = co_await res->body->next();
                if (!item) {
                    r.body_error = item.error().message();
                    break;
                }
                if (!*item) break;
                r.body += **item;
            }
            co_return r;
        }());
    }

    // Returns a copy, so the caller can inspect it while upstream threads keep appending.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    bool logged(std::string_view needle) const { return log_->text().find(needle) != std::string::npos; }

    std::unique_ptr<runtime::Runtime> rt_;
    std::shared_ptr<logging::CaptureSink> log_;
    std::unique_ptr<http::test_support::TestServer> upstream_;
    std::unique_ptr<http::test_support::TestServer> gateway_;
    std::shared_ptr<storage::testing::RecordingAuditSink> audit_;
    std::shared_ptr<http::HttpClient> client_;
    std::shared_ptr<const inspector::Inspector> inspector_;
    // Set by a test while the fake upstream's threads read it.
    class Script {
    public:
        using Fn = std::function<asio::awaitable<http::Response>(http::Request&)>;
        // Both setting and get() take m_, so a test thread can change the script while upstream
        // threads read it. get() returns a copy, so the script then runs outside the lock.
        Script& operator=(Fn f) {
            std::lock_guard lock(m_);
            fn_ = std::move(f);
            return *this;
        }
        Fn get() const {
            std::lock_guard lock(m_);
            return fn_;
        }

    private:
        mutable std::mutex m_;
        Fn fn_;
    };
    Script script_;
    GatewayConfig config_;
    GatewayState state_;
    // Guards seen_ only; the script has its own mutex.
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

}  // namespace nimbrel::proxy::test
