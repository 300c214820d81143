#pragma once
// Blocking work (file reads, name resolution, key generation, extraction,
// large inspections) on the runtime's blocking pool, resuming on the
// caller's executor.
//
// g++ 12 destroys a closure with non-trivial captures twice when it is a
// temporary inside a co_await expression or init-captured from a coroutine
// parameter. So the work is a named function object (a plain struct, never
// a capturing lambda), handed by rvalue to a coroutine function that takes
// it as a parameter.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::connect_proxy::detail {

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

}  // namespace nimbrel::connect_proxy::detail
