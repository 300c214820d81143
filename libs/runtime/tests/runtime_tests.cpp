#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "nimbrel/runtime/listener.hpp"
#include "nimbrel/runtime/runtime.hpp"

using namespace nimbrel;
using namespace nimbrel::runtime;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<Runtime> make_runtime() {
    auto rt = Runtime::create(4, 4);
    EXPECT_TRUE(rt);
    return std::move(*rt);
}

// A listener that waits until cancelled (or for `life`), then records how it ended.
ListenerOp waiting_listener(std::atomic<int>& cancelled, std::chrono::milliseconds life = 60s) {
    return [&cancelled, life]() -> asio::awaitable<Status> {
        asio::steady_timer t(co_await asio::this_coro::executor, life);
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) ++cancelled;
        co_return Status{};
    };
}

ListenerOp failing_after(std::chrono::milliseconds delay, std::string message) {
    return [delay, message = std::move(message)]() -> asio::awaitable<Status> {
        asio::steady_timer t(co_await asio::this_coro::executor, delay);
        co_await t.async_wait(asio::use_awaitable);
        co_return fail(message);
    };
}

// Accepts on `acc` and runs `task` for each connection on the executor the
// accept loop gave its socket (the socket is kept open meanwhile).
void run_per_connection(Runtime& rt, asio::ip::tcp::acceptor& acc, std::function<asio::awaitable<void>()> task) {
    auto on_accept = [task = std::move(task)](asio::ip::tcp::socket sock) {
        auto ex = sock.get_executor();
        auto s = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
        asio::co_spawn(
            ex, [task, s]() -> asio::awaitable<void> { co_await task(); }, asio::detached);
    };
    asio::co_spawn(rt.executor(), accept_loop(acc, "test", on_accept), asio::detached);
}

ListenerOp succeeding_now() {
    return []() -> asio::awaitable<Status> { co_return Status{}; };
}

}  // namespace

TEST(RunBlocking, RunsOffTheIoThreadsAndResumesOnThem) {
    auto rt = make_runtime();
    auto result = rt->block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
        auto io_thread = std::this_thread::get_id();
        auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
        auto ex = co_await asio::this_coro::executor;
        bool back_on_io = ex.target<asio::io_context::executor_type>() != nullptr ||
                          ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
        co_return std::pair{worker != io_thread, back_on_io};
    }());
    EXPECT_TRUE(result.first);
    EXPECT_TRUE(result.second);
    EXPECT_EQ(rt->block_on([]() -> asio::awaitable<Result<int>> {
                    co_return co_await run_blocking([] { return Result<int>(fail("nope")); });
                }())
                  .error()
                  .message(),
              "nope");
}

TEST(RunBlocking, OwningClosuresSurviveTheTrip) {
    // Regression: a closure owning heap data used to be destroyed twice.
    auto rt = make_runtime();
    auto result = rt->block_on([]() -> asio::awaitable<std::string> {
        std::string owned(200, 'x');
        std::vector<int> numbers(1000, 7);
        auto work = [owned, numbers] { return owned + std::to_string(numbers.size()); };
        std::string total;
        for (int i = 0; i < 20; ++i) total = co_await run_blocking(work);
        auto nothing = [owned] { (void)owned.size(); };
        co_await run_blocking(std::move(nothing));
        co_return total;
    }());
    EXPECT_EQ(result, std::string(200, 'x') + "1000");
}

TEST(ServeListeners, FirstErrorWinsAndTheOthersAreCancelledPromptly) {
    auto rt = make_runtime();
    std::atomic<int> cancelled{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<ListenerOp> ops{waiting_listener(cancelled), failing_after(20ms, "first"), waiting_listener(cancelled),
                                failing_after(2000ms, "second")};
    auto s = rt->block_on(serve_listeners(std::move(ops)));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "first");
    EXPECT_EQ(cancelled.load(), 2);
    EXPECT_LT(took, 1500ms);  // the 2 s listener was cancelled, not awaited
}

TEST(ServeListeners, SuccessDropsOutAndAllSuccessIsSuccess) {
    auto rt = make_runtime();
    std::atomic<int> cancelled{0};
    std::vector<ListenerOp> ops{succeeding_now(), waiting_listener(cancelled, 30ms), succeeding_now()};
    EXPECT_TRUE(rt->block_on(serve_listeners(std::move(ops))));
    EXPECT_EQ(cancelled.load(), 0);
    // A listener that succeeds early doesn't end the run: the failure later still wins.
    std::vector<ListenerOp> ops2{succeeding_now(), failing_after(30ms, "late")};
    auto s = rt->block_on(serve_listeners(std::move(ops2)));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "late");
}

