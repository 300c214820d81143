// Extension presence (heartbeat file), liveness, watched domains and the console status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common.hpp"
#include "nimbrel/base/files.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/local_api/body.hpp"
#include "nimbrel/local_api/routes.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/listener.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/storage/audit_time.hpp"

namespace nimbrel::local_api {

namespace fs = std::filesystem;

namespace {

// Whole file, or nothing when it cannot be read or is larger than the
// presence file can legitimately grow (so a planted file cannot make every
// console load carry it).
std::optional<std::string> read_whole_file(const std::string& path) {
    // The buffer is one byte larger than the limit, so a read that fills every byte of it proves
    // the file is too big, while a shorter read is the whole file.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content(kMaxHeartbeatFileBytes + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A read that stops early at end of file sets failbit, which is expected here, so only badbit
    // counts as a read error.
    if (in.bad()) return std::nullopt;
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kMaxHeartbeatFileBytes) return std::nullopt;
    // Shrinks the buffer to the bytes actually read; for example, a 40-byte file leaves a
    // 40-character string.
    content.resize(got);
    return content;
}

// The old file's `profiles` object, when it has one.
json::Object old_profiles(const std::optional<std::string>& content) {
    // A missing, unparsable or oddly shaped file gives an empty object, so a corrupt heartbeat
    // file resets the profile list instead of blocking the write.
    if (!content) return {};
    auto parsed = json::parse_value(*content);
    if (!parsed || !parsed->is_object()) return {};
    const json::Value* profiles = parsed->as_object().find("profiles");
    if (!profiles || !profiles->is_object()) return {};
    return profiles->as_object();
}

}  // namespace

std::string status_time_text(SystemTime t) { return storage::format_stored_time(t); }

// Builds the new heartbeat file text from the old file: old profiles carry over, the reporting
// profile gets the new time, and `last_seen` is always set to `time_text`, even when there is no
// profile.
std::string merge_heartbeat(const std::optional<std::string>& old_content, const std::optional<std::string>& profile,
                            std::string_view time_text) {
    std::vector<json::Object::Member> kept;
    // The reporting profile's old entry is dropped here so that it appears once, appended below
    // with the new time; old keys over the length limit are also dropped.
    for (auto& member : old_profiles(old_content))
        if (member.first.size() <= kMaxProfileIdBytes && (!profile || member.first != *profile))
            kept.push_back(std::move(member));
    // An over-long profile id is not recorded, but the heartbeat still refreshes `last_seen`.
    if (profile && profile->size() <= kMaxProfileIdBytes)
        kept.emplace_back(*profile, json::Value(std::string(time_text)));
    if (kept.size() > kMaxProfiles) {
        // Keep the most recently seen; a value that is not a time counts as oldest.
        auto seen = [](const json::Object::Member& m) -> std::string_view {
            return m.second.is_string() ? std::string_view(m.second.as_string()) : std::string_view();
        };
        // Sorts by descending string order of the stored value, so non-string values (empty view)
        // fall to the end and are cut first; the stable sort keeps file order among equal times.
        std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) { return seen(a) > seen(b); });
        kept.resize(kMaxProfiles);
    }
    json::Object file;
    file.set("last_seen", json::Value(std::string(time_text)));
    file.set("profiles", json::Value(json::Object::from_members(std::move(kept))));
    return json::to_string(json::Value(std::move(file)));
}

Status write_file_replacing(const std::string& path, std::string_view content) {
    // Thin wrapper so callers go through one named entry point for the replacing write.
    return replace_file_contents(path, content);
}

