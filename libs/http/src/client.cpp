#include "nimbrel/http/client.hpp"

#include <curl/curl.h>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "nimbrel/base/text.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::http {

using boost::system::error_code;
using Notify = asio::experimental::concurrent_channel<void(error_code)>;

namespace {

using Clock = std::chrono::steady_clock;

// What a multi handle keeps of finished transfers' connections.
struct CacheLimits {
    long max_connections = 64;
    long max_age_s = 50;
    long max_lifetime_s = 0;  // 0: no limit

    // Takes the smaller of each; true when anything changed.
    bool tighten(const CacheLimits& o) {
        const auto before = *this;
        max_connections = std::min(max_connections, o.max_connections);
        max_age_s = std::min(max_age_s, o.max_age_s);
        if (o.max_lifetime_s > 0 && (max_lifetime_s == 0 || o.max_lifetime_s < max_lifetime_s))
            max_lifetime_s = o.max_lifetime_s;
        return before.max_connections != max_connections || before.max_age_s != max_age_s ||
               before.max_lifetime_s != max_lifetime_s;
    }
    // When libcurl will take a connection idle since `idle` and open since
    // `opened` for too old: it counts whole seconds and wants more than the
    // limit.
    Clock::time_point due(Clock::time_point idle, Clock::time_point opened) const {
        auto at = idle + std::chrono::seconds(max_age_s + 1);
        if (max_lifetime_s > 0) at = std::min(at, opened + std::chrono::seconds(max_lifetime_s + 1));
        return at;
    }
};

// libcurl closes cached connections that are dead (closed by the peer, or
// with unasked-for input waiting) or too old only while a transfer looks
// for a connection, and at most once a second; an idle handle would keep
// them open, in CLOSE_WAIT, until its next request. A sweep is such a
// look-up and nothing more: its own connection is refused before a socket
// exists, so nothing is sent anywhere. Drivers start one when an idle
// connection's socket turns readable or a connection comes of age, and no
// transfer has looked for a connection within the last second.
constexpr auto kPruneInterval = std::chrono::milliseconds(1050);
// A connection that libcurl keeps through this many sweeps although it
// looked dead to us is left to libcurl's own checks until its next use.
constexpr int kSweepStrikes = 3;

curl_socket_t refuse_socket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }

CURL* make_sweep(const CacheLimits& limits) {
    CURL* e = curl_easy_init();
    if (!e) return nullptr;
    curl_easy_setopt(e, CURLOPT_URL, "http://127.0.0.1:9/");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &refuse_socket);
    // The look-up judges age by the looking transfer's limits.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, limits.max_age_s);
    curl_easy_setopt(e, CURLOPT_MAXLIFETIME_CONN, limits.max_lifetime_s);
    return e;
}

