/*
 * HttpsUpdateServer listens on a free loopback port and serves TLS connections one at a time on a
 * single background thread, answering each request with whatever the handler returns for its path.
 * The constructor builds the TLS context from a freshly made certificate, binds the socket and
 * starts run(); url() and write_ca() give a client the address and the CA file to trust. The
 * server thread records request paths under mutex_ and counts stalled answers, and the test thread
 * reads these through requests_for() and stalls(). The destructor raises stop_ and joins before
 * closing the socket and freeing the context, because run() uses both until it sees stop_.
 */
#pragma once
// A control plane over HTTPS on 127.0.0.1 for update tests: a certificate
// made at start (the test CA the client is handed), canned answers by
// request path, and answers that stall part-way until the client gives up.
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
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "../../http/tests/test_certificate.hpp"

namespace nimbrel::updater_test {

class HttpsUpdateServer {
public:
    struct Reply {
        std::string bytes;   // the whole raw answer, or its first part when stalling
        bool stall = false;  // then keep the connection open, sending nothing more
    };
    using Handler = std::function<Reply(const std::string& path)>;

    explicit HttpsUpdateServer(Handler handler) : handler_(std::move(handler)), certificate_("IP:127.0.0.1", true) {
        ssl_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ssl_, certificate_.cert());
        SSL_CTX_use_PrivateKey(ssl_, certificate_.key());
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero-initialising leaves sin_port at 0, so bind picks a free port; getsockname then
        // reads that port back into port_.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::system_error(errno, std::generic_category(), "loopback listener");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last, after fd_, ssl_ and port_ are set, because run() uses them at
        // once.
        thread_ = std::thread([this] { run(); });
    }
    ~HttpsUpdateServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ssl_);
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    void write_ca(const std::string& path) const { certificate_.write_cert(path); }
    // Answers that have stalled so far.
    int stalls() const { return stalls_; }
    // A prefix of "/" counts every request received.
    int requests_for(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& p : paths_) n += p.starts_with(prefix);
        return n;
    }

    // A 200 header block ending in the blank line, so the body bytes can follow directly;
    // Connection: close tells the client the socket ends after this answer.
    static std::string head(std::size_t content_length) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms poll time-out rechecks stop_ even when no client connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // The 2 s send and receive time-outs bound each blocking TLS call, so a client that
            // goes quiet mid-handshake holds the loop only briefly.
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* s = SSL_new(ssl_);
            SSL_set_fd(s, c);
            // A failed handshake, such as a client rejecting the certificate, skips serve.
            // ERR_clear_error drops OpenSSL's error queue so it does not leak into the next
            // connection.
            if (SSL_accept(s) == 1) serve(s, c);
            ERR_clear_error();
            SSL_free(s);
            ::close(c);
        }
    }
    void serve(SSL* s, int c) {
        std::string req;
        char buf[4096];
        // Reads until the blank line that ends the headers, or until 64 KiB; any request body is
        // left unread.
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            const int n = SSL_read(s, buf, sizeof buf);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
        }
        // The path sits between the first two spaces of the request line: "GET /manifest HTTP/1.1"
        // gives "/manifest".
        const auto sp1 = req.find(' ');
        const auto sp2 = req.find(' ', sp1 + 1);
        const std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard lock(mutex_);
            paths_.push_back(path);
        }
        // The handler runs outside mutex_, so it may take its own lock.
        const Reply reply = handler_(path);
        SSL_write(s, reply.bytes.data(), static_cast<int>(reply.bytes.size()));
        if (reply.stall) {
            ++stalls_;
            // Bounded by the test's stop: wait for the client to hang up.
            while (!stop_) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 20) == 0) continue;
                // SSL_read returns 0 or less once the client closes or fails, which ends the wait;
                // the connection is then closed without close_notify.
                if (SSL_read(s, buf, sizeof buf) <= 0) break;
            }
            return;
        }
        // A complete answer ends with a TLS close_notify before the socket is closed.
        SSL_shutdown(s);
    }

    Handler handler_;
    http_test_support::TestCertificate certificate_;
    SSL_CTX* ssl_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> stalls_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

}  // namespace nimbrel::updater_test
