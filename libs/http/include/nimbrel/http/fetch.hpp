#pragma once
// A bounded, blocking GET on libcurl for small documents (the configuration,
// update manifests). Certificate and host verification stay on, the proxy
// environment variables and the system CA store are honoured, redirects are
// limited to http/https and never downgrade from https to http, and every
// transfer is bounded by a connect time-out, a total time-out and a body cap.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::http {

inline constexpr std::size_t kDefaultFetchBodyCap = 26'214'400;

struct FetchOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    // Covers the whole exchange, redirects included.
    std::chrono::milliseconds total_timeout{60'000};
    std::size_t max_body_bytes = kDefaultFetchBodyCap;
    int max_redirects = 5;
    // Tests: a CA file to trust instead of the system store.
    std::string ca_file;
    // Tests: ignore the proxy environment variables.
    bool use_proxy_env = true;
    // A transfer slower than `low_speed_bytes_per_sec` for `low_speed_time`
    // ends ("Operation too slow"); zero turns the check off. A stalled peer
    // otherwise holds the transfer until the total time-out.
    std::size_t low_speed_bytes_per_sec = 0;
    std::chrono::seconds low_speed_time{0};
    // Set from any thread to end the transfer early ("transfer cancelled");
    // looked at while the transfer waits, at least once a second.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

struct FetchResponse {
    long status = 0;
    std::string body;
    // The URL the body came from, after redirects.
    std::string final_url;
};

// Blocks the calling thread: never call it on an I/O thread.
// Error texts are libcurl's, or "too many redirects (more than {})",
// "redirect to a non-http(s) URL refused", "redirect from https to http refused",
// "response body exceeds {} bytes". They never contain the URL, so callers
// decide how to show it (see redact_url).
Result<FetchResponse> fetch_blocking(std::string_view url, const FetchOptions& options = {});

// fetch_blocking on the runtime's blocking pool; resumes on the caller's executor.
boost::asio::awaitable<Result<FetchResponse>> fetch(std::string url, FetchOptions options = {});

// The text to log in place of a URL: a password in its user information is
// replaced by "***" ("https://user:***@host/..."); everything else is unchanged.
std::string redact_url(std::string_view url);

// Whether a redirect from `from` to `to` may be followed (both absolute URLs).
Status check_redirect(std::string_view from, std::string_view to);

}  // namespace nimbrel::http
