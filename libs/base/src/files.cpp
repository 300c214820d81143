#include "nimbrel/base/files.hpp"
#include "nimbrel/base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace nimbrel {

std::string os_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

Status replace_file_contents(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // Unique per process and call, so concurrent writers never share a temporary.
    static std::atomic<std::uint64_t> counter{0};
    const std::string tmp =
        path.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error_text(errno));
    auto give_up = [&](int e) {
        ::unlink(tmp.c_str());
        return fail(os_error_text(e));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return give_up(e);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return give_up(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up(errno);
    return {};
}

Status create_file_exclusive(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error_text(errno));
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        // The file is ours and incomplete: read back later it would be a different secret or key.
        ::unlink(path.c_str());
        return fail(os_error_text(err));
    }
    return {};
}

namespace {

// Reads what `flags` opens, refusing anything but a regular file when asked;
// stops as soon as it has more than `max_bytes`.
std::expected<std::string, FileReadError> read_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                                       int flags, bool regular_only) {
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::unexpected(FileReadError{errno});
    auto give_up = [fd](int err) {
        ::close(fd);
        return std::unexpected(FileReadError{err});
    };
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (regular_only && (!stated || !S_ISREG(st.st_mode))) return give_up(EINVAL);
    // The bytes go straight into the string. A regular file's is sized once,
    // a byte over its length to see the end: grown by doubling, the OCR
    // models' megabytes were copied and faulted in several times over at
    // start-up. Files without a known size (/proc, pipes) grow as they come.
    const bool sized = stated && S_ISREG(st.st_mode) && st.st_size > 0;
    if (sized && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return give_up(0);
    const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    std::size_t capacity = std::min(limit, sized ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{16384});
    std::string text;
    std::size_t size = 0;
    for (;;) {
        int err = 0;
        bool end = false;
        text.resize_and_overwrite(capacity, [&](char* p, std::size_t n) {
            while (size < n) {
                const ssize_t got = ::read(fd, p + size, n - size);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    err = errno;
                    break;
                }
                if (got == 0) {
                    end = true;
                    break;
                }
                size += static_cast<std::size_t>(got);
            }
            return size;
        });
        if (err != 0) return give_up(err);
        if (size > max_bytes) return give_up(0);
        if (end) break;
        capacity = capacity > limit / 2 ? limit : capacity * 2;
    }
    ::close(fd);
    if (!sized) text.shrink_to_fit();
    return text;
}

}  // namespace

std::expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                                            bool regular_only) {
    return read_bounded(path, max_bytes, O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0), regular_only);
}

std::expected<std::string, FileReadError> read_regular_file_nofollow(const std::filesystem::path& path,
                                                                     std::size_t max_bytes) {
    return read_bounded(path, max_bytes, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, true);
}

}  // namespace nimbrel
