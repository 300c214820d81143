/*
 * Keeps a status JSON file up to date with whether the service is protected, when that was
 * sampled, and whether the extension reported in recently. run_status_writer loops without end: it
 * reads the shared protected flag, formats the time as RFC 3339 with a +00:00 offset, then, in one
 * blocking task, checks the extension's status file and replaces the status file. It logs any
 * write failure and then sleeps for the configured period. The extension check reads a capped
 * number of bytes without following links, and it needs a last_seen string whose age is neither
 * negative nor above kExtensionFreshness.
 */
#include "nimbrel/watchdog/status.hpp"
#include "nimbrel/base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "nimbrel/base/paths.hpp"
#include "nimbrel/base/regular_file.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/json/writer.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/updater/rfc3339.hpp"

namespace nimbrel::watchdog {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "nimbrel_watchdog";
// extension-status.json holds a time stamp and a few profile names.
constexpr std::size_t kExtensionFileCap = 1 << 20;

}  // namespace

std::string agent_status_json(const AgentStatus& s) {
    std::string out;
    json::Writer w(out);
    w.raw('{');
    w.key("protected");
    w.boolean(s.is_protected);
    w.raw(',');
    w.key("updated_at");
    w.string(s.updated_at);
    w.raw(',');
    w.key("extension_detected");
    w.boolean(s.extension_detected);
    w.raw('}');
    return out;
}

std::string status_time_text(SystemTime t) { return updater::format_rfc3339_exact(t, "+00:00"); }

std::string data_file_path(std::string_view file_name) { return data_path(file_name); }

bool extension_recently_seen(const std::string& path, SystemTime now) {
    // Written by the agent service, but in a directory others may write to
    // as well: a link is not followed, and a FIFO must not hold up the
    // writer (and with it the watchdog's stop).
    auto text = read_regular_file_nofollow(path, kExtensionFileCap);
    if (!text) return false;
    auto value = json::parse_value(*text);
    if (!value || !value->is_object()) return false;
    const json::Value* last_seen = value->as_object().find("last_seen");
    if (!last_seen || !last_seen->is_string()) return false;
    auto seen = parse_rfc3339(last_seen->as_string());
    if (!seen) return false;
    const auto age = now - *seen;
    // A time stamp from the future also gives false: a last_seen one minute ahead makes age
    // negative.
    return age >= SystemTime::duration::zero() && age <= kExtensionFreshness;
}

bool extension_recently_seen() {
    return extension_recently_seen(data_file_path("extension-status.json"), std::chrono::system_clock::now());
}

Status write_status_file(const std::string& path, const AgentStatus& status) {
    return replace_file_contents(path, agent_status_json(status));
}

asio::awaitable<void> run_status_writer(std::shared_ptr<std::atomic<bool>> protected_flag, StatusWriterOptions o) {
    // Empty paths fall back to files of the same names in the data directory.
    if (o.status_path.empty()) o.status_path = data_file_path("status.json");
    if (o.extension_status_path.empty()) o.extension_status_path = data_file_path("extension-status.json");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const SystemTime now = o.clock();
        // extension_detected starts false and is filled in by the blocking task, which reads the
        // extension's file.
        AgentStatus status{protected_flag->load(), status_time_text(now), false};
        // Both file operations run through run_blocking rather than on the executor; the lambda
        // uses status and now by reference, and this frame keeps them alive across the co_await.
        const Status written = co_await runtime::run_blocking([&]() {
            status.extension_detected = extension_recently_seen(o.extension_status_path, now);
            return write_status_file(o.status_path, status);
        });
        if (!written)
            logging::warn(kTarget, "failed to write status file at {}: {}", o.status_path, written.error().message());
        // The period starts after the write, so each cycle lasts the write time plus the period.
        timer.expires_after(o.period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace nimbrel::watchdog
