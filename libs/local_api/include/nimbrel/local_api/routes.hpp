#pragma once
// The route handlers and the pieces they are made of that are worth
// testing on their own.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nimbrel/base/error.hpp"
#include "nimbrel/common/finding.hpp"
#include "nimbrel/http/message.hpp"
#include "nimbrel/local_api/local_api.hpp"

namespace nimbrel::local_api {

// --- text and file inspection ---------------------------------------------

// With a verifier and an Allow result: the verifier's findings replace the
// result's, each snippet is replaced by its replacement, and the action
// becomes Block (`block_instead`) or Redact. Otherwise the result as given.
asio::awaitable<common::InspectionResult> verify_and_redact(common::InspectionResult result, std::string text,
                                                            std::shared_ptr<SecondOpinionVerifier> verifier,
                                                            bool block_instead);

// Writes one audit event for a local API inspection when a store exists;
// a failure is logged, never returned.
asio::awaitable<void> persist_audit_event(const LocalApiState& state, std::string event_type, std::string domain,
                                          const common::InspectionResult& result);

// The extension implied by a file's leading bytes: png, jpg, pdf, gif, bmp, tif, webp.
std::optional<std::string_view> sniff_file_type(std::string_view bytes);
// md, txt, csv, log, yml, xml, htm, json, yaml, html (ASCII case ignored).
bool is_plain_text_extension(std::string_view extension);
// The text after the last "." (the whole name without one), ASCII lower-cased.
std::string declared_extension(std::string_view filename);
// "{domain} ({filename})" with a non-empty domain, else the file name.
std::string upload_audit_label(const std::optional<std::string>& domain, std::string_view filename);

// --- extension presence and console status ----------------------------------

// The RFC 3339 text of the heartbeat file and the history: UTC, "+00:00".
std::string status_time_text(SystemTime t);

// Bounds of extension-status.json, which any local process can feed
// through heartbeats: a longer profile id is not recorded, the most
// recently seen profiles are kept, and a larger file is treated as absent.
inline constexpr std::size_t kMaxProfileIdBytes = 256;
inline constexpr std::size_t kMaxProfiles = 1000;
inline constexpr std::size_t kMaxHeartbeatFileBytes = 1 << 20;

// The new content of extension-status.json: the old file's `profiles`
// object (when the old content is an object holding one) without ids over
// the bound, the profile set to `time_text`, at most `kMaxProfiles` of them
// (the least recently seen dropped), and `last_seen` = `time_text`;
// compact, keys sorted.
std::string merge_heartbeat(const std::optional<std::string>& old_content, const std::optional<std::string>& profile,
                            std::string_view time_text);

// Writes `content` to a temporary file beside `path` and renames it into
// place, so a reader never sees a torn file. The error is the system's text.
Status write_file_replacing(const std::string& path, std::string_view content);

struct ExtensionFolder {
    std::string path;
    std::string kind;  // "installed" or "source"
    bool operator==(const ExtensionFolder&) const = default;
};
// From the executable's directory D: D/extension/unpacked ("installed"),
// else the grandparent of D's browser-extension ("source"), else none.
std::optional<ExtensionFolder> resolve_extension_folder_path(const std::optional<std::string>& executable_path);

// The console status object (keys sorted, compact).
std::string console_status_json(const LocalApiState& state);

// --- audit history and export ------------------------------------------------

struct AuditRecentQuery {
    std::uint64_t limit = 50;
    std::int64_t days = 7;
    std::uint64_t offset = 0;
    std::optional<std::string> action;
    std::optional<std::string> domain;
};

struct AuditExportQuery {
    std::string format = "json";
    std::int64_t days = 30;
};

// The query string (without "?"); the error text is the parser's.
Result<AuditRecentQuery> parse_audit_recent_query(std::string_view query);
Result<AuditExportQuery> parse_audit_export_query(std::string_view query);

// [now - days * 86400 s, now]; a start before the earliest representable
// time is clamped to it.
std::pair<SystemTime, SystemTime> audit_window(SystemTime now, std::int64_t days);

// --- the console page ------------------------------------------------------------

// The embedded page served at GET /: the same bytes every time.
std::string_view console_page_html();

// The Content-Security-Policy of a page: nothing but its own inline
// scripts and styles (allowed by SHA-256 hash), data: images and requests
// to its own origin; no framing, no <base>, no form submission.
std::string console_page_csp(std::string_view page);
// The policy of the embedded page, computed once.
const std::string& console_page_csp();

// --- handlers (state copied per request) ------------------------------------------

asio::awaitable<http::Response> handle_status(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_inspect(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_inspect_file(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_inspect_response(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_extension_heartbeat(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_policy_applications(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_console_page(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_ui_status(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_ui_inspect(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_ui_inspect_response(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_ui_policy_get(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_ui_policy_post(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_audit_recent(LocalApiState state, http::Request& request);
asio::awaitable<http::Response> handle_audit_export(LocalApiState state, http::Request& request);

}  // namespace nimbrel::local_api
