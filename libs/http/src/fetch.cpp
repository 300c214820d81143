/*
 * Performs one blocking HTTP(S) request through libcurl and follows redirects by hand, so that
 * each hop's scheme is checked and all hops share one total time budget. Every hop reuses the same
 * easy handle and options; the body goes into one string that is capped by size and cleared before
 * each hop. A cancel flag, when given, is polled both by libcurl's progress callback and before
 * each hop. fetch() runs the blocking call through the runtime's blocking pool, and redact_url
 * masks a password written in a URL.
 */
#include "nimbrel/http/fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "nimbrel/base/text.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::http {

namespace {

// libcurl's global init must run before any easy handle is created; call_once makes concurrent
// first callers wait for a single init.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// State shared with write_body through CURLOPT_WRITEDATA; overflow records that the cap, not a
// network error, stopped the transfer.
struct Sink {
    std::string* body;
    std::size_t cap;
    bool overflow = false;
};

// libcurl treats any return value other than the byte count as a write error. For example, with
// cap 100, a body of 90 bytes and a chunk of 20, the chunk is refused and nothing of it is kept.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->body->size() + n > sink->cap) {
        sink->overflow = true;
        return 0;  // makes libcurl abort the transfer
    }
    sink->body->append(data, n);
    return n;
}

// Returns an empty string when the URL has no "://", so a relative or malformed target fails both
// http checks in check_redirect.
std::string scheme_of(std::string_view url) {
    auto pos = url.find("://");
    if (pos == std::string_view::npos) return {};
    return ascii_lower(url.substr(0, pos));
}

// Adds libcurl's detail message only when it says more than the generic text, after trailing line
// breaks are dropped.
std::string curl_error_text(CURLcode code, const char* errbuf) {
    std::string text = curl_easy_strerror(code);
    if (errbuf && *errbuf) {
        std::string detail = errbuf;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        if (!detail.empty() && detail != text) text += ": " + detail;
    }
    return text;
}

int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel->load() ? 1 : 0;  // non-zero aborts the transfer
}

}  // namespace

// Refuses any target scheme other than http or https, and refuses a downgrade from https to http;
// an https target from an http page is allowed.
Status check_redirect(std::string_view from, std::string_view to) {
    std::string target = scheme_of(to);
    if (target != "http" && target != "https") return fail("redirect to a non-http(s) URL refused");
    if (scheme_of(from) == "https" && target == "http") return fail("redirect from https to http refused");
    return {};
}

Result<FetchResponse> fetch_blocking(std::string_view url_in, const FetchOptions& options) {
    global_init();
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return fail("failed to create an HTTP client");
    CURL* h = easy.get();

    std::string url(url_in);
    std::string body;
    Sink sink{&body, options.max_body_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Stops libcurl from using signals for its time-outs, which a multithreaded process needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so each hop is checked
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Refuses a declared oversize body before reading it; the write callback
    // enforces the cap for bodies without a length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    // An empty proxy string makes libcurl ignore the proxy environment variables.
    if (!options.use_proxy_env) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (options.low_speed_bytes_per_sec > 0 && options.low_speed_time.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes_per_sec));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    }
    if (options.cancel) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancel);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, options.cancel.get());
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    // One deadline covers every hop: if the total is 10 s and the first hop takes 4 s, the second
    // is given about 6000 ms.
    const auto deadline = std::chrono::steady_clock::now() + options.total_timeout;
    for (int hop = 0;; ++hop) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("operation timed out");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Each hop starts with an empty body, so a redirect response's own body is dropped.
        body.clear();
        // Clears the previous hop's message so curl_error_text shows only this hop's detail.
        errbuf[0] = 0;
        if (options.cancel && options.cancel->load()) return fail("transfer cancelled");
        CURLcode rc = curl_easy_perform(h);
        if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("transfer cancelled");
        if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED)
            return fail("response body exceeds " + std::to_string(options.max_body_bytes) + " bytes");
        if (rc != CURLE_OK) return fail(curl_error_text(rc, errbuf));

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        // A redirect status without a Location is returned as the final response.
        bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                        location != nullptr && *location != 0;
        if (!redirect) {
            char* effective = nullptr;
            curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
            // Without automatic following, the effective URL is this hop's URL; the current url is
            // the fallback.
            return FetchResponse{status, std::move(body), effective ? effective : url};
        }
        // hop counts redirects already followed. With max_redirects 2, hops 0 and 1 may redirect
        // and a third redirect fails; with 0, the first redirect fails.
        if (hop >= options.max_redirects)
            return fail("too many redirects (more than " + std::to_string(options.max_redirects) + ")");
        std::string next = location;
        if (auto ok = check_redirect(url, next); !ok) return std::unexpected(ok.error());
        url = std::move(next);
    }
}

// Both arguments are taken by value so that the references captured by the lambda stay valid
// across the co_await.
boost::asio::awaitable<Result<FetchResponse>> fetch(std::string url, FetchOptions options) {
    // The arguments live in this frame until the work has ended.
    auto work = [&url, &options] { return fetch_blocking(url, options); };
    co_return co_await runtime::run_blocking(work);
}

std::string redact_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    std::size_t auth_start = scheme_end + 3;
    // The authority ends at the first '/', '?' or '#'; user information is
    // what precedes its last '@'.
    std::size_t auth_end = url.find_first_of("/?#", auth_start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    std::string_view authority = url.substr(auth_start, auth_end - auth_start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, auth_start));
    out.append(userinfo.substr(0, colon)).append(":***");
    // at is an offset inside the authority, so auth_start + at points at the '@' in the full URL.
    out.append(url.substr(auth_start + at));
    return out;
}

}  // namespace nimbrel::http
