/*
 * Reads a whole regular file into a string under a size cap. A failure is reported as an errno
 * value, or as 0 when the cap is passed.
 */
#include "nimbrel/base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nimbrel {

std::expected<std::string, FileReadError> read_regular_file_nofollow(const std::filesystem::path& path,
                                                                     std::size_t max_bytes) {
    // O_NOFOLLOW makes a symlink as the last component fail, and O_NONBLOCK keeps the open from
    // waiting for a FIFO writer. fstat then refuses anything that is not a regular file with
    // EINVAL.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(FileReadError{errno});
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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
        // A file of exactly max_bytes passes; one more byte fails.
        if (text.size() > max_bytes) {
            ::close(fd);
            return std::unexpected(FileReadError{0});
        }
    }
    ::close(fd);
    return text;
}

}  // namespace nimbrel
