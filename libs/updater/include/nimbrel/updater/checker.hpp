#pragma once
// The update checker task: after every pause it fetches the signed
// manifest, verifies it, and when it announces a newer version downloads the
// executable, checks its digest against the signed one, swaps it in and
// signals `update_applied`. Downloaded bytes reach the disk only after both
// checks pass.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/updater/config.hpp"
#include "nimbrel/updater/manifest.hpp"
#include "nimbrel/updater/notify.hpp"

namespace nimbrel::updater {

class UpdateError {
public:
    enum class Kind { Network, Io, Verify, HashMismatch };

    static UpdateError network(std::string m) { return UpdateError(Kind::Network, std::move(m)); }
    static UpdateError io(std::string m) { return UpdateError(Kind::Io, std::move(m)); }
    static UpdateError verify(const ManifestError& e) { return UpdateError(Kind::Verify, e.text()); }
    static UpdateError hash_mismatch() { return UpdateError(Kind::HashMismatch, {}); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string text() const;

private:
    UpdateError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
};

inline constexpr std::string_view kInitialVersion = "0.1.0";

// Dot-separated unsigned numbers; a part that is no number counts as 0.
std::vector<std::uint64_t> parse_version(std::string_view version);
bool is_newer_version(std::string_view candidate, std::string_view current);

// "nimbrel-service.exe" -> "nimbrel-service.update-tmp" beside it.
std::filesystem::path update_temp_path(const std::filesystem::path& service_path);
// "nimbrel-service.exe" -> "nimbrel-service.previous": the executable an
// update replaced, kept for rollback.
std::filesystem::path previous_binary_path(const std::filesystem::path& service_path);

// Writes the bytes to the temporary file (created afresh, never through a
// link), flushes them to disk, keeps the current executable as the previous
// binary, and renames the temporary file over the service path.
std::expected<void, UpdateError> apply_update(const std::filesystem::path& service_path, std::string_view bytes);

enum class CheckOutcome { ManifestFailed, UpToDate, DownloadFailed, ApplyFailed, Applied };

class UpdateChecker {
public:
    UpdateChecker(UpdateConfig config, std::filesystem::path service_path, std::shared_ptr<UpdateApplied> applied);

    // One check with its log lines; runs the fetches on the blocking pool.
    boost::asio::awaitable<CheckOutcome> check_once();
    const std::string& current_version() const { return current_version_; }
    const UpdateConfig& config() const { return config_; }

private:
    boost::asio::awaitable<std::expected<std::string, UpdateError>> get(const std::string& url,
                                                                       const http::FetchOptions& options);

    UpdateConfig config_;
    std::filesystem::path service_path_;
    std::shared_ptr<UpdateApplied> applied_;
    std::string current_version_{kInitialVersion};
};

// "3600s"; a zero interval is "0ns".
std::string format_interval(std::chrono::seconds interval);

// Runs forever: pause, check, repeat.
boost::asio::awaitable<void> run_update_checker(UpdateConfig config, std::filesystem::path service_path,
                                                std::shared_ptr<UpdateApplied> applied);

}  // namespace nimbrel::updater
