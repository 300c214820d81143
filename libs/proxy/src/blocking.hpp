#pragma once
// Runs a callable on the runtime's blocking pool and resumes the caller on
// its own executor. Unlike a co_spawn of a capturing lambda, nothing here is
// a temporary inside a co_await operand, which g++ 12 destroys twice.
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::proxy::detail {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> on_blocking_pool(F fn) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto& pool = runtime::blocking_pool(ex).pool();
    auto initiation = [&pool, fn = std::move(fn)](auto handler) mutable {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
            R result = fn();
            auto target = asio::get_associated_executor(handler);
            asio::post(target, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    auto token = asio::use_awaitable;
    co_return co_await asio::async_initiate<decltype(token), void(R)>(std::move(initiation), token);
}

}  // namespace nimbrel::proxy::detail