// Looks for the extension folder relative to the executable: first `<exe dir>/extension/unpacked`
// ("installed"), then two levels up at `browser-extension` ("source"). For example,
// `/w/out/bin/app` gives dir `/w/out/bin` and source `/w/browser-extension`.
std::optional<ExtensionFolder> resolve_extension_folder_path(const std::optional<std::string>& executable_path) {
    std::error_code ec;
    fs::path exe;
    if (executable_path) {
        exe = *executable_path;
    } else {
        // With no configured path, the running binary is found through the Linux `/proc/self/exe`
        // link; if that fails, no folder is reported.
        exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
    }
    if (!exe.has_parent_path()) return std::nullopt;
    const fs::path dir = exe.parent_path();
    const fs::path installed = dir / "extension" / "unpacked";
    // The `error_code` overloads make a missing or unreadable directory count as false instead of
    // throwing.
    if (fs::is_directory(installed, ec)) return ExtensionFolder{installed.string(), "installed"};
    if (dir.has_parent_path() && dir.parent_path().has_parent_path()) {
        const fs::path parent = dir.parent_path();
        // "has a parent": the root's parent is itself.
        if (parent != dir && parent.parent_path() != parent) {
            const fs::path source = parent.parent_path() / "browser-extension";
            if (fs::is_directory(source, ec)) return ExtensionFolder{source.string(), "source"};
        }
    }
    return std::nullopt;
}

namespace {

// How long after the last heartbeat the extension still counts as detected.
constexpr auto kDetectedFor = std::chrono::seconds(150);

// Results of the filesystem reads, gathered in one blocking step so the status builder itself
// touches no files.
struct FileFacts {
    bool marker_exists = false;
    std::optional<std::string> heartbeat;
    std::optional<ExtensionFolder> folder;
};

// Turns policy, provenance and file facts into the console status JSON; only the clock is read
// here, and no file is touched.
std::string build_console_status(const LocalApiState& state, const policy::PolicyConfig& policy,
                                 const inspector::PolicyProvenance& provenance, const FileFacts& facts) {
    const SystemTime now = state.env->clock();
    json::Object o;
    o.set("applications_count", json::Value(static_cast<std::uint64_t>(policy.applications.size())));
    o.set("custom_keywords_count", json::Value(static_cast<std::uint64_t>(policy.custom_keywords.size())));

    bool detected = false;
    json::Value profiles{json::Object{}};
    if (facts.heartbeat) {
        if (auto parsed = json::parse_value(*facts.heartbeat); parsed && parsed->is_object()) {
            const auto& obj = parsed->as_object();
            // `profiles` is passed through as stored, whatever its JSON type.
            if (const json::Value* p = obj.find("profiles")) profiles = *p;
            if (const json::Value* seen = obj.find("last_seen"); seen && seen->is_string()) {
                // Detected when `last_seen` is less than 150 s old, or in the future. For example,
                // 100 s ago gives true and 200 s ago gives false; an unparsable time gives false.
                if (auto t = parse_rfc3339(seen->as_string())) detected = now < *t || now - *t < kDetectedFor;
            }
        }
    }
    o.set("extension_detected", json::Value(detected));
    o.set("extension_folder_kind", facts.folder ? json::Value(facts.folder->kind) : json::Value(nullptr));
    o.set("extension_folder_path", facts.folder ? json::Value(facts.folder->path) : json::Value(nullptr));
    o.set("extension_manual_install_needed", json::Value(facts.marker_exists));
    o.set("extension_profiles", std::move(profiles));

    json::Value paused(nullptr);
    if (policy.security.paused_until_unix_secs) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // A clock before the epoch is treated as zero seconds.
        if (secs < 0) secs = 0;
        // The values are widened to 128 bits before subtracting, so the difference is exact. For
        // example, a pause until 1000 with now at 940 gives 60; at now 1000, `left` is 0 and the
        // field stays null.
        const __int128 left = static_cast<__int128>(*policy.security.paused_until_unix_secs) - secs;
        if (left >= 1) paused = json::Value(static_cast<std::int64_t>(left));
    }
    o.set("paused_seconds_remaining", std::move(paused));
    o.set("policy_local_override", json::Value(provenance.local_override));
    // Any source other than Central is reported as "local".
    o.set("policy_source", json::Value(provenance.source == inspector::PolicySource::Central ? "central" : "local"));
    o.set("policy_sync_active", json::Value(state.policy_sync_active));
    o.set("policy_version", json::Value(provenance.version));
    return json::to_string(json::Value(std::move(o)));
}

