#include "nimbrel/runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace nimbrel::runtime {

BlockingPool::BlockingPool(asio::execution_context& ctx, std::size_t threads)
    : asio::execution_context::service(ctx), pool_(threads == 0 ? 8 : threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::shutdown() {
    pool_.stop();
    pool_.join();
}

BlockingPool& blocking_pool(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    return asio::use_service<BlockingPool>(ctx);
}

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers, std::size_t blocking_threads) {
    try {
        std::unique_ptr<Runtime> rt(new Runtime());
        if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
        if (blocking_threads == 0) blocking_threads = std::max<std::size_t>(8, workers * 2);
        asio::make_service<BlockingPool>(rt->io_, blocking_threads);
        rt->guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            rt->io_.get_executor());
        for (std::size_t i = 0; i < workers; ++i) rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
        return rt;
    } catch (const std::exception& e) {
        return fail(Error(e.what()).context("Failed building the Runtime"));
    }
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace nimbrel::runtime
