#pragma once
// Runs the real nimbrel-service with a controlled environment (test helper).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace service_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path scratch(const std::string& name) {
    const char* base = std::getenv("NIMBREL_TEST_SCRATCH");
    fs::path p = fs::path(base ? base : "/tmp") / ("assembly-" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::system_error(errno, std::generic_category(), "free_port bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Sends one HTTP request and returns the raw answer (until the peer closes or 5 s pass).
inline std::string http_exchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "";
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

class Service {
public:
    // `prepare` may lay out the ProgramData directory before the start.
    Service(const std::string& name, std::map<std::string, std::string> env,
            const std::function<void(const fs::path&)>& prepare = {})
        : dir_(scratch(name)) {
        if (prepare) prepare(dir_ / "pd");
        env.try_emplace("ProgramData", (dir_ / "pd").string());
        env.try_emplace("NO_COLOR", "1");
        env["PATH"] = "/usr/bin:/bin";
        std::vector<std::string> kv;
        kv.reserve(env.size());
        for (auto& [k, v] : env) kv.push_back(k + '=' + v);
        std::vector<char*> envp;
        envp.reserve(kv.size() + 1);
        for (auto& s : kv) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char* argv[] = {const_cast<char*>(NIMBREL_SERVICE_EXE), nullptr};
        if (posix_spawn(&pid_, NIMBREL_SERVICE_EXE, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Service() { stop(); }

    // Waits (bounded) for the process to exit; returns its status or -1.
    int wait_exit(std::chrono::milliseconds limit = 20s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return status_;
            }
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }
    bool wait_port(int port, std::chrono::milliseconds limit = 20s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (port_open(port)) return true;
            if (wait_exit(0ms) != -1) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string out() const { return slurp(dir_ / "out"); }
    std::string err() const { return slurp(dir_ / "err"); }
    // stdout without the timestamps: " INFO target: message".
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out());
        std::string l;
        while (std::getline(in, l)) v.push_back(l.size() > 27 ? l.substr(27) : l);
        return v;
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

inline std::map<std::string, std::string> ports_env(int gw, int metrics, int connect, int local) {
    return {{"NIMBREL_PROXY_BIND_ADDR", "127.0.0.1:" + std::to_string(gw)},
            {"NIMBREL_METRICS_BIND_ADDR", "127.0.0.1:" + std::to_string(metrics)},
            {"NIMBREL_CONNECT_PROXY_BIND_ADDR", "127.0.0.1:" + std::to_string(connect)},
            {"NIMBREL_LOCAL_API_BIND_ADDR", "127.0.0.1:" + std::to_string(local)},
            {"NIMBREL_LOG", "info"}};
}

}  // namespace service_test
