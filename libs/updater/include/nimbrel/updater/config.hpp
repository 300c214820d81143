#pragma once
// Update settings, decided once from the environment. Without a verifying
// key or without both URLs there is no configuration and no update traffic.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/env.hpp"
#include "nimbrel/http/fetch.hpp"
#include "nimbrel/updater/manifest.hpp"

namespace nimbrel::updater {

// Bounds of the two downloads (the manifest is small; the executable is
// held in memory before it is hashed, so it is capped too).
inline constexpr std::size_t kManifestBodyCap = 1u << 20;
inline constexpr std::size_t kBinaryBodyCap = 512u << 20;
// A transfer that moves fewer bytes a second than this over the window is
// ended: a stalled server must not hold a check for the whole time-out.
inline constexpr std::size_t kMinTransferBytesPerSec = 1024;
inline constexpr std::chrono::seconds kLowSpeedWindow{30};

struct UpdateConfig {
    std::string manifest_url;
    std::string binary_url;
    VerifyingKey verifying_key;
    // The "client": bounded fetches with certificate verification and the
    // proxy environment variables.
    http::FetchOptions manifest_fetch;
    http::FetchOptions binary_fetch;
    std::chrono::seconds check_interval{3600};
    // Tests only: lets plain-http loopback URLs through. Real configurations
    // fetch over https alone.
    bool allow_insecure_http = false;

    // Reads NIMBREL_UPDATE_PUBLIC_KEY, NIMBREL_UPDATE_MANIFEST_URL,
    // NIMBREL_UPDATE_BINARY_URL, NIMBREL_UPDATE_CHECK_INTERVAL_SECS and
    // NIMBREL_CONTROL_PLANE_URL; key-file problems and non-https URLs are
    // logged at ERROR and give no configuration.
    static std::optional<UpdateConfig> from_env(const EnvSnapshot& env);
    static std::optional<UpdateConfig> from_env() { return from_env(EnvSnapshot::capture()); }
};

// The control plane's base URL with "/api/v1/updates/<tail>" and the query
// "platform=windows&channel=stable" appended; nothing without a usable base.
std::optional<std::string> update_url(const EnvSnapshot& env, std::string_view tail);

// Whether the URL's scheme is https (case-insensitive).
bool is_https_url(std::string_view url);

}  // namespace nimbrel::updater
