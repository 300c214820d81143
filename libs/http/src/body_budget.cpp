#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>
#include <optional>

#include "nimbrel/http/server.hpp"

namespace nimbrel::http {

// Waiters sleep on a timer of their own executor; a give-back wakes them
// all on theirs, and each tries again (the bodies are few and large, so a
// queue in order would buy little).
struct BodyBudget::State {
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
    };
    explicit State(std::size_t bytes) : capacity(bytes) {}
    const std::size_t capacity;
    mutable std::mutex m;
    std::size_t in_use = 0;
    std::list<std::shared_ptr<Waiter>> waiters;
};

BodyBudget::BodyBudget(std::size_t bytes) : state_(std::make_shared<State>(bytes)) {}
BodyBudget::~BodyBudget() = default;

std::size_t BodyBudget::capacity() const { return state_->capacity; }

std::size_t BodyBudget::in_use() const {
    std::lock_guard lock(state_->m);
    return state_->in_use;
}

asio::awaitable<bool> BodyBudget::take(std::size_t n, std::chrono::milliseconds wait) {
    auto st = state_;
    if (n > st->capacity) co_return false;
    const auto until = std::chrono::steady_clock::now() + wait;
    auto me = std::make_shared<State::Waiter>(co_await asio::this_coro::executor);
    // Leaves the waiters' list however the wait ends (its task may be
    // destroyed while it sleeps).
    struct Listed {
        Listed(State& s, std::list<std::shared_ptr<State::Waiter>>::iterator i) : st(s), at(i) {}
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;
        State& st;
        std::list<std::shared_ptr<State::Waiter>>::iterator at;
        ~Listed() {
            std::lock_guard lock(st.m);
            st.waiters.erase(at);
        }
    };
    for (;;) {
        std::optional<Listed> listed;
        {
            std::lock_guard lock(st->m);
            if (st->capacity - st->in_use >= n) {
                st->in_use += n;
                co_return true;
            }
            if (std::chrono::steady_clock::now() >= until) co_return false;
            me->timer.expires_at(until);
            listed.emplace(*st, st->waiters.insert(st->waiters.end(), me));
        }
        co_await me->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void BodyBudget::give_back(std::size_t n) {
    std::list<std::shared_ptr<State::Waiter>> wake;
    {
        std::lock_guard lock(state_->m);
        state_->in_use -= std::min(n, state_->in_use);
        wake = state_->waiters;
    }
    for (auto& w : wake) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

}  // namespace nimbrel::http
