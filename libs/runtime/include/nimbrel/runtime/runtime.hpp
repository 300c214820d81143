#pragma once
// One io_context run by N worker threads, plus a blocking pool for file,
// database, libcurl and extraction work, plus N single-threaded io_contexts
// that accepted connections are spread over (a connection's handlers then
// never meet a lock held by another thread, and need no strand). Coroutines
// (`asio::awaitable`) everywhere; blocking work goes through run_blocking().
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::runtime {

namespace asio = boost::asio;

// The blocking pool lives in the io_context as a service, so run_blocking()
// finds it from the caller's executor without a global.
// Either owns its threads or lends the Runtime's pool (the Runtime's
// contexts all share one).
class BlockingPool : public asio::execution_context::service {
public:
    using key_type = BlockingPool;
    static inline asio::execution_context::id id;
    explicit BlockingPool(asio::execution_context& ctx, std::size_t threads = 8);
    BlockingPool(asio::execution_context& ctx, asio::thread_pool& borrowed, asio::thread_pool& borrowed_serial);
    ~BlockingPool() override;
    asio::thread_pool& pool() { return *pool_; }
    // One thread of its own, for blocking work that runs one task at a time
    // and is faster for staying on one core, its caches warm (the SQLite
    // audit writer: on whichever pool thread was free it took a tenth longer
    // per row). Stopped and joined with the pool.
    asio::thread_pool& serial() { return *serial_; }

private:
    void shutdown() override;
    std::unique_ptr<asio::thread_pool> owned_;
    std::unique_ptr<asio::thread_pool> owned_serial_;
    asio::thread_pool* pool_;
    asio::thread_pool* serial_;
};

BlockingPool& blocking_pool(const asio::any_io_executor& ex);

// An io_context whose pending operations can be destroyed while the context
// itself stays: contexts whose operations hold objects of each other are all
// shut down first and destroyed only then.
class DrainableContext : public asio::io_context {
public:
    using asio::execution_context::shutdown;
    using asio::io_context::io_context;
};

// The single-threaded contexts of accepted connections, a service of the
// runtime's main context. The Runtime destroys them only after the blocking
// pool, so no blocking task outlives the context it would resume on, and
// only after the main context's pending operations are gone: a pending
// accept there holds a socket made on one of them.
class ConnectionPool : public asio::execution_context::service {
public:
    using key_type = ConnectionPool;
    static inline asio::execution_context::id id;
    ConnectionPool(asio::execution_context& ctx, std::size_t contexts, asio::thread_pool& blocking,
                   asio::thread_pool& serial);
    // No contexts (what a bare lookup would create).
    explicit ConnectionPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    ~ConnectionPool() override;
    bool empty() const { return contexts_.empty(); }
    // Round-robin over the contexts; not for an empty pool.
    asio::any_io_executor next();
    void stop();
    // Destroys every context's pending operations, then the contexts.
    void destroy_contexts();

private:
    void shutdown() override { stop(); }
    std::vector<std::unique_ptr<DrainableContext>> contexts_;
    std::vector<std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

// Marks the connection contexts: one thread runs each, so work bound to one
// of them needs no locks or cross-thread hand-offs.
class SingleThreadedContext : public asio::execution_context::service {
public:
    using key_type = SingleThreadedContext;
    static inline asio::execution_context::id id;
    explicit SingleThreadedContext(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

private:
    void shutdown() override {}
};

// True when `ex` runs on one of the connection contexts.
bool runs_on_one_thread(const asio::any_io_executor& ex);

// Where a connection accepted by a listener on `listener_ex` should live: the
// next connection context when the listener's context has a pool, otherwise
// a new strand of the listener's executor.
asio::any_io_executor connection_executor(const asio::any_io_executor& listener_ex);

namespace detail {
template <class R>
struct BlockingSignature {
    using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
    using type = void(std::exception_ptr);
};

// Runs `f` where it is called (a pool thread), then hands its result or
// exception to `handler` on `home`, the caller's executor.
template <class R, class F, class Handler, class Executor>
void run_and_deliver(F& f, Handler& handler, const Executor& home) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
        asio::dispatch(home, [h = std::move(handler), error]() mutable { std::move(h)(error); });
    } else {
        std::optional<R> value;
        try {
            value.emplace(f());
        } catch (...) {
            error = std::current_exception();
        }
        asio::dispatch(home, [h = std::move(handler), error, value = std::move(value)]() mutable {
            if (value)
                std::move(h)(error, std::move(*value));
            else
                std::move(h)(error, R{});
        });
    }
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor.
//
// A cancellation of the caller (a client hung up, a time-out) does not reach
// the work: a thread of the pool cannot be interrupted, and a closure may
// hold references into the caller's frame, so the caller always waits for
// the work to end and then gets its result, which it is free to drop. The
// work is a plain function posted to the pool, not a coroutine: a pool
// coroutine bound to the caller's cancellation slot would throw "co_await:
// Operation canceled" from its final hand-off, outside anything that could
// catch it, and end the process.
//
// g++ 12 destroys some temporaries of a co_await full-expression twice, and
// a closure that owns strings or containers is such a temporary: so name
// such a closure first and hand it over by name, e.g.
//     auto work = [path] { return read(path); };
//     auto r = co_await run_blocking(std::move(work));
// Closures capturing only by reference may be written inline. This function
// is deliberately not a coroutine, so nothing of `fn` lives in its frame.
template <class Fr, class F = std::decay_t<Fr>, class R = std::invoke_result_t<F&>>
auto run_blocking(Fr&& fn) {
    auto init = [](auto handler, F f) {
        auto ex = asio::get_associated_executor(handler);
        auto& pool = blocking_pool(ex).pool();
        // The caller's context must not run out of work while the task is away.
        auto home = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        asio::post(pool, [f = std::move(f), handler = std::move(handler), home = std::move(home)]() mutable {
            detail::run_and_deliver<R>(f, handler, home);
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, typename detail::BlockingSignature<R>::type>(
        std::move(init), asio::use_awaitable, F(std::forward<Fr>(fn)));
}

class Runtime {
public:
    // `workers` 0 means one per hardware thread.
    static Result<std::unique_ptr<Runtime>> create(std::size_t workers = 0, std::size_t blocking_threads = 0);
    ~Runtime();

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs the coroutine on the runtime and blocks the calling thread until it ends.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
        return fut.get();
    }

    // Stops the workers; every task still running is abandoned and destroyed.
    void shutdown();

private:
    Runtime() = default;
    DrainableContext io_;
    std::unique_ptr<asio::thread_pool> blocking_;
    std::unique_ptr<asio::thread_pool> serial_;
    std::vector<std::thread> workers_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    bool stopped_ = false;
};

}  // namespace nimbrel::runtime
