#include "nimbrel/base/files.hpp"
#include "nimbrel/base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
    struct stat st {};
    if (regular_only && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return std::unexpected(FileReadError{EINVAL});
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(FileReadError{err});
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > max_bytes) {
            ::close(fd);
            return std::unexpected(FileReadError{0});
        }
    }
    ::close(fd);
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