bool readable_now(curl_socket_t fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

struct Transfer {
    Transfer(const asio::any_io_executor& ex) : notify(ex, 1) {}

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    CacheLimits limits;
    std::string body;
    bool follow = true;
    char errbuf[CURL_ERROR_SIZE] = {};

    std::mutex m;
    // Guarded by m.
    Headers pending;  // headers of the response block being received
    bool head_ready = false;
    unsigned status = 0;
    Headers headers;
    std::deque<std::string> chunks;  // holds at most one chunk
    bool paused = false;
    bool done = false;
    bool cancelled = false;
    std::string error;  // empty when the transfer completed

    Notify notify;
    // Set by the callbacks, which run inside libcurl on the driving thread;
    // the driver then wakes the reader once for all that one round brought
    // (head, body, end).
    bool needs_wake = false;
    // The client's count of running transfers; shared, as a transfer may
    // still be running when its client is gone.
    std::shared_ptr<std::atomic<std::size_t>> active;

    void wake() { notify.try_send(error_code{}); }
};

// A header line as the transfer hands it over, line ending included.
std::string_view trim_header_field(std::string_view s) {
    return trim_ows(s.substr(0, s.find_last_not_of(" \t\r\n") + 1));
}

void mark_head_locked(Transfer& t) {
    if (t.head_ready) return;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.status = static_cast<unsigned>(code);
    t.headers = std::move(t.pending);
    t.pending.clear();
    t.head_ready = true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    bool wake = false;
    {
        std::lock_guard lock(t.m);
        if (t.cancelled) return 0;
        if (t.head_ready) return size * n;  // trailers
        if (line.starts_with("HTTP/")) {
            t.pending.clear();  // a new response block (after 1xx or a followed redirect)
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
            bool followed = false;
            if (t.follow && code >= 300 && code < 400) {
                for (const auto& h : t.pending)
                    if (iequals_ascii(h.name, "location")) followed = true;
            }
            if (code >= 200 && !followed) {
                mark_head_locked(t);
                wake = true;
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            t.pending.push_back({std::string(trim_header_field(line.substr(0, colon))),
                                 std::string(trim_header_field(line.substr(colon + 1)))});
        }
    }
    if (wake) t.needs_wake = true;
    return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t len = size * n;
    {
        std::lock_guard lock(t.m);
        if (t.cancelled) return 0;
        mark_head_locked(t);
        if (!t.chunks.empty()) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t.chunks.emplace_back(data, len);
    }
    t.needs_wake = true;
    return len;
}

}  // namespace

namespace {

// Takes a transfer out of its multi handle and frees its curl handles; the
// caller wakes the reader.
void release_transfer(CURLM* multi, Transfer& t) {
    if (!t.easy) return;
    curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
    curl_slist_free_all(t.header_list);
    t.easy = nullptr;
    t.header_list = nullptr;
    t.active->fetch_sub(1);
}

void end_transfer(CURLM* multi, Transfer& t, CURLcode code) {
    {
        std::lock_guard lock(t.m);
        if (code == CURLE_OK) {
            mark_head_locked(t);
        } else {
            t.error = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
        }
        t.done = true;
    }
    release_transfer(multi, t);
}

void fail_on_shutdown(CURLM* multi, Transfer& t) {
    {
        std::lock_guard lock(t.m);
        t.done = true;
        t.error = "client shut down";
    }
    release_transfer(multi, t);
}

using Running = std::unordered_map<CURL*, std::shared_ptr<Transfer>>;

// Finished transfers and the readers the last round has news for, woken
// after libcurl has returned (never from inside its callbacks).
// A finished sweep (`*sweep`) is freed and `*sweep` cleared.
void wake_readers(CURLM* multi, Running& running, CURL** sweep) {
    std::vector<std::shared_ptr<Transfer>> wake;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = running.find(msg->easy_handle);
        if (it == running.end()) {
            if (*sweep && msg->easy_handle == *sweep) {
                curl_multi_remove_handle(multi, *sweep);
                curl_easy_cleanup(*sweep);
                *sweep = nullptr;
            }
            continue;
        }
        auto t = std::move(it->second);
        running.erase(it);
        end_transfer(multi, *t, msg->data.result);
        t->needs_wake = false;
        wake.push_back(std::move(t));
    }
    for (auto& [e, t] : running) {
        if (t->needs_wake) {
            t->needs_wake = false;
            wake.push_back(t);
        }
    }
    for (auto& t : wake) t->wake();
}

// What a body stream needs of whatever drives its transfer.
class Driver {
public:
    virtual ~Driver() = default;
    virtual void add(std::shared_ptr<Transfer> t) = 0;
    virtual void unpause(std::shared_ptr<Transfer> t) = 0;
    virtual void cancel(std::shared_ptr<Transfer> t) = 0;
};

// One libcurl multi handle and the thread that drives it, for callers on
// executors shared by several threads. Transfers are spread over a few of
// these, so one busy thread does not cap the client.
//
// While no transfer runs, every open socket is a cached connection: they are
// watched alongside libcurl's own, and one turning readable (its peer closed
// it) or a connection coming of age starts a sweep. With transfers running,
// their own look-ups prune the cache.
class Engine final : public Driver {
public:
    struct Add {
        std::shared_ptr<Transfer> t;
    };
    struct Unpause {
        std::shared_ptr<Transfer> t;
    };
    struct Cancel {
        std::shared_ptr<Transfer> t;
    };
    using Command = std::variant<Add, Unpause, Cancel>;

    explicit Engine(const CacheLimits& limits) : limits_(limits) {}
    ~Engine() override {
        {
            std::lock_guard lock(qm);
            stopping = true;
        }
        if (multi) curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
        if (sweep_) {
            curl_multi_remove_handle(multi, sweep_);
            curl_easy_cleanup(sweep_);
        }
        if (multi) curl_multi_cleanup(multi);
    }

    void add(std::shared_ptr<Transfer> t) override { post(Add{std::move(t)}); }
    void unpause(std::shared_ptr<Transfer> t) override { post(Unpause{std::move(t)}); }
    void cancel(std::shared_ptr<Transfer> t) override { post(Cancel{std::move(t)}); }

    CURLM* multi = nullptr;
    std::thread thread;

    void loop() {
        std::vector<Command> cmds;
        std::vector<curl_waitfd> watch;
        for (;;) {
            bool stop;
            {
                std::lock_guard lock(qm);
                cmds.swap(queue);
                stop = stopping;
            }
            for (auto& c : cmds) {
                if (auto* a = std::get_if<Add>(&c)) {
                    CURL* e = a->t->easy;
                    last_lookup_ = Clock::now();
                    idle_ = false;
                    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket);
                    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
                    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket);
                    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
                    running.emplace(e, a->t);
                    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
                        running.erase(e);
                        end_transfer(multi, *a->t, CURLE_FAILED_INIT);
                        a->t->wake();
                    }
                } else if (auto* u = std::get_if<Unpause>(&c)) {
                    if (u->t->easy && running.count(u->t->easy)) curl_easy_pause(u->t->easy, CURLPAUSE_CONT);
                } else if (auto* x = std::get_if<Cancel>(&c)) {
                    if (x->t->easy && running.erase(x->t->easy)) release_transfer(multi, *x->t);
                }
            }
            cmds.clear();
            if (stop) {
                for (auto& [e, t] : running) {
                    fail_on_shutdown(multi, *t);
                    t->wake();
                }
                running.clear();
                return;
            }
            int still = 0;
            curl_multi_perform(multi, &still);
            const bool sweeping = sweep_ != nullptr;
            wake_readers(multi, running, &sweep_);
            if (sweeping && !sweep_) after_sweep();
            const int wait_ms = plan_idle(watch);
            curl_multi_poll(multi, watch.data(), static_cast<unsigned>(watch.size()), wait_ms, nullptr);
            for (const auto& w : watch)
                if (w.revents) suspects_.insert(w.fd);
        }
    }

