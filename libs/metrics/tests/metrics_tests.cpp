/*
 * Checks the exact exposition text for a fresh and a populated registry, the number formatting it
 * relies on, and the HTTP endpoint end to end, including validation by the external promtool
 * program and failure to bind a used port. Registry tests use local instances, while the endpoint
 * test records into the process-wide registry, so it searches for one line rather than comparing
 * the whole text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../../http/tests/test_support.hpp"
#include "nimbrel/http/client.hpp"
#include "nimbrel/metrics/metrics.hpp"

namespace nimbrel::metrics {
namespace {

// The fixed HELP and TYPE headers that render() writes before each family.
const char* kHeadRequests =
    "# HELP nimbrel_requests_total Total scans performed by the Agent, labeled by event_type (request/response/mcp) "
    "and the policy action taken.\n"
    "# TYPE nimbrel_requests_total counter\n";
const char* kHeadProviders =
    "# HELP nimbrel_provider_requests_total Total requests routed through each configured LLM provider "
    "(\"legacy_upstream\" for the single-upstream fallback).\n"
    "# TYPE nimbrel_provider_requests_total counter\n";
const char* kHeadLatency =
    "# HELP nimbrel_request_duration_seconds Time to fully handle an inbound request (scan + upstream round trip + "
    "response scan).\n"
    "# TYPE nimbrel_request_duration_seconds histogram\n";

// Builds the bucket lines with labels matching format_double of kLatencyBounds; counts are taken
// in order, so at most eleven may be given, and inf is the +Inf count.
std::string buckets(std::initializer_list<int> counts, int inf) {
    const char* les[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10"};
    std::string s;
    int i = 0;
    for (int c : counts)
        s +=
            std::string("nimbrel_request_duration_seconds_bucket{le=\"") + les[i++] + "\"} " + std::to_string(c) + "\n";
    s += "nimbrel_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(inf) + "\n";
    return s;
}

TEST(MetricsRegistry, EmptyExposition) {
    MetricsRegistry r;
    // An empty registry still writes every header, all eleven buckets at 0, and a sum and count of
    // 0.
    EXPECT_EQ(r.render(), std::string(kHeadRequests) + kHeadProviders + kHeadLatency +
                              buckets({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0) +
                              "nimbrel_request_duration_seconds_sum 0\nnimbrel_request_duration_seconds_count 0\n");
}

TEST(MetricsRegistry, CountsSortAndBucketBoundaries) {
    MetricsRegistry r;
    r.record_request("response", "Allow");
    r.record_request("request", "Block");
    r.record_request("request", "Allow");
    r.record_request("request", "Allow");
    r.record_provider_request("openai");
    r.record_provider_request("legacy_upstream");
    r.observe_latency(0.005);  // every bucket
    r.observe_latency(12);     // only +Inf
    // 0.3 first fits under 0.5, the seventh bound, so the buckets from there on reach 2.
    r.observe_latency(0.3);
    // Labels come out sorted, "request" before "response" and "legacy_upstream" before "openai",
    // and the sum 0.005 + 12 + 0.3 keeps its floating-point rounding in full.
    EXPECT_EQ(r.render(), std::string(kHeadRequests) +
                              "nimbrel_requests_total{event_type=\"request\",action=\"Allow\"} 2\n"
                              "nimbrel_requests_total{event_type=\"request\",action=\"Block\"} 1\n"
                              "nimbrel_requests_total{event_type=\"response\",action=\"Allow\"} 1\n" +
                              kHeadProviders +
                              "nimbrel_provider_requests_total{provider=\"legacy_upstream\"} 1\n"
                              "nimbrel_provider_requests_total{provider=\"openai\"} 1\n" +
                              kHeadLatency + buckets({1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2}, 3) +
                              "nimbrel_request_duration_seconds_sum 12.305000000000001\n"
                              "nimbrel_request_duration_seconds_count 3\n");
}

TEST(MetricsRegistry, DoublesAreShortestWithoutExponent) {
    EXPECT_EQ(format_double(0), "0");
    EXPECT_EQ(format_double(10), "10");
    EXPECT_EQ(format_double(0.025), "0.025");
    // Very small and very large values are spelled out without exponents.
    EXPECT_EQ(format_double(1e-7), "0.0000001");
    EXPECT_EQ(format_double(1e21), "1000000000000000000000");
    EXPECT_EQ(format_double(0.1 + 0.2), "0.30000000000000004");
}

class MetricsEndpoint : public ::testing::Test {
protected:
    void SetUp() override { rt_ = std::move(*runtime::Runtime::create(2, 2)); }
    std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(MetricsEndpoint, ServesGetAndHeadRefusesOthersAndPassesPromtool) {
    record_request("request", "Redact");
    record_provider_request("groq");
    observe_latency(0.02);

    http::Handler h = [](http::Request& req) -> asio::awaitable<http::Response> { co_return metrics_handler(req); };
    http::test_support::TestServer srv(*rt_, std::move(h));
    auto client = *http::HttpClient::create();
    // call runs one request to completion on the runtime, reads up to 1 MiB of body, and checks
    // the text/plain content type only for a GET answered with 200.
    auto call = [&](std::string method, std::string path) {
        return rt_->block_on([&]() -> asio::awaitable<std::pair<unsigned, std::string>> {
            http::ClientRequest req{method, srv.url(path), {}, ""};
            auto res = co_await client->send(std::move(req));
            EXPECT_TRUE(res.has_value());
            if (!res) co_return std::make_pair(0u, std::string());
            auto body = co_await http::read_all(*res->body, 1 << 20);
            EXPECT_EQ(method != "GET" || res->status != 200 ||
                          http::find_header(res->headers, "content-type") == "text/plain; charset=utf-8",
                      true);
            co_return std::make_pair(res->status, body ? *body : std::string());
        }());
    };
    auto [status, text] = call("GET", "/metrics");
    EXPECT_EQ(status, 200u);
    EXPECT_NE(text.find("nimbrel_requests_total{event_type=\"request\",action=\"Redact\"} "), std::string::npos);
    // HEAD gets the same 200 status with no body.
    EXPECT_EQ(call("HEAD", "/metrics"), std::make_pair(200u, std::string()));
    EXPECT_EQ(call("POST", "/metrics").first, 405u);
    EXPECT_EQ(call("GET", "/other").first, 404u);

    const char* scratch = std::getenv("NIMBREL_TEST_SCRATCH");
    // The exposition is written under NIMBREL_TEST_SCRATCH, or /tmp when that is unset, and
    // checked with promtool; the test fails outright when promtool is not on the path.
    auto path = std::filesystem::path(scratch ? scratch : "/tmp") / "metrics.txt";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ASSERT_EQ(std::system("command -v promtool >/dev/null"), 0) << "promtool (Debian package prometheus) is missing";
    EXPECT_EQ(std::system(("promtool check metrics < " + path.string()).c_str()), 0);
}

TEST_F(MetricsEndpoint, ListenerFailsOnAnAddressInUse) {
    // acc stays open for the whole test, keeping the port taken, so serve_metrics fails at bind
    // and returns without serving.
    auto acc = runtime::bind_listener(rt_->executor(), SocketAddress{"127.0.0.1", 0, false});
    SocketAddress taken{"127.0.0.1", acc->local_endpoint().port(), false};
    auto st = rt_->block_on(serve_metrics(taken));
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("in use"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace nimbrel::metrics
