#pragma once
// Runs a callable on the runtime's blocking pool and resumes the caller on
// its own executor. runtime::run_blocking hands its capturing lambda to
// co_spawn as a temporary inside a co_await operand, which g++ 12 destroys
// twice (a double free once the lambda owns memory); here nothing is a
// temporary across the suspension.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::local_api::detail {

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

}  // namespace nimbrel::local_api::detail
