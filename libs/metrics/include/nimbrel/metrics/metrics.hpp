#pragma once
// The gateway's three process-wide metrics and their text exposition:
// scans by event type and action, requests per provider, and a latency
// histogram. Recorders are free functions so callers hold no reference.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/net.hpp"
#include "nimbrel/http/message.hpp"
#include "nimbrel/runtime/listener.hpp"

namespace nimbrel::metrics {

namespace asio = boost::asio;

inline constexpr std::array<double, 11> kLatencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

class MetricsRegistry {
public:
    void record_request(std::string_view event_type, std::string_view action);
    void record_provider_request(std::string_view provider);
    void observe_latency(double seconds);
    // The Prometheus text exposition; each family is written under its own lock.
    std::string render() const;

private:
    mutable std::mutex requests_mutex_;
    std::map<std::pair<std::string, std::string>, std::uint64_t, std::less<>> requests_total_;
    mutable std::mutex providers_mutex_;
    std::map<std::string, std::uint64_t, std::less<>> provider_requests_total_;
    mutable std::mutex latency_mutex_;
    std::array<std::uint64_t, kLatencyBounds.size()> buckets_{};
    double sum_ = 0;
    std::uint64_t count_ = 0;
};

// The process-wide registry, created on first use.
MetricsRegistry& metrics_registry();

void record_request(std::string_view event_type, std::string_view action);
void record_provider_request(std::string_view provider);
void observe_latency(double seconds);

// Shortest text that reads back as the same double, never in exponent form.
std::string format_double(double v);

// GET (and HEAD) `/metrics`; other paths 404, other methods 405.
http::Response metrics_handler(const http::Request& request);

// The metrics listener: binds, logs the listening line, serves until the
// server fails.
asio::awaitable<Status> serve_metrics(SocketAddress address);
inline runtime::ListenerOp metrics_listener(SocketAddress address) {
    return [address = std::move(address)]() { return serve_metrics(address); };
}

}  // namespace nimbrel::metrics
