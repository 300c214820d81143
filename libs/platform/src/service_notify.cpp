/*
 * Sends one state string, such as READY=1, as a single datagram to the notification socket the
 * caller names. An absent or empty name succeeds without sending. Otherwise the name must start
 * with '/' for a filesystem path or '@' for an abstract socket. Each call opens its own socket and
 * closes it before returning.
 */
#include "nimbrel/platform/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "nimbrel/base/files.hpp"

namespace nimbrel::platform {

Status notify_service_manager(const std::optional<std::string>& notify_socket, std::string_view state) {
    if (!notify_socket || notify_socket->empty()) return {};
    const std::string& name = *notify_socket;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if ((name.front() != '/' && name.front() != '@') || name.size() >= sizeof addr.sun_path)
        return fail("NOTIFY_SOCKET is neither an absolute path nor an abstract socket name");
    std::memcpy(addr.sun_path, name.data(), name.size());
    // An abstract name starts with a NUL byte in place of the '@'.
    if (name.front() == '@') addr.sun_path[0] = '\0';
    // The length counts only the name bytes, with no trailing NUL.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error(os_error_text(errno)).context("cannot notify the service manager"));
    ssize_t n;
    do {
        n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
    } while (n < 0 && errno == EINTR);
    // errno is kept here because close can change it.
    const int e = errno;
    ::close(fd);
    if (n < 0) return fail(Error(os_error_text(e)).context("cannot notify the service manager"));
    return {};
}

}  // namespace nimbrel::platform
