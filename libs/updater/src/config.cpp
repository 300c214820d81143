/*
 * Builds the auto-update settings from an environment snapshot. The verifier key file path is
 * required. The manifest and binary URLs come from their own variables or are derived from the
 * control-plane base URL, and the check interval defaults to 3600 seconds. The key file is read,
 * trimmed, hex-decoded and checked as an Ed25519 key before both URLs are required to be https.
 * Any failure logs an error and yields no config, which leaves auto-update off. A successful
 * config also carries body-size caps, low-speed limits and a clamped interval.
 */
#include "nimbrel/updater/config.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/logging/logging.hpp"

namespace nimbrel::updater {

namespace {

constexpr std::string_view kTarget = "nimbrel_watchdog";

// Reads the whole file as bytes. On an open or read failure it puts the errno text into error and
// returns nothing, so the caller can log why.
std::optional<std::string> read_text_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    return ss.str();
}

// Strips only ASCII whitespace from both ends, so a key file ending in a newline still decodes; an
// all-whitespace input yields an empty view.
std::string_view trim_ascii_ws(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Compares just the scheme prefix, ignoring letter case, so an upper-case scheme passes too; the
// rest of the URL is not examined.
bool is_https_url(std::string_view url) {
    constexpr std::string_view prefix = "https://";
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Example: a base whose path is empty or "/" and whose query is "a=1" gives path
// "/api/v1/updates/latest" and query "a=1&platform=windows&channel=stable". A base path "/cp" is
// kept as a prefix, giving "/cp/api/v1/updates/latest". A missing or unparsable base variable
// yields nothing.
std::optional<std::string> update_url(const EnvSnapshot& env, std::string_view tail) {
    const auto base = env.get("NIMBREL_CONTROL_PLANE_URL");
    if (!base) return std::nullopt;
    auto parsed = boost::urls::parse_uri(*base);
    if (!parsed) return std::nullopt;
    boost::urls::url u(*parsed);
    const std::string path(u.encoded_path());
    // A URL with an opaque path (mailto:, urn:) cannot take path segments.
    if (!u.has_authority() && (path.empty() || path.front() != '/')) return std::nullopt;
    u.normalize_scheme();
    std::string new_path = (path.empty() || path == "/") ? std::string() : path;
    new_path += "/api/v1/updates/";
    new_path += tail;
    u.set_encoded_path(new_path);
    std::string query(u.encoded_query());
    if (!query.empty()) query += '&';
    query += "platform=windows&channel=stable";
    u.set_encoded_query(query);
    return std::string(u.buffer());
}

std::optional<UpdateConfig> UpdateConfig::from_env(const EnvSnapshot& env) {
    const auto key_path = env.get("NIMBREL_UPDATE_PUBLIC_KEY");
    if (!key_path) return std::nullopt;
    auto manifest_url = env.get("NIMBREL_UPDATE_MANIFEST_URL");
    if (!manifest_url) manifest_url = update_url(env, "latest");
    if (!manifest_url) return std::nullopt;
    auto binary_url = env.get("NIMBREL_UPDATE_BINARY_URL");
    if (!binary_url) binary_url = update_url(env, "latest/binary");
    if (!binary_url) return std::nullopt;
    // When parse_env_u64 yields no value, the interval is one hour.
    const std::uint64_t interval = parse_env_u64(env.get("NIMBREL_UPDATE_CHECK_INTERVAL_SECS")).value_or(3600);

    std::string error;
    const auto text = read_text_file(*key_path, error);
    if (!text) {
        logging::error(kTarget,
                       "auto-update configured but couldn't read verifier key at {}: {} — auto-update disabled",
                       *key_path, error);
        return std::nullopt;
    }
    const auto trimmed = trim_ascii_ws(*text);
    auto raw = crypto::hex_decode(trimmed);
    // Only a 32-byte key is accepted; a hex decode failure and a wrong length get the same
    // message.
    if (!raw || raw->size() != 32) {
        logging::error(kTarget, "verifier key at {} is not 32 bytes hex-encoded — auto-update disabled", *key_path);
        return std::nullopt;
    }
    auto key = verifying_key_from_bytes(*raw);
    if (!key) {
        logging::error(kTarget, "bad verifier key at {}: {} — auto-update disabled", *key_path, key.error().text());
        return std::nullopt;
    }
    // Downloaded code is only ever fetched over https: a plain-http URL
    // would let anyone on the path withhold or stall updates unseen.
    for (const std::string* url : {&*manifest_url, &*binary_url}) {
        if (!is_https_url(*url)) {
            logging::error(kTarget, "update URL {} is not https — auto-update disabled", http::redact_url(*url));
            return std::nullopt;
        }
    }

    UpdateConfig config;
    config.manifest_url = std::move(*manifest_url);
    config.binary_url = std::move(*binary_url);
    config.verifying_key = *key;
    config.manifest_fetch.max_body_bytes = kManifestBodyCap;
    config.binary_fetch.max_body_bytes = kBinaryBodyCap;
    // Only the binary download gets a 30-minute overall limit; the manifest fetch keeps its
    // default timeout.
    config.binary_fetch.total_timeout = std::chrono::minutes(30);
    for (http::FetchOptions* f : {&config.manifest_fetch, &config.binary_fetch}) {
        f->low_speed_bytes_per_sec = kMinTransferBytesPerSec;
        f->low_speed_time = kLowSpeedWindow;
    }
    // Longer pauses than a century are as good as never and would overflow timers.
    constexpr std::uint64_t kMaxInterval = 100ull * 365 * 24 * 3600;
    // The cap is 3,153,600,000 seconds, so the cast to a signed 64-bit count cannot wrap.
    config.check_interval = std::chrono::seconds(static_cast<std::int64_t>(std::min(interval, kMaxInterval)));
    return config;
}

}  // namespace nimbrel::updater
