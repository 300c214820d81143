/*
 * Resolves where the configuration is read from, turns the poll-interval setting into a timer
 * period, and reads the document text from a URL or a file. The hot-reload task calls
 * fetch_config_source on every cycle, so a file is read on the blocking pool rather than on the
 * calling executor. Both sources are capped at the same body size. loggable_source masks a URL's
 * password before the source appears in a message.
 */
#include "nimbrel/config/config_source.hpp"
#include "nimbrel/base/files.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <limits>

#include "nimbrel/base/paths.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::config {

namespace asio = boost::asio;

bool is_url_source(std::string_view source) { return source.starts_with("http://") || source.starts_with("https://"); }

std::optional<std::string> resolve_config_source(const EnvSnapshot& env) {
    // A set variable wins even when empty, so an empty value is passed on as a path instead of
    // falling back to config.json.
    if (auto s = env.get("NIMBREL_CONFIG_SOURCE")) return *s;
    std::string path = data_path("config.json");
    struct stat st {};
    // Success only means the metadata could be read; reading the file can still fail later in
    // fetch_config_source.
    if (::stat(path.c_str(), &st) == 0) return path;
    return std::nullopt;
}

std::uint64_t parse_poll_interval(std::optional<std::string_view> text) {
    // Any value parse_env_u64 rejects gives 30 seconds, while "0" is kept and gives a zero period.
    return parse_env_u64(text).value_or(kDefaultPollIntervalSecs);
}

std::chrono::steady_clock::duration poll_period(std::uint64_t seconds) {
    using D = std::chrono::steady_clock::duration;
    constexpr auto max_secs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
    // Checking the count before converting keeps the conversion into clock ticks from overflowing:
    // 2^64-1 seconds gives the clock's maximum duration.
    if (seconds >= max_secs) return D::max();
    return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

std::string loggable_source(std::string_view source) { return http::redact_url(source); }

namespace {

Result<std::string> read_text_file(const std::string& path) {
    // The same cap as a fetched document; a configuration is a few kilobytes.
    auto text = read_file_bounded(path, http::kDefaultFetchBodyCap);
    if (!text) {
        // An OS error gives its own text; a failure without one means the cap was reached.
        if (text.error().os_error) return fail(os_error_text(text.error().os_error));
        return fail("configuration file exceeds " + std::to_string(http::kDefaultFetchBodyCap) + " bytes");
    }
    if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
    return std::move(*text);
}

}  // namespace

asio::awaitable<Result<std::string>> fetch_config_source(std::string source, http::FetchOptions options) {
    if (is_url_source(source)) {
        auto response = co_await http::fetch(std::move(source), std::move(options));
        if (!response) co_return std::unexpected(std::move(response.error()));
        // The status is not examined: an error page is judged by the reader.
        co_return decode_utf8_lossy(response->body);
    }
    // Capturing source by reference is sound because the coroutine frame keeps it alive until
    // run_blocking completes.
    auto work = [&source] { return read_text_file(source); };
    co_return co_await runtime::run_blocking(work);
}

}  // namespace nimbrel::config