private:
    struct Open {
        Clock::time_point opened;
        int strikes = 0;
    };

    static curl_socket_t open_socket(void* self_, curlsocktype purpose, curl_sockaddr* addr) {
        auto* self = static_cast<Engine*>(self_);
        if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
        const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd >= 0) self->open_[fd] = Open{Clock::now()};
        return fd >= 0 ? fd : CURL_SOCKET_BAD;
    }

    static int close_socket(void* self_, curl_socket_t fd) {
        auto* self = static_cast<Engine*>(self_);
        self->open_.erase(fd);
        self->suspects_.erase(fd);
        return ::close(fd);
    }

    // Fills `watch` with the idle sockets to watch and returns how long to
    // wait; starts a sweep when one is due.
    int plan_idle(std::vector<curl_waitfd>& watch) {
        watch.clear();
        const auto now = Clock::now();
        if (!running.empty() || sweep_ || open_.empty()) {
            // A running transfer may look for a connection, which prunes.
            if (!running.empty()) {
                last_lookup_ = now;
                idle_ = false;
            }
            return 1000;
        }
        if (!idle_) {
            idle_ = true;
            idle_since_ = now;
            for (auto& [fd, o] : open_) o.strikes = 0;
        }
        std::optional<Clock::time_point> due;
        for (const auto& [fd, o] : open_) {
            if (o.strikes >= kSweepStrikes) continue;
            const auto at = suspects_.count(fd) ? now : limits_.due(idle_since_, o.opened);
            if (!due || at < *due) due = at;
        }
        if (!due) return 1000;
        const auto at = std::max(*due, last_lookup_ + kPruneInterval);
        if (at <= now) {
            start_sweep(now);
            return 0;
        }
        // Sockets already suspected stay readable: watching them would not wait.
        if (suspects_.empty())
            for (const auto& [fd, o] : open_)
                if (o.strikes < kSweepStrikes) watch.push_back({fd, CURL_WAIT_POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
        return static_cast<int>(std::min<long long>(left, 1000));
    }

    void start_sweep(Clock::time_point now) {
        sweep_ = make_sweep(limits_);
        if (!sweep_) return;
        if (curl_multi_add_handle(multi, sweep_) != CURLM_OK) {
            curl_easy_cleanup(sweep_);
            sweep_ = nullptr;
            return;
        }
        last_lookup_ = now;
    }

    // What libcurl kept although it looked dead or old earns a strike.
    void after_sweep() {
        const auto now = Clock::now();
        for (auto& [fd, o] : open_) {
            const bool suspect = suspects_.count(fd) && readable_now(fd);
            if (suspect || limits_.due(idle_since_, o.opened) <= now) ++o.strikes;
        }
        suspects_.clear();
    }

    void post(Command c) {
        bool first;
        {
            std::lock_guard lock(qm);
            first = queue.empty();
            queue.push_back(std::move(c));
        }
        // A non-empty queue already has its wake-up on the way.
        if (first) curl_multi_wakeup(multi);
    }

    std::mutex qm;
    std::vector<Command> queue;
    bool stopping = false;
    // This engine's thread only.
    Running running;
    const CacheLimits limits_;
    std::unordered_map<curl_socket_t, Open> open_;
    std::unordered_set<curl_socket_t> suspects_;
    CURL* sweep_ = nullptr;
    Clock::time_point last_lookup_{};
    Clock::time_point idle_since_{};
    bool idle_ = false;
};

// The transfers of callers on a connection context run on that context's
// own thread: one multi handle per context, its sockets watched by the
// context's reactor and its timer on the context's clock. No hand-off to
// another thread, no locks held across threads. The context's owner
// destroys it last, after this service has failed what still runs.
//
// A connection whose transfer has finished stays watched for reading: when
// its peer closes it (or it comes of age) a sweep lets libcurl close it.
// One timer serves those sweeps, armed only while connections are cached.
class LocalDriver final : public asio::execution_context::service, public Driver {
public:
    using key_type = LocalDriver;
    static inline asio::execution_context::id id;

    explicit LocalDriver(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), ex_(static_cast<asio::io_context&>(ctx).get_executor()), timer_(ex_) {
        multi_ = curl_multi_init();
        if (!multi_) return;
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &LocalDriver::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &LocalDriver::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    ~LocalDriver() override { shutdown(); }

    bool usable() const { return multi_ != nullptr; }

    void add(std::shared_ptr<Transfer> t) override {
        CURL* e = t->easy;
        const bool first = !limits_;
        if (first) limits_ = t->limits;
        if (first || limits_->tighten(t->limits))
            curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limits_->max_connections);
        last_lookup_ = Clock::now();
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &LocalDriver::open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &LocalDriver::close_socket);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        running_.emplace(e, t);
        if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
            running_.erase(e);
            end_transfer(multi_, *t, CURLE_FAILED_INIT);
            t->wake();
        }
        after_round();
    }

    // A body read or dropped on another thread hands the call over to ours.
    void unpause(std::shared_ptr<Transfer> t) override {
        asio::dispatch(ex_, [this, t = std::move(t)] {
            if (!multi_ || !t->easy || !running_.count(t->easy)) return;
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
            wake_readers(multi_, running_, &sweep_);
            after_round();
        });
    }

    void cancel(std::shared_ptr<Transfer> t) override {
        asio::dispatch(ex_, [this, t = std::move(t)] {
            if (!multi_ || !t->easy || !running_.erase(t->easy)) return;
            release_transfer(multi_, *t);
            after_round();
        });
    }

