#pragma once
// Where the agent configuration comes from (a file or an http(s) URL), how
// often it is polled, and reading it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/error.hpp"
#include "nimbrel/http/fetch.hpp"

namespace nimbrel::config {

inline constexpr std::uint64_t kDefaultPollIntervalSecs = 30;

// Exactly the lower-case prefixes "http://" and "https://"; anything else is a file path.
bool is_url_source(std::string_view source);

// NIMBREL_CONFIG_SOURCE as set (untrimmed, even empty); else the data
// directory's config.json when its metadata can be read; else no source.
std::optional<std::string> resolve_config_source(const EnvSnapshot& env);

// NIMBREL_CONFIG_POLL_INTERVAL_SECS: decimal digits with at most one leading
// "+"; anything else, or a value beyond 64 bits, gives 30. 0 is accepted.
std::uint64_t parse_poll_interval(std::optional<std::string_view> text);

// The period as a timer duration, saturating at the clock's maximum.
std::chrono::steady_clock::duration poll_period(std::uint64_t seconds);

// Reads the document text. A URL is fetched with one bounded GET whatever the
// status, and its body decoded lossily; a file is read on the blocking pool
// and must be valid UTF-8 ("stream did not contain valid UTF-8").
boost::asio::awaitable<Result<std::string>> fetch_config_source(std::string source, http::FetchOptions options = {});

// The text to log for a source: a URL's password masked.
std::string loggable_source(std::string_view source);

}  // namespace nimbrel::config
