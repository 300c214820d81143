#pragma once
// The update checker task: after every pause it fetches the signed
// manifest, verifies it, and when it announces a newer version downloads the
// executable, checks its digest against the signed one, swaps it in and
// signals `update_applied`. Downloaded bytes reach the disk only after both
// checks pass.
#include <atomic>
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

// "nimbrel-service.exe" -> "nimbrel-service.version": the version of the
// executable that the last swap installed, with that executable's digest.
std::filesystem::path installed_version_path(const std::filesystem::path& service_path);

// The version of the executable on disk: the one its version file names
// when the digest recorded there matches the executable, else the initial
// version. So a restarted watchdog does not take an older signed release
// for an update.
std::string installed_version(const std::filesystem::path& service_path);

// Writes the bytes to the temporary file (created afresh, never through a
// link), flushes them to disk, keeps the current executable as the previous
// binary, and renames the temporary file over the service path. With a
// `version`, the version file is written after the swap (a failure there is
// logged: the swap stands).
std::expected<void, UpdateError> apply_update(const std::filesystem::path& service_path, std::string_view bytes,
                                              std::string_view version = {});

enum class CheckOutcome { ManifestFailed, UpToDate, DownloadFailed, ApplyFailed, Applied, Stopped };

// Stops the checker: its pause ends at once, and a transfer in progress
// within about a second. Shared between the checker and whoever stops it.
class UpdateStop {
public:
    UpdateStop() : flag_(std::make_shared<std::atomic<bool>>(false)), bell_(std::make_shared<Notify>()) {}
    void request() {
        flag_->store(true);
        bell_->notify();
    }
    bool requested() const { return flag_->load(); }
    std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }
    Notify& bell() const { return *bell_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
    std::shared_ptr<Notify> bell_;
};

class UpdateChecker {
public:
    // The current version starts as given, else as installed_version() of the service path.
    UpdateChecker(UpdateConfig config, std::filesystem::path service_path, std::shared_ptr<UpdateApplied> applied,
                  std::shared_ptr<UpdateStop> stop = std::make_shared<UpdateStop>(),
                  std::optional<std::string> current_version = std::nullopt);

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
    std::shared_ptr<UpdateStop> stop_;
    std::string current_version_;
};

// "3600s"; a zero interval is "0ns".
std::string format_interval(std::chrono::seconds interval);

// Pause, check, repeat, until `stop` is requested.
boost::asio::awaitable<void> run_update_checker(UpdateConfig config, std::filesystem::path service_path,
                                                std::shared_ptr<UpdateApplied> applied,
                                                std::shared_ptr<UpdateStop> stop = std::make_shared<UpdateStop>());

}  // namespace nimbrel::updater
