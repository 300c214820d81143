/*
 * Checks for, downloads and installs new releases of the service executable. run_update_checker
 * reads the installed version on the blocking pool, builds an UpdateChecker and then loops: it
 * waits for the timer or the stop bell, then runs check_once. check_once fetches and parses the
 * manifest, verifies its signature and compares versions. It then downloads the binary, compares
 * its SHA-256 with the signed digest and hands the bytes to apply_update on the blocking pool; on
 * success it notifies `applied`. The UpdateStop flag is shared with both fetch options, and it is
 * checked again after each await.
 */
#include "nimbrel/updater/checker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/files.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::updater {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "nimbrel_watchdog";

std::string errno_text(int e) { return std::strerror(e); }

// Owns one POSIX descriptor and closes it on destruction unless it has been released.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Lets the caller close the descriptor itself, so the error from close can be reported instead
    // of being lost in the destructor.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// errno of the first failing step, 0 on success.
int write_new_file(const std::string& path, std::string_view bytes, mode_t mode) {
    // A leftover from an earlier failed swap is replaced; O_EXCL|O_NOFOLLOW
    // then make sure the bytes land in a fresh file of our own and not
    // through a link someone planted under the temporary name.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    // The file is created with mode 0600, so no other user can open it while it is being written;
    // the final mode is applied only after the bytes are in. If something reappears at the path
    // after the unlink, O_EXCL makes the open fail.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno;
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop resumes from `done`; an interrupted
    // call is retried rather than treated as failure.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), mode) != 0) return errno;
    // The bytes are flushed before the caller renames the file over the executable, so a crash
    // cannot leave a renamed file with missing contents.
    if (::fsync(fd.get()) != 0) return errno;
    // Releasing first stops the destructor from closing the descriptor a second time, and it lets
    // the error from close be returned.
    if (::close(fd.release()) != 0) return errno;
    return 0;
}

// Syncs the directory so the rename itself survives a crash. An empty parent path means the
// current directory, and every failure here is ignored.
void fsync_dir(const std::filesystem::path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Replaces only the last extension: "nimbrel-service.exe" becomes "nimbrel-service.previous"; a
// path with no extension gets one appended.
std::filesystem::path with_extension(const std::filesystem::path& p, std::string_view ext) {
    std::filesystem::path out = p;
    out.replace_extension(std::string(ext));
    return out;
}

}  // namespace

// The Verify kind passes the manifest error's own text through without a prefix.
std::string UpdateError::text() const {
    switch (kind_) {
        case Kind::Network:
            return "network request failed: " + message_;
        case Kind::Io:
            return "file operation failed: " + message_;
        case Kind::Verify:
            return message_;
        case Kind::HashMismatch:
            return "downloaded binary does not match the signed manifest";
    }
    return message_;
}

// Splits at every dot, so "1.10.2" gives {1,10,2} and "1." gives two parts. Any part that
// parse_env_u64 rejects counts as 0, so "1.x" gives {1,0}.
std::vector<std::uint64_t> parse_version(std::string_view version) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find('.', start);
        // With no dot left, substr with npos takes the rest of the string.
        const std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
        out.push_back(parse_env_u64(part).value_or(0));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    // Vector comparison is element by element, and a prefix counts as smaller: {1,10} > {1,9}, and
    // "1.2.0" counts as newer than "1.2".
    return parse_version(candidate) > parse_version(current);
}

std::filesystem::path update_temp_path(const std::filesystem::path& service_path) {
    return with_extension(service_path, ".update-tmp");
}

std::filesystem::path previous_binary_path(const std::filesystem::path& service_path) {
    return with_extension(service_path, ".previous");
}

std::filesystem::path installed_version_path(const std::filesystem::path& service_path) {
    return with_extension(service_path, ".version");
}