private:
    struct Sock {
        explicit Sock(const asio::any_io_executor& ex) : s(ex) {}
        asio::ip::tcp::socket s;
        curl_socket_t fd = CURL_SOCKET_BAD;
        int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
        bool reading = false, writing = false, closed = false;
        CURL* owner = nullptr;  // the transfer libcurl last named for it
        // Cached for reuse: no transfer has it.
        bool idle = false, listed = false, suspect = false;
        int strikes = 0;
        Clock::time_point opened, idle_since;
    };

    void shutdown() override {
        if (!multi_) return;
        for (auto& [e, t] : running_) {
            fail_on_shutdown(multi_, *t);
            t->wake();
        }
        running_.clear();
        if (sweep_) {
            curl_multi_remove_handle(multi_, sweep_);
            curl_easy_cleanup(sweep_);
            sweep_ = nullptr;
        }
        went_quiet_.clear();
        curl_multi_cleanup(multi_);  // closes the cached connections through close_socket
        multi_ = nullptr;
        for (auto& [fd, s] : socks_) {
            s->closed = true;
            error_code ignored;
            s->s.close(ignored);
        }
        socks_.clear();
        foreign_.clear();
        timer_.cancel();
        poll_timer_.cancel();
        sweep_timer_.cancel();
    }

    // Sockets are opened through the context, so its reactor can watch them.
    static curl_socket_t open_socket(void* self_, curlsocktype purpose, curl_sockaddr* addr) {
        auto* self = static_cast<LocalDriver*>(self_);
        if (purpose != CURLSOCKTYPE_IPCXN || addr->socktype != SOCK_STREAM ||
            (addr->family != AF_INET && addr->family != AF_INET6))
            return CURL_SOCKET_BAD;
        auto sock = std::make_shared<Sock>(self->ex_);
        error_code ec;
        sock->s.open(addr->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
        if (ec) return CURL_SOCKET_BAD;
        const curl_socket_t fd = sock->s.native_handle();
        sock->fd = fd;
        sock->opened = Clock::now();
        self->socks_[fd] = std::move(sock);
        return fd;
    }

    static int close_socket(void* self_, curl_socket_t fd) {
        auto* self = static_cast<LocalDriver*>(self_);
        auto it = self->socks_.find(fd);
        if (it == self->socks_.end()) return ::close(fd);
        it->second->closed = true;
        error_code ignored;
        it->second->s.close(ignored);  // also ends the waits on it
        self->socks_.erase(it);
        return 0;
    }

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self_, void*) {
        auto* self = static_cast<LocalDriver*>(self_);
        auto it = self->socks_.find(fd);
        if (it == self->socks_.end()) {
            self->watch_foreign(fd, what);
            return 0;
        }
        auto& s = it->second;
        s->owner = easy;
        if (what == CURL_POLL_REMOVE) {
            // Idle once its transfer is gone, which the end of this round tells.
            s->wanted = 0;
            if (!s->listed) {
                s->listed = true;
                self->went_quiet_.push_back(s);
            }
            return 0;
        }
        s->wanted = what;
        s->idle = s->suspect = false;
        s->strikes = 0;
        self->arm(s, fd);
        return 0;
    }

    // Descriptors libcurl opened itself (its resolver thread's) are not the
    // context's to watch: they are polled every millisecond while wanted.
    void watch_foreign(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            foreign_.erase(fd);
            return;
        }
        foreign_[fd] = what;
        if (polling_) return;
        polling_ = true;
        poll_timer_.expires_after(std::chrono::milliseconds(1));
        poll_timer_.async_wait([this](error_code ec) {
            polling_ = false;
            if (ec || !multi_) return;
            std::vector<std::pair<curl_socket_t, int>> due(foreign_.begin(), foreign_.end());
            for (auto [fd, wanted] : due) {
                if (!foreign_.count(fd)) continue;
                act(fd, ((wanted & CURL_POLL_IN) ? CURL_CSELECT_IN : 0) |
                            ((wanted & CURL_POLL_OUT) ? CURL_CSELECT_OUT : 0));
            }
            if (!foreign_.empty()) {
                const auto [fd, wanted] = *foreign_.begin();
                foreign_.erase(fd);
                watch_foreign(fd, wanted);  // re-arms the poll
            }
        });
    }

    void arm(const std::shared_ptr<Sock>& s, curl_socket_t fd) {
        arm_one(s, fd, CURL_POLL_IN, &Sock::reading, asio::ip::tcp::socket::wait_read, CURL_CSELECT_IN);
        arm_one(s, fd, CURL_POLL_OUT, &Sock::writing, asio::ip::tcp::socket::wait_write, CURL_CSELECT_OUT);
    }

    // One wait per direction at a time; it re-arms itself while libcurl
    // still wants that direction.
    void arm_one(const std::shared_ptr<Sock>& s, curl_socket_t fd, int poll_bit, bool Sock::*pending,
                 asio::ip::tcp::socket::wait_type wait, int cselect) {
        if (!(s->wanted & poll_bit)) return;
        start_wait(s, fd, poll_bit, pending, wait, cselect);
    }

    void start_wait(const std::shared_ptr<Sock>& s, curl_socket_t fd, int poll_bit, bool Sock::*pending,
                    asio::ip::tcp::socket::wait_type wait, int cselect) {
        if ((*s).*pending) return;
        (*s).*pending = true;
        s->s.async_wait(wait, [this, s, fd, poll_bit, pending, cselect](error_code ec) {
            (*s).*pending = false;
            if (ec == asio::error::operation_aborted || s->closed) return;
            if (s->wanted & poll_bit) {
                act(fd, ec ? CURL_CSELECT_ERR : cselect);
                if (!s->closed) arm(s, fd);
            } else if (poll_bit == CURL_POLL_IN && s->idle) {
                // Nothing is owed on an idle connection: the peer closed it
                // or sent what was not asked for.
                s->suspect = true;
                plan_sweep(Clock::now());
            }
        });
    }

    void watch_idle(const std::shared_ptr<Sock>& s) {
        start_wait(s, s->fd, CURL_POLL_IN, &Sock::reading, asio::ip::tcp::socket::wait_read, CURL_CSELECT_IN);
    }

    // Sockets whose transfer has ended become idle and watched.
    void after_round() {
        if (!went_quiet_.empty()) {
            const auto now = Clock::now();
            std::erase_if(went_quiet_, [&](const std::shared_ptr<Sock>& s) {
                if (!s->closed && !s->wanted && s->owner && running_.count(s->owner))
                    return false;  // a paused transfer's
                s->listed = false;
                if (s->closed || s->wanted) return true;
                s->idle = true;
                s->suspect = false;
                s->idle_since = now;
                watch_idle(s);
                if (limits_) plan_sweep(limits_->due(s->idle_since, s->opened));
                return true;
            });
        }
        if (sweeping_ && !sweep_) {
            sweeping_ = false;
            after_sweep();
        }
    }

    // The one timer: moved earlier when a sweep is wanted sooner.
    void plan_sweep(Clock::time_point when) {
        when = std::max(when, last_lookup_ + kPruneInterval);
        if (sweep_planned_ && planned_at_ <= when) return;
        sweep_planned_ = true;
        planned_at_ = when;
        sweep_timer_.expires_at(when);
        sweep_timer_.async_wait([this](error_code ec) {
            if (ec || !multi_) return;
            sweep_planned_ = false;
            start_sweep();
        });
    }

    void start_sweep() {
        const auto now = Clock::now();
        if (sweep_ || !limits_) return;  // the running one re-plans when done
        if (now < last_lookup_ + kPruneInterval) {
            // Transfers have looked for connections meanwhile, which prunes.
            after_sweep();
            return;
        }
        sweep_ = make_sweep(*limits_);
        if (!sweep_) return;
        if (curl_multi_add_handle(multi_, sweep_) != CURLM_OK) {
            curl_easy_cleanup(sweep_);
            sweep_ = nullptr;
            return;
        }
        last_lookup_ = now;
        sweeping_ = true;
    }

    // What libcurl kept although it looked dead or old earns a strike; the
    // rest is watched again and the next sweep planned.
    void after_sweep() {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (auto& [fd, s] : socks_) {
            if (!s->idle || s->strikes >= kSweepStrikes) continue;
            const bool dead = s->suspect && readable_now(fd);
            if ((dead || limits_->due(s->idle_since, s->opened) <= now) && ++s->strikes >= kSweepStrikes) continue;
            s->suspect = dead;
            if (!dead) watch_idle(s);
            const auto at = dead ? now : limits_->due(s->idle_since, s->opened);
            if (!next || at < *next) next = at;
        }
        if (next) plan_sweep(*next);
    }

    // libcurl asks not to be called back into from its timer callback, so a
    // due time-out is posted; a later one waits on the timer.
    static int on_timer(CURLM*, long timeout_ms, void* self_) {
        auto* self = static_cast<LocalDriver*>(self_);
        if (timeout_ms < 0) {
            self->timer_.cancel();
            return 0;
        }
        if (timeout_ms == 0) {
            if (!self->timeout_posted_) {
                self->timeout_posted_ = true;
                asio::post(self->ex_, [self] {
                    self->timeout_posted_ = false;
                    self->act(CURL_SOCKET_TIMEOUT, 0);
                });
            }
            return 0;
        }
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer_.async_wait([self](error_code ec) {
            if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    void act(curl_socket_t fd, int events) {
        if (!multi_) return;
        int still = 0;
        curl_multi_socket_action(multi_, fd, events, &still);
        wake_readers(multi_, running_, &sweep_);
        after_round();
    }

    asio::any_io_executor ex_;
    asio::steady_timer timer_;
    asio::steady_timer poll_timer_{ex_};
    std::unordered_map<curl_socket_t, int> foreign_;
    bool polling_ = false;
    CURLM* multi_ = nullptr;
    bool timeout_posted_ = false;
    Running running_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
    // Set by the first transfer, tightened by later ones.
    std::optional<CacheLimits> limits_;
    std::vector<std::shared_ptr<Sock>> went_quiet_;
    asio::steady_timer sweep_timer_{ex_};
    bool sweep_planned_ = false;
    Clock::time_point planned_at_{};
    CURL* sweep_ = nullptr;
    bool sweeping_ = false;
    Clock::time_point last_lookup_{};
};

}  // namespace

struct HttpClient::Impl {
    ClientOptions options;
    CacheLimits limits;
    std::shared_ptr<std::atomic<std::size_t>> active = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::size_t> next{0};
    std::vector<std::unique_ptr<Engine>> engines;

    Engine& pick() { return *engines[next.fetch_add(1, std::memory_order_relaxed) % engines.size()]; }
};

namespace {

class CurlBody : public ByteStream {
public:
    CurlBody(std::shared_ptr<HttpClient::Impl> impl, Driver& driver, std::shared_ptr<Transfer> t)
        : impl_(std::move(impl)), driver_(driver), t_(std::move(t)) {}
    ~CurlBody() override {
        {
            std::lock_guard lock(t_->m);
            if (t_->done) return;
            t_->cancelled = true;
        }
        driver_.cancel(t_);
    }

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        for (;;) {
            bool unpause = false;
            std::optional<std::string> chunk;
            {
                std::lock_guard lock(t_->m);
                if (!t_->chunks.empty()) {
                    chunk = std::move(t_->chunks.front());
                    t_->chunks.pop_front();
                    if (t_->paused) {
                        t_->paused = false;
                        unpause = true;
                    }
                } else if (t_->done) {
                    if (!t_->error.empty()) co_return fail(t_->error);
                    co_return std::optional<std::string>();
                }
            }
            if (chunk) {
                if (unpause) driver_.unpause(t_);
                co_return std::move(chunk);
            }
            co_await t_->notify.async_receive(asio::use_awaitable);
        }
    }

    const std::shared_ptr<Transfer>& transfer() const { return t_; }

private:
    std::shared_ptr<HttpClient::Impl> impl_;  // keeps the engines alive
    Driver& driver_;
    std::shared_ptr<Transfer> t_;
};

// Waits for the head; fails when the transfer ended without one (the body
// is then dropped, which is a no-op for a finished transfer).
asio::awaitable<Result<ClientResponse>> await_head(std::unique_ptr<CurlBody> body) {
    auto t = body->transfer();
    for (;;) {
        {
            std::lock_guard lock(t->m);
            if (t->head_ready) {
                ClientResponse r;
                r.status = t->status;
                r.headers = t->headers;
                r.body = std::move(body);
                co_return r;
            }
            if (t->done) co_return fail(t->error.empty() ? std::string("no response") : t->error);
        }
        co_await t->notify.async_receive(asio::use_awaitable);
    }
}

std::once_flag g_curl_init;

}  // namespace

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    const auto& o = impl->options;
    impl->limits.max_connections = std::max(1L, o.max_idle_connections);
    impl->limits.max_age_s =
        static_cast<long>(std::max<std::chrono::seconds::rep>(0, o.idle_connection_max_age.count()));
    impl->limits.max_lifetime_s =
        static_cast<long>(std::max<std::chrono::seconds::rep>(0, o.connection_max_lifetime.count()));
    std::size_t n = impl->options.threads;
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    for (std::size_t i = 0; i < n; ++i) {
        auto engine = std::make_unique<Engine>(impl->limits);
        engine->multi = curl_multi_init();
        if (!engine->multi) return fail("failed to create the transfer multiplexer");
        curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, impl->limits.max_connections);
        Engine* raw = engine.get();
        try {
            engine->thread = std::thread([raw] { raw->loop(); });
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        impl->engines.push_back(std::move(engine));
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

std::size_t HttpClient::active_transfers() const { return impl_->active->load(); }

asio::awaitable<Result<ClientResponse>> HttpClient::send(ClientRequest req) {
    auto ex = co_await asio::this_coro::executor;
    auto t = std::make_shared<Transfer>(ex);
    t->follow = impl_->options.follow_redirects;
    t->limits = impl_->limits;
    t->easy = curl_easy_init();
    if (!t->easy) co_return fail("failed to create a transfer");
    CURL* e = t->easy;
    t->body = std::move(req.body);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->options.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, impl_->options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, impl_->options.max_redirects);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, t->limits.max_age_s);
    curl_easy_setopt(e, CURLOPT_MAXLIFETIME_CONN, t->limits.max_lifetime_s);
    // Compression is negotiated and undone here, so callers see plain bytes.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (!impl_->options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, impl_->options.ca_file.c_str());

    const std::string& m = req.method;
    bool send_body = !t->body.empty();
    if (m == "GET" && !send_body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        send_body = false;
    } else {
        if (m == "POST") {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
        }
        if (m == "POST" || m == "PUT" || m == "PATCH") send_body = true;
    }
    if (send_body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }

    bool has_accept = false, has_ctype = false;
    curl_slist* list = nullptr;
    for (const auto& h : req.headers) {
        if (iequals_ascii(h.name, "accept-encoding")) continue;
        if (iequals_ascii(h.name, "accept")) has_accept = true;
        if (iequals_ascii(h.name, "content-type")) has_ctype = true;
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        list = curl_slist_append(list, line.c_str());
    }
    // Remove curl's own defaults so only the caller's headers go out.
    if (!has_accept) list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    if (send_body && !has_ctype) list = curl_slist_append(list, "Content-Type:");
    t->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    impl_->active->fetch_add(1);
    t->active = impl_->active;
    Driver* driver = nullptr;
    if (runtime::runs_on_one_thread(ex)) {
        auto& local = asio::use_service<LocalDriver>(asio::query(ex, asio::execution::context));
        if (local.usable()) driver = &local;
    }
    if (!driver) driver = &impl_->pick();
    auto body = std::make_unique<CurlBody>(impl_, *driver, t);
    driver->add(t);
    co_return co_await await_head(std::move(body));
}

asio::awaitable<Result<std::string>> read_all(ByteStream& body, std::size_t cap) {
    std::string out;
    for (;;) {
        auto item = co_await body.next();
        if (!item) co_return fail(item.error());
        if (!*item) co_return out;
        if (out.size() + (*item)->size() > cap) co_return fail(fmt::format("body exceeds {} bytes", cap));
        out += **item;
    }
}

}  // namespace nimbrel::http
