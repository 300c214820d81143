/*
 * Counts scans by event type and action, requests per provider, and request latencies in a
 * registry whose three families each have their own mutex, and renders them as Prometheus text.
 * The free recorders and metrics_handler all use one process-wide registry. serve_metrics binds a
 * listener, logs, then runs the HTTP server with a handler that answers from that registry.
 */
#include "nimbrel/metrics/metrics.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "nimbrel/http/server.hpp"
#include "nimbrel/logging/logging.hpp"

namespace nimbrel::metrics {

void MetricsRegistry::record_request(std::string_view event_type, std::string_view action) {
    std::lock_guard lock(requests_mutex_);
    auto key = std::make_pair(std::string(event_type), std::string(action));
    // operator[] inserts a zero count for a new pair before the increment.
    ++requests_total_[std::move(key)];
}

void MetricsRegistry::record_provider_request(std::string_view provider) {
    std::lock_guard lock(providers_mutex_);
    // std::less<> lets find take the string_view directly, so a string is built only the first
    // time a provider is seen.
    auto it = provider_requests_total_.find(provider);
    if (it == provider_requests_total_.end()) it = provider_requests_total_.emplace(std::string(provider), 0).first;
    ++it->second;
}

void MetricsRegistry::observe_latency(double seconds) {
    std::lock_guard lock(latency_mutex_);
    sum_ += seconds;
    ++count_;
    // Buckets are cumulative: a value counts in every bucket whose bound is at least the value.
    // 0.3 counts in 0.5 through 10 but not 0.25; anything above 10 counts in none and shows only
    // in the +Inf line.
    for (std::size_t i = 0; i < kLatencyBounds.size(); ++i)
        if (seconds <= kLatencyBounds[i]) ++buckets_[i];
}

std::string format_double(double v) {
    char buf[512];
    // fixed with no precision gives the shortest digits that read back as the same value; if
    // to_chars fails, fmt's default form is used instead.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf, r.ptr);
}

std::string MetricsRegistry::render() const {
    std::string out;
    out +=
        "# HELP nimbrel_requests_total Total scans performed by the Agent, labeled by event_type "
        "(request/response/mcp) and the policy action taken.\n"
        "# TYPE nimbrel_requests_total counter\n";
    {
        // Each family is locked on its own, so the three sections may reflect slightly different
        // moments; map order sorts lines by event_type, then action.
        std::lock_guard lock(requests_mutex_);
        for (const auto& [key, n] : requests_total_)
            out +=
                fmt::format("nimbrel_requests_total{{event_type=\"{}\",action=\"{}\"}} {}\n", key.first, key.second, n);
    }
    out +=
        "# HELP nimbrel_provider_requests_total Total requests routed through each configured LLM provider "
        "(\"legacy_upstream\" for the single-upstream fallback).\n"
        "# TYPE nimbrel_provider_requests_total counter\n";
    {
        std::lock_guard lock(providers_mutex_);
        for (const auto& [name, n] : provider_requests_total_)
            out += fmt::format("nimbrel_provider_requests_total{{provider=\"{}\"}} {}\n", name, n);
    }
    out +=
        "# HELP nimbrel_request_duration_seconds Time to fully handle an inbound request (scan + upstream round "
        "trip + response scan).\n"
        "# TYPE nimbrel_request_duration_seconds histogram\n";
    {
        std::lock_guard lock(latency_mutex_);
        for (std::size_t i = 0; i < kLatencyBounds.size(); ++i)
            out += fmt::format("nimbrel_request_duration_seconds_bucket{{le=\"{}\"}} {}\n",
                               format_double(kLatencyBounds[i]), buckets_[i]);
        // +Inf reuses count_ because every observation falls under it.
        out += fmt::format("nimbrel_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", count_);
        out += fmt::format("nimbrel_request_duration_seconds_sum {}\n", format_double(sum_));
        out += fmt::format("nimbrel_request_duration_seconds_count {}\n", count_);
    }
    return out;
}

MetricsRegistry& metrics_registry() {
    // Never destroyed: recorders may run during process exit.
    static MetricsRegistry* registry = new MetricsRegistry();
    return *registry;
}

void record_request(std::string_view event_type, std::string_view action) {
    metrics_registry().record_request(event_type, action);
}
void record_provider_request(std::string_view provider) { metrics_registry().record_provider_request(provider); }
void observe_latency(double seconds) { metrics_registry().observe_latency(seconds); }

http::Response metrics_handler(const http::Request& request) {
    // The path is checked first, so a POST to another path gets 404, not 405.
    if (request.path() != "/metrics") {
        http::Response r;
        r.status = 404;
        return r;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        http::Response r;
        r.status = 405;
        r.headers.push_back({"Allow", "GET,HEAD"});
        return r;
    }
    return http::Response::text(200, metrics_registry().render());
}

asio::awaitable<Status> serve_metrics(SocketAddress address) {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = runtime::bind_listener(ex, address);
    // A bind failure returns before logging, so the listening line appears only once the address
    // is bound.
    if (!acceptor) co_return fail(acceptor.error());
    logging::info("nimbrel_metrics", "Nimbrel metrics endpoint listening on {} (Prometheus text exposition format)",
                  address.to_string());
    http::ServerOptions opt;
    opt.log_target = "nimbrel_metrics";
    opt.body_limit = 64 * 1024;
    http::Handler handler = [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return metrics_handler(req);
    };
    co_return co_await http::serve(*acceptor, std::move(handler), std::move(opt));
}

}  // namespace nimbrel::metrics
