#pragma once
// status.json: the protection state the tray shows, rewritten every 2 s,
// with the browser extension's presence taken from extension-status.json.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/time.hpp"

namespace nimbrel::watchdog {

struct AgentStatus {
    bool is_protected = false;  // JSON key "protected"
    std::string updated_at;     // RFC 3339, UTC, "+00:00"
    bool extension_detected = false;
};

// {"protected":..,"updated_at":"..","extension_detected":..}, compact.
std::string agent_status_json(const AgentStatus& status);

// The time text of `updated_at`: the shortest exact fraction, "+00:00".
std::string status_time_text(SystemTime t);

// A file of the data directory (nothing is created).
std::string data_file_path(std::string_view file_name);

// An extension heartbeat at most 150 s old and not in the future, read from
// a regular file only (no link followed, no FIFO waited on).
inline constexpr std::chrono::seconds kExtensionFreshness{150};
bool extension_recently_seen(const std::string& extension_status_path, SystemTime now);
bool extension_recently_seen();

// Writes the whole file through a temporary name in the same directory and
// a rename, so a reader never sees it half written.
Status write_status_file(const std::string& path, const AgentStatus& status);

struct StatusWriterOptions {
    std::string status_path;            // default: status.json in the data directory
    std::string extension_status_path;  // default: extension-status.json there
    Clock clock = system_clock();
    std::chrono::milliseconds period{2000};
};

// Writes at once, then again `period` after each write; never returns.
boost::asio::awaitable<void> run_status_writer(std::shared_ptr<std::atomic<bool>> protected_flag,
                                               StatusWriterOptions options = {});

}  // namespace nimbrel::watchdog
