#include "nimbrel/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "nimbrel/base/text.hpp"

namespace nimbrel::http {

using boost::system::error_code;
using Notify = asio::experimental::concurrent_channel<void(error_code)>;

namespace {

struct Transfer {
    Transfer(const asio::any_io_executor& ex) : notify(ex, 1) {}

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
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
    // Set by the callbacks, which run inside curl_multi_perform on the
    // engine's thread; the engine then wakes the reader once for all that
    // one round brought (head, body, end).
    bool needs_wake = false;

    void wake() { notify.try_send(error_code{}); }
};

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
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
            t.pending.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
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

// One libcurl multi handle and the thread that drives it. Transfers are
// spread over a few of these, so one busy thread does not cap the client.
struct Engine {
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

    explicit Engine(std::atomic<std::size_t>& active_count) : active(active_count) {}

    CURLM* multi = nullptr;
    std::thread thread;
    std::mutex qm;
    std::vector<Command> queue;
    bool stopping = false;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;  // this engine's thread only
    std::atomic<std::size_t>& active;

    ~Engine() {
        {
            std::lock_guard lock(qm);
            stopping = true;
        }
        if (multi) curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
        if (multi) curl_multi_cleanup(multi);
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

    void finish(CURL* easy, CURLcode code) {
        auto it = running.find(easy);
        if (it == running.end()) return;
        auto t = it->second;
        running.erase(it);
        {
            std::lock_guard lock(t->m);
            if (code == CURLE_OK) {
                mark_head_locked(*t);
            } else {
                t->error = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
            }
            t->done = true;
        }
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(t->header_list);
        t->easy = nullptr;
        t->header_list = nullptr;
        active.fetch_sub(1);
        t->wake();
    }

    void loop() {
        std::vector<Command> cmds;
        for (;;) {
            bool stop;
            {
                std::lock_guard lock(qm);
                cmds.swap(queue);
                stop = stopping;
            }
            for (auto& c : cmds) {
                if (auto* a = std::get_if<Add>(&c)) {
                    running.emplace(a->t->easy, a->t);
                    if (curl_multi_add_handle(multi, a->t->easy) != CURLM_OK) finish(a->t->easy, CURLE_FAILED_INIT);
                } else if (auto* u = std::get_if<Unpause>(&c)) {
                    if (u->t->easy && running.count(u->t->easy)) curl_easy_pause(u->t->easy, CURLPAUSE_CONT);
                } else if (auto* x = std::get_if<Cancel>(&c)) {
                    auto& t = x->t;
                    if (t->easy && running.count(t->easy)) {
                        CURL* e = t->easy;
                        running.erase(e);
                        curl_multi_remove_handle(multi, e);
                        curl_easy_cleanup(e);
                        curl_slist_free_all(t->header_list);
                        t->easy = nullptr;
                        t->header_list = nullptr;
                        active.fetch_sub(1);
                    }
                }
            }
            cmds.clear();
            if (stop) {
                for (auto& [e, t] : running) {
                    curl_multi_remove_handle(multi, e);
                    curl_easy_cleanup(e);
                    curl_slist_free_all(t->header_list);
                    t->easy = nullptr;
                    t->header_list = nullptr;
                    {
                        std::lock_guard lock(t->m);
                        t->done = true;
                        t->error = "client shut down";
                    }
                    t->wake();
                }
                running.clear();
                return;
            }
            int still = 0;
            curl_multi_perform(multi, &still);
            for (auto& [e, t] : running) {
                if (t->needs_wake) {
                    t->needs_wake = false;
                    t->wake();
                }
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

struct HttpClient::Impl {
    ClientOptions options;
    std::atomic<std::size_t> active{0};
    std::atomic<std::size_t> next{0};
    std::vector<std::unique_ptr<Engine>> engines;

    Engine& pick() { return *engines[next.fetch_add(1, std::memory_order_relaxed) % engines.size()]; }
};

namespace {

class CurlBody : public ByteStream {
public:
    CurlBody(std::shared_ptr<HttpClient::Impl> impl, Engine& engine, std::shared_ptr<Transfer> t)
        : impl_(std::move(impl)), engine_(engine), t_(std::move(t)) {}
    ~CurlBody() override {
        {
            std::lock_guard lock(t_->m);
            if (t_->done) return;
            t_->cancelled = true;
        }
        engine_.post(Engine::Cancel{t_});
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
                if (unpause) engine_.post(Engine::Unpause{t_});
                co_return std::move(chunk);
            }
            co_await t_->notify.async_receive(asio::use_awaitable);
        }
    }

    const std::shared_ptr<Transfer>& transfer() const { return t_; }

private:
    std::shared_ptr<HttpClient::Impl> impl_;  // keeps the engine alive
    Engine& engine_;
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
    std::size_t n = impl->options.threads;
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    for (std::size_t i = 0; i < n; ++i) {
        auto engine = std::make_unique<Engine>(impl->active);
        engine->multi = curl_multi_init();
        if (!engine->multi) return fail("failed to create the transfer multiplexer");
        curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, 256L);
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

std::size_t HttpClient::active_transfers() const { return impl_->active.load(); }

asio::awaitable<Result<ClientResponse>> HttpClient::send(ClientRequest req) {
    auto ex = co_await asio::this_coro::executor;
    auto t = std::make_shared<Transfer>(ex);
    t->follow = impl_->options.follow_redirects;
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

    impl_->active.fetch_add(1);
    Engine& engine = impl_->pick();
    auto body = std::make_unique<CurlBody>(impl_, engine, t);
    engine.post(Engine::Add{t});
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
