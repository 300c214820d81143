#include "nimbrel/runtime/runtime.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace nimbrel::runtime {

BlockingPool::BlockingPool(asio::execution_context& ctx, std::size_t threads)
    : asio::execution_context::service(ctx),
      owned_(std::make_unique<asio::thread_pool>(threads == 0 ? 8 : threads)),
      owned_serial_(std::make_unique<asio::thread_pool>(1)),
      pool_(owned_.get()),
      serial_(owned_serial_.get()) {}

BlockingPool::BlockingPool(asio::execution_context& ctx, asio::thread_pool& borrowed,
                           asio::thread_pool& borrowed_serial)
    : asio::execution_context::service(ctx), pool_(&borrowed), serial_(&borrowed_serial) {}

BlockingPool::~BlockingPool() {
    if (owned_) owned_->join();
    if (owned_serial_) owned_serial_->join();
}

void BlockingPool::shutdown() {
    if (!owned_) return;
    owned_->stop();
    owned_serial_->stop();
    owned_->join();
    owned_serial_->join();
}

ConnectionPool::ConnectionPool(asio::execution_context& ctx, std::size_t contexts, asio::thread_pool& blocking,
                               asio::thread_pool& serial)
    : asio::execution_context::service(ctx) {
    if (contexts == 0) contexts = 1;
    for (std::size_t i = 0; i < contexts; ++i) {
        // One thread per context: the scheduler then skips waking other threads.
        auto io = std::make_unique<DrainableContext>(1);
        asio::make_service<BlockingPool>(*io, blocking, serial);
        asio::make_service<SingleThreadedContext>(*io);
        guards_.push_back(
            std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io->get_executor()));
        contexts_.push_back(std::move(io));
    }
    for (auto& io : contexts_) threads_.emplace_back([c = io.get()] { c->run(); });
}

ConnectionPool::~ConnectionPool() { stop(); }

asio::any_io_executor ConnectionPool::next() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[i]->get_executor();
}

void ConnectionPool::stop() {
    guards_.clear();
    for (auto& io : contexts_) io->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void ConnectionPool::destroy_contexts() {
    stop();
    // A connection's pending operation may hold a socket or timer of another
    // connection context: all are drained before the first one goes.
    for (auto& io : contexts_) io->shutdown();
    contexts_.clear();
}

bool runs_on_one_thread(const asio::any_io_executor& ex) {
    return asio::has_service<SingleThreadedContext>(asio::query(ex, asio::execution::context));
}

asio::any_io_executor connection_executor(const asio::any_io_executor& listener_ex) {
    auto& ctx = asio::query(listener_ex, asio::execution::context);
    if (asio::has_service<ConnectionPool>(ctx)) {
        auto& pool = asio::use_service<ConnectionPool>(ctx);
        if (!pool.empty()) return pool.next();
    }
    return asio::make_strand(listener_ex);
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
        rt->blocking_ = std::make_unique<asio::thread_pool>(blocking_threads);
        rt->serial_ = std::make_unique<asio::thread_pool>(1);
        asio::make_service<BlockingPool>(rt->io_, *rt->blocking_, *rt->serial_);
        asio::make_service<ConnectionPool>(rt->io_, workers, *rt->blocking_, *rt->serial_);
        rt->guard_ =
            std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(rt->io_.get_executor());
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
    asio::use_service<ConnectionPool>(io_).stop();
    blocking_->stop();
    serial_->stop();
    blocking_->join();
    serial_->join();
}

Runtime::~Runtime() {
    shutdown();
    // Blocking tasks still queued hold work on the other contexts: they go
    // first. Then the main context's pending operations, while the
    // connection contexts still exist (an accept loop's pending accept holds
    // the socket it would hand to one of them), then the connection
    // contexts, then what is left of the main one.
    blocking_.reset();
    serial_.reset();
    io_.shutdown();
    asio::use_service<ConnectionPool>(io_).destroy_contexts();
}

}  // namespace nimbrel::runtime