// Blocking filesystem reads; each fact left unconfigured keeps its default (false or nullopt), and
// an error from `exists` counts as absent.
FileFacts read_file_facts(const LocalApiState& state) {
    FileFacts f;
    std::error_code ec;
    if (state.manual_install_marker) f.marker_exists = fs::exists(*state.manual_install_marker, ec);
    if (state.heartbeat_file) f.heartbeat = read_whole_file(*state.heartbeat_file);
    f.folder = resolve_extension_folder_path(state.env->executable_path);
    return f;
}

}  // namespace

// Synchronous variant: the file reads happen on the calling thread.
std::string console_status_json(const LocalApiState& state) {
    return build_console_status(state, state.inspector->policy(), state.inspector->provenance(),
                                read_file_facts(state));
}

// Liveness probe with a fixed body and no origin guard.
asio::awaitable<http::Response> handle_status(LocalApiState, http::Request&) {
    co_return http::Response::json(200, R"({"status":"ok"})");
}

// The guard runs before the engine is queried, so a refused request never sees the domain list.
asio::awaitable<http::Response> handle_policy_applications(LocalApiState state, http::Request& request) {
    if (auto refused = detail::guard_extension_route(state, request, "/v1/policy/applications"))
        co_return std::move(*refused);
    json::Array domains;
    for (auto& d : state.inspector->application_domains()) domains.emplace_back(std::move(d));
    json::Object o;
    o.set("domains", json::Value(std::move(domains)));
    co_return http::Response::json(200, json::to_string(json::Value(std::move(o))));
}

asio::awaitable<http::Response> handle_extension_heartbeat(LocalApiState state, http::Request& request) {
    // The body is checked before the origin guard, and a missing heartbeat path gives 404 only
    // after both pass.
    if (auto r = body_read_rejection(request)) co_return std::move(*r);
    if (auto refused = detail::guard_extension_route(state, request, "/v1/extension-heartbeat"))
        co_return std::move(*refused);
    if (!state.heartbeat_file) co_return detail::status_only(404);

    std::optional<std::string> profile = heartbeat_profile(request.body);
    // The timestamp is taken when the request is handled, not when the blocking job later runs.
    std::string time_text = status_time_text(state.env->clock());
    std::string path = *state.heartbeat_file;
    // The job captures copies, so it does not depend on the coroutine's locals while it runs on
    // the blocking pool.
    auto job = [env = state.env, path, profile = std::move(profile), time_text = std::move(time_text)]() -> Status {
        // Holding the shared lock across read, merge and write keeps two concurrent heartbeats
        // from each rewriting the file without the other's profile.
        std::lock_guard lock(env->heartbeat_lock);
        return write_file_replacing(path, merge_heartbeat(read_whole_file(path), profile, time_text));
    };
    Status written = co_await runtime::run_blocking(std::move(job));
    // A failed write is only logged; the extension still gets 204.
    if (!written)
        logging::warn(kLogTarget, "failed to write extension heartbeat file at {}: {}", path,
                      written.error().message());
    co_return detail::status_only(204);
}

asio::awaitable<http::Response> handle_ui_status(LocalApiState state, http::Request&) {
    // Policy and provenance are copied under the engine's locks before any file is touched.
    policy::PolicyConfig policy = state.inspector->policy();
    inspector::PolicyProvenance provenance = state.inspector->provenance();
    // The copied state lets the file reads run on the blocking pool while the coroutine waits.
    auto job = [state]() { return read_file_facts(state); };
    FileFacts facts = co_await runtime::run_blocking(std::move(job));
    co_return http::Response::json(200, build_console_status(state, policy, provenance, facts));
}

}  // namespace nimbrel::local_api