TEST(ServeListeners, BindConflictEndsTheRunAndAcceptLoopStopsOnCancel) {
    auto rt = make_runtime();
    auto first = bind_listener(rt->executor(), *parse_socket_address("127.0.0.1:0"));
    ASSERT_TRUE(first);
    auto port = first->local_endpoint().port();
    auto taken = *parse_socket_address("127.0.0.1:" + std::to_string(port));

    std::atomic<bool> loop_ended{false};
    auto accepting = [&]() -> asio::awaitable<Status> {
        auto s = co_await accept_loop(*first, "test", [](asio::ip::tcp::socket) {});
        loop_ended = true;
        co_return s;
    };
    auto conflicting = [taken]() -> asio::awaitable<Status> {
        auto acc = bind_listener(co_await asio::this_coro::executor, taken);
        if (!acc) co_return fail(acc.error());
        co_return Status{};
    };
    auto s = rt->block_on(serve_listeners({accepting, conflicting}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Address already in use (os error 98)");
    EXPECT_TRUE(loop_ended);
}

TEST(TlsLoadError, Text) {
    auto e = tls_load_error("/c.pem", "/k.pem", "No such file or directory (os error 2)");
    EXPECT_EQ(e.message(), "failed to load TLS cert/key from /c.pem//k.pem: No such file or directory (os error 2)");
    EXPECT_TRUE(e.causes().empty());
}

TEST(ConnectionPool, AcceptedSocketsAreSpreadAndBlockingWorkResumesOnTheirThread) {
    auto rt = make_runtime();
    auto acc = bind_listener(rt->executor(), *parse_socket_address("127.0.0.1:0"));
    ASSERT_TRUE(acc);
    const auto port = acc->local_endpoint().port();
    constexpr int kClients = 8;

    std::mutex m;
    std::set<std::thread::id> threads;
    std::atomic<int> same_thread_after_blocking{0};
    std::atomic<int> served{0};
    run_per_connection(*rt, *acc, [&]() -> asio::awaitable<void> {
        const auto before = std::this_thread::get_id();
        {
            std::lock_guard lock(m);
            threads.insert(before);
        }
        co_await run_blocking([] { return 1; });
        if (std::this_thread::get_id() == before) ++same_thread_after_blocking;
        ++served;
    });

    asio::io_context client_io;
    std::vector<asio::ip::tcp::socket> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(client_io);
        clients.back().connect({asio::ip::make_address("127.0.0.1"), port});
    }
    for (int i = 0; i < 500 && served.load() < kClients; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(served.load(), kClients);
    EXPECT_EQ(same_thread_after_blocking.load(), kClients);
    // One single-threaded context per worker, handed out in turn.
    EXPECT_EQ(threads.size(), 4u);
}

TEST(ConnectionPool, ShutdownWithConnectionTasksStillWaitingIsClean) {
    auto rt = make_runtime();
    auto acc = bind_listener(rt->executor(), *parse_socket_address("127.0.0.1:0"));
    ASSERT_TRUE(acc);
    const auto port = acc->local_endpoint().port();
    std::atomic<int> started{0};
    run_per_connection(*rt, *acc, [&]() -> asio::awaitable<void> {
        ++started;
        // Still on the blocking pool when the runtime goes away.
        co_await run_blocking([] { std::this_thread::sleep_for(50ms); });
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
    });
    asio::io_context client_io;
    asio::ip::tcp::socket c1(client_io), c2(client_io);
    c1.connect({asio::ip::make_address("127.0.0.1"), port});
    c2.connect({asio::ip::make_address("127.0.0.1"), port});
    for (int i = 0; i < 500 && started.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(started.load(), 2);
    rt->shutdown();
}  // the runtime goes last, with both tasks still parked

// The runtime goes away while accept loops wait on the main context for the
// next connection, each with the socket it would hand over already made on a
// connection context, and connections parked on those contexts keep objects
// of the main one. Whichever context goes first, the other's pending
// operations must not reach into it (AddressSanitizer sees it if they do).
TEST(ConnectionPool, GoingAwayWithAcceptsPendingIsClean) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto rt = make_runtime();
        std::promise<std::uint16_t> bound[2];
        std::atomic<int> parked{0};
        auto main_ex = rt->executor();
        // The listener owns its acceptor, as the product's listeners do.
        auto listening = [&, main_ex](int n) -> asio::awaitable<Status> {
            auto acc = bind_listener(main_ex, *parse_socket_address("127.0.0.1:0"));
            if (!acc) co_return fail(acc.error());
            bound[n].set_value(acc->local_endpoint().port());
            co_return co_await accept_loop(*acc, "test", [&parked, main_ex](asio::ip::tcp::socket sock) {
                auto ex = sock.get_executor();
                asio::co_spawn(
                    ex,
                    [&parked, main_ex, s = std::move(sock)]() mutable -> asio::awaitable<void> {
                        // A timer of the main context, kept by a task of a connection context.
                        asio::steady_timer on_main(main_ex, std::chrono::hours(1));
                        ++parked;
                        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
                        co_await forever.async_wait(asio::use_awaitable);
                    },
                    asio::detached);
            });
        };
        for (int n = 0; n < 2; ++n) asio::co_spawn(main_ex, listening(n), asio::detached);
        const std::uint16_t ports[] = {bound[0].get_future().get(), bound[1].get_future().get()};
        asio::io_context client_io;
        std::vector<asio::ip::tcp::socket> clients;
        for (int i = 0; i < 3; ++i) {
            clients.emplace_back(client_io);
            clients.back().connect({asio::ip::make_address("127.0.0.1"), ports[i % 2]});
        }
        for (int i = 0; i < 500 && parked.load() < 3; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(parked.load(), 3);
        if (round == 1) rt->shutdown();  // stopped first, then destroyed
        rt.reset();
    }
}

namespace {

// When the caller's cancellation is emitted relative to its blocking work.
enum class CancelAt { BeforeTheWorkStarts, WhileItRuns, AfterItReturned };

struct CancelCase {
    const char* name;
    CancelAt when;
    bool throws;  // the work throws instead of returning
};

}  // namespace

// A caller cancelled (a client hung up, a time-out fired) while its work is on
// the blocking pool: the work still runs to its end, the caller gets its result
// (or its exception) back on its own executor, and nothing escapes on the pool.
TEST(RunBlocking, CancellingTheCallerNeverEscapesFromThePool) {
    const CancelCase cases[] = {
        {"before the work starts", CancelAt::BeforeTheWorkStarts, false},
        {"while it runs", CancelAt::WhileItRuns, false},
        {"while it runs, work throws", CancelAt::WhileItRuns, true},
        {"after it returned", CancelAt::AfterItReturned, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two pool threads: blockers on both hold the work back until the
        // cancellation has been emitted; otherwise one is free to deliver it.
        auto made = Runtime::create(2, 2);
        ASSERT_TRUE(made);
        auto& rt = **made;
        auto ex = asio::make_strand(rt.executor());
        auto signal = std::make_shared<asio::cancellation_signal>();
        std::atomic<bool> emitted{false}, work_ran{false}, work_returned{false};
        std::promise<std::string> outcome;

        auto& pool = blocking_pool(rt.executor()).pool();
        if (c.when == CancelAt::BeforeTheWorkStarts)
            for (int i = 0; i < 2; ++i)
                asio::post(pool, [&] {
                    while (!emitted) std::this_thread::sleep_for(1ms);
                });

        auto caller = [&]() -> asio::awaitable<void> {
            auto work = [&]() -> int {
                work_ran = true;
                if (c.when == CancelAt::WhileItRuns)
                    while (!emitted) std::this_thread::sleep_for(1ms);
                work_returned = true;
                if (c.throws) throw std::runtime_error("work failed");
                return 42;
            };
            try {
                int v = co_await run_blocking(work);
                outcome.set_value("value " + std::to_string(v));
            } catch (const std::exception& e) {
                outcome.set_value(std::string("exception ") + e.what());
            }
        };
        asio::co_spawn(ex, caller, asio::bind_cancellation_slot(signal->slot(), asio::detached));
        auto emit = [&] {
            asio::post(ex, [&, signal] {
                signal->emit(asio::cancellation_type::terminal);
                emitted = true;
            });
        };
        if (c.when == CancelAt::AfterItReturned) {
            for (int i = 0; i < 2000 && !work_returned; ++i) std::this_thread::sleep_for(1ms);
            emit();
        } else {
            for (int i = 0; i < 2000 && (c.when == CancelAt::WhileItRuns ? !work_ran : false); ++i)
                std::this_thread::sleep_for(1ms);
            emit();
        }
        auto fut = outcome.get_future();
        ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(fut.get(), c.throws ? "exception work failed" : "value 42");
        EXPECT_TRUE(work_returned);
        // The pool still serves the next caller.
        EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return co_await run_blocking([] { return 7; }); }()),
                  7);
    }
}

// Many callers share the pool; cancelling some leaves the others' results intact.
TEST(RunBlocking, CancelledCallersLeaveTheOthersUntouched) {
    auto rt = make_runtime();
    constexpr int kCallers = 64;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    std::atomic<int> done{0}, right{0};
    for (int i = 0; i < kCallers; ++i) {
        auto ex = asio::make_strand(rt->executor());
        auto signal = std::make_shared<asio::cancellation_signal>();
        signals.push_back(signal);
        auto caller = [&, i]() -> asio::awaitable<void> {
            auto work = [i] {
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
                return i * 3;
            };
            int v = co_await run_blocking(work);
            if (v == i * 3) ++right;
            ++done;
        };
        asio::co_spawn(ex, caller, asio::bind_cancellation_slot(signal->slot(), asio::detached));
        if (i % 2 == 0) asio::post(ex, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
    for (int i = 0; i < 5000 && done < kCallers; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done.load(), kCallers);
    EXPECT_EQ(right.load(), kCallers);
}
