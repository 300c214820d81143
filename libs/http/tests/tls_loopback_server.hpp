/*
 * Runs one background thread that accepts loopback connections one at a time. For each, it
 * completes a TLS handshake, reads the request head, hands the path to the handler and writes the
 * handler's string back unchanged as the whole response. The certificate is made with the CA flag,
 * so the file from write_cert can serve as a client's trust anchor. Shutdown works through the
 * stop_ flag, which the accept loop checks between short polls.
 */
#pragma once
// An HTTPS variant of LoopbackServer for client tests: a self-signed P-256
// certificate made at start for the given subject alternative name, served
// on 127.0.0.1 with canned answers chosen by request path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "test_certificate.hpp"

namespace nimbrel::http_test_support {

class TlsLoopbackServer {
public:
    using Handler = std::function<std::string(const std::string& path)>;

    // `san` in OpenSSL's form, e.g. "IP:127.0.0.1" or "DNS:other.example".
    TlsLoopbackServer(Handler handler, const std::string& san) : handler_(std::move(handler)), certificate_(san, true) {
        ssl_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ssl_, certificate_.cert());
        SSL_CTX_use_PrivateKey(ssl_, certificate_.key());

        // The address is zeroed, so the port is 0 and the kernel picks a free one, which
        // getsockname reads back.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::system_error(errno, std::generic_category(), "loopback listener");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last, because run uses fd_, ssl_ and the handler, which are all ready
        // by now.
        thread_ = std::thread([this] { run(); });
    }
    ~TlsLoopbackServer() {
        // The loop sees the flag within one 20 ms poll, unless it is busy with a connection, which
        // the 2 s socket time-outs bound.
        stop_ = true;
        thread_.join();
        ::close(fd_);
        // The context is freed only after the join, because the server thread uses it for every
        // connection.
        SSL_CTX_free(ssl_);
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

    // Writes the certificate as PEM (the CA file a client should trust).
    void write_cert(const std::string& path) const { certificate_.write_cert(path); }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A poll time-out or error just loops back to recheck stop_.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            // These receive and send time-outs keep a silent or stalled client from blocking the
            // thread, and with it the destructor.
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            SSL* s = SSL_new(ssl_);
            SSL_set_fd(s, c);
            if (SSL_accept(s) == 1) serve(s);
            // This clears errors left by a failed handshake or read so they do not carry over to
            // the next connection on this thread.
            ERR_clear_error();
            SSL_free(s);
            ::close(c);
        }
    }
    void serve(SSL* s) {
        std::string req;
        char buf[4096];
        // Reads only the request head, up to the blank line or 64 KiB, and ignores any body.
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            int n = SSL_read(s, buf, sizeof buf);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
        }
        auto sp1 = req.find(' ');
        auto sp2 = req.find(' ', sp1 + 1);
        // The path lies between the first two spaces. For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2
        // is 10, so substr(4, 6) gives "/a?b=1".
        std::string out = handler_(req.substr(sp1 + 1, sp2 - sp1 - 1));
        SSL_write(s, out.data(), static_cast<int>(out.size()));
        // Only one request is served per connection: after close_notify, run closes the socket.
        SSL_shutdown(s);
    }

    Handler handler_;
    TestCertificate certificate_;
    SSL_CTX* ssl_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it on another thread while run reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace nimbrel::http_test_support
