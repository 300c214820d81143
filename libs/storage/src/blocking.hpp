#pragma once
// Runs blocking database work on the runtime's blocking pool and resumes on
// the caller's executor.
//
// Written with care for g++ 12's coroutine code generation: the work is a
// parameter of a plain coroutine function (no coroutine lambda with
// captures), and callers build it as a named object in a non-coroutine
// function and pass it by rvalue. A closure with non-trivial captures passed
// as a temporary, or init-captured from a coroutine parameter, is destroyed
// twice by that compiler.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::storage::detail {

template <class R, class F>
boost::asio::awaitable<R> call_in_place(F fn) {
    co_return fn();
}

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> on_blocking_pool(F fn) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto& pool = runtime::blocking_pool(ex).pool();
    co_return co_await boost::asio::co_spawn(pool.get_executor(), call_in_place<R, F>(std::move(fn)),
                                             boost::asio::use_awaitable);
}

}  // namespace nimbrel::storage::detail