std::string installed_version(const std::filesystem::path& service_path) {
    // "<version>\n<sha256 of the executable>\n"
    auto record = read_file_bounded(installed_version_path(service_path), 4096, /*regular_only=*/true);
    // A missing or unreadable record, a record with no newline, or one with an empty first line
    // all fall back to the initial version.
    if (!record) return std::string(kInitialVersion);
    const std::size_t nl = record->find('\n');
    if (nl == std::string::npos || nl == 0) return std::string(kInitialVersion);
    std::string version = record->substr(0, nl);
    std::string digest = record->substr(nl + 1);
    // Only one trailing newline is removed; the rest must equal sha256_hex of the executable
    // exactly, which is lower-case hex.
    if (!digest.empty() && digest.back() == '\n') digest.pop_back();
    auto exe = read_file_bounded(service_path, kBinaryBodyCap, /*regular_only=*/true);
    // An executable replaced by other means than a swap is not the recorded one.
    if (!exe || sha256_hex(*exe) != digest) return std::string(kInitialVersion);
    return version;
}

std::expected<void, UpdateError> apply_update(const std::filesystem::path& service_path, std::string_view bytes,
                                              std::string_view version) {
    const std::filesystem::path tmp = update_temp_path(service_path);
    mode_t mode = 0755;
    struct stat st {};
    // The default mode 0755 applies when nothing regular sits at the service path.
    const bool had_old = ::stat(service_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Keeps the old permission bits but clears setuid and setgid: 04755 becomes 0755.
    if (had_old) mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (const int e = write_new_file(tmp.string(), bytes, mode); e != 0)
        return std::unexpected(UpdateError::io("writing " + tmp.string() + ": " + errno_text(e)));
    if (had_old) {
        // The replaced executable stays beside the new one as a hard link,
        // so a bad release can be rolled back by hand.
        const std::filesystem::path prev = previous_binary_path(service_path);
        ::unlink(prev.c_str());
        // A failed link is only logged, and the swap goes on.
        if (::link(service_path.c_str(), prev.c_str()) != 0)
            logging::warn(kTarget, "could not keep the previous service executable at {}: {}", prev.string(),
                          errno_text(errno));
    }
    // The temporary file sits beside the executable, so rename swaps the name in a single step;
    // the hard link keeps the old contents reachable.
    if (::rename(tmp.c_str(), service_path.c_str()) != 0)
        return std::unexpected(UpdateError::io("replacing " + service_path.string() + ": " + errno_text(errno)));
    fsync_dir(service_path.parent_path());
    // An empty version writes no record, and so does one containing a newline, since that would
    // break the two-line format installed_version reads.
    if (!version.empty() && version.find('\n') == std::string_view::npos) {
        const std::filesystem::path record = installed_version_path(service_path);
        // Stores the digest of exactly the bytes written, which installed_version later compares
        // with a fresh hash of the executable.
        const std::string text = std::string(version) + "\n" + sha256_hex(bytes) + "\n";
        if (auto written = replace_file_contents(record, text); !written)
            logging::warn(kTarget, "could not record the installed version in {}: {}", record.string(),
                          written.error().message());
    }
    return {};
}

std::string format_interval(std::chrono::seconds interval) {
    // For example, an interval of 3600 seconds gives "3600s".
    if (interval.count() == 0) return "0ns";
    return std::to_string(interval.count()) + "s";
}

// Without a given version the constructor hashes the executable on the calling thread;
// run_update_checker avoids this by passing a version computed on the blocking pool.
UpdateChecker::UpdateChecker(UpdateConfig config, std::filesystem::path service_path,
                             std::shared_ptr<UpdateApplied> applied, std::shared_ptr<UpdateStop> stop,
                             std::optional<std::string> current_version)
    : config_(std::move(config)),
      service_path_(std::move(service_path)),
      applied_(std::move(applied)),
      stop_(std::move(stop)),
      current_version_(current_version ? std::move(*current_version) : installed_version(service_path_)) {
    // Both fetches watch the stop flag, so request() also ends a transfer in progress.
    config_.manifest_fetch.cancel = stop_->flag();
    config_.binary_fetch.cancel = stop_->flag();
}

asio::awaitable<std::expected<std::string, UpdateError>> UpdateChecker::get(const std::string& url,
                                                                            const http::FetchOptions& options) {
    // The scheme is checked before any request is made, unless the test-only flag allows plain
    // http.
    if (!config_.allow_insecure_http && !is_https_url(url))
        co_return std::unexpected(UpdateError::network("refusing to fetch an update over a non-https URL"));
    auto response = co_await http::fetch(url, options);
    if (!response) co_return std::unexpected(UpdateError::network(response.error().message()));
    co_return std::move(response->body);
}

asio::awaitable<CheckOutcome> UpdateChecker::check_once() {
    if (stop_->requested()) co_return CheckOutcome::Stopped;
    auto body = co_await get(config_.manifest_url, config_.manifest_fetch);
    // Stop is checked right after each await, so a transfer ended by a stop returns Stopped
    // instead of being logged as a failure.
    if (stop_->requested()) co_return CheckOutcome::Stopped;
    std::optional<SignedManifest> signed_manifest;
    if (body) {
        auto parsed = parse_signed_manifest(*body);
        // A body that does not parse becomes a fixed-text network error, so it is logged the same
        // way as a failed fetch.
        if (!parsed)
            body = std::unexpected(UpdateError::network("error decoding response body"));
        else
            signed_manifest = std::move(*parsed);
    }
    if (!body) {
        logging::warn(kTarget, "update check failed: {}", body.error().text());
        co_return CheckOutcome::ManifestFailed;
    }
    // Reaching this line means parsing succeeded, so signed_manifest holds a value.
    if (auto ok = verify_signed_manifest(config_.verifying_key, *signed_manifest); !ok) {
        logging::warn(kTarget, "update check failed: {}", UpdateError::verify(ok.error()).text());
        co_return CheckOutcome::ManifestFailed;
    }
    const IntegrityManifest& manifest = signed_manifest->manifest;
    // An equal or older version downloads nothing.
    if (!is_newer_version(manifest.version, current_version_)) co_return CheckOutcome::UpToDate;

    logging::log(logging::Level::Info, kTarget, "update available — downloading",
                 {{"new_version", manifest.version}, {"current_version", current_version_}});
    auto binary = co_await get(config_.binary_url, config_.binary_fetch);
    if (stop_->requested()) co_return CheckOutcome::Stopped;
    // The digests are compared as text, so the manifest's digest must be written in lower-case hex
    // to match.
    if (binary && sha256_hex(*binary) != manifest.binary_sha256) binary = std::unexpected(UpdateError::hash_mismatch());
    if (!binary) {
        logging::error(kTarget, "failed to download/verify update binary: {}", binary.error().text());
        co_return CheckOutcome::DownloadFailed;
    }
    // The lambda captures locals by reference; this is fine because they outlive the awaited call.
    auto applied =
        co_await runtime::run_blocking([&] { return apply_update(service_path_, *binary, manifest.version); });
    if (!applied) {
        logging::error(kTarget, "failed to apply downloaded update: {}", applied.error().text());
        co_return CheckOutcome::ApplyFailed;
    }
    logging::log(logging::Level::Info, kTarget,
                 "update applied to " + service_path_.string() + " — restarting to pick it up",
                 {{"version", manifest.version}});
    // Updating the version stops the next check from installing the same release again.
    current_version_ = manifest.version;
    applied_->notify();
    co_return CheckOutcome::Applied;
}

asio::awaitable<void> run_update_checker(UpdateConfig config, std::filesystem::path service_path,
                                         std::shared_ptr<UpdateApplied> applied, std::shared_ptr<UpdateStop> stop) {
    using namespace asio::experimental::awaitable_operators;
    // Reading the installed version hashes the executable: file work, off the I/O threads.
    std::string current = co_await runtime::run_blocking([&] { return installed_version(service_path); });
    // `stop` is copied rather than moved because the loop below still reads it.
    UpdateChecker checker(std::move(config), std::move(service_path), std::move(applied), stop, std::move(current));
    logging::info(kTarget, "auto-update checker started (checking every {}, current version {})",
                  format_interval(checker.config().check_interval), checker.current_version());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop->requested()) {
        // A zero interval still goes through the timer so other tasks run between checks.
        timer.expires_after(checker.config().check_interval);
        // The awaitable || operator cancels whichever wait finishes second. wait_ready only sees
        // the permit and does not take it, and the loop exits on the flag anyway.
        co_await (timer.async_wait(asio::use_awaitable) || stop->bell().wait_ready());
        if (stop->requested()) break;
        // The outcome is ignored because check_once logs each failure itself, and the loop simply
        // waits again.
        co_await checker.check_once();
    }
}

}  // namespace nimbrel::updater
