/*
 * Listener helpers. bind_listener opens an acceptor. accept_loop hands accepted sockets to a
 * callback and tells transient accept errors from fatal ones. serve_listeners runs several
 * listener operations together and cancels the rest on the first failure. System error codes
 * become text through os_error_text, so messages read "<strerror> (os error N)". serve_listeners
 * gathers each listener's outcome over a channel with room for all of them, and cancels a listener
 * by emitting its signal on that listener's own strand.
 */
#include "nimbrel/runtime/listener.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "nimbrel/base/files.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::runtime {

using boost::system::error_code;

std::string os_error_text(int e) { return nimbrel::os_error_text(e); }

Error tls_load_error(const std::string& cert_path, const std::string& key_path, const std::string& error_text) {
    return Error(fmt::format("failed to load TLS cert/key from {}/{}: {}", cert_path, key_path, error_text));
}

namespace {
// Codes in either system category are formatted from their raw value by os_error_text; any other
// category uses the code's own message.
std::string ec_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::asio::error::get_system_category())
        return os_error_text(ec.value());
    return ec.message();
}
}  // namespace

Result<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const SocketAddress& addr) {
    error_code ec;
    // The address must be a literal IP. Anything else, a host name included, fails with the fixed
    // syntax message rather than system text.
    auto ip = asio::ip::make_address(addr.ip, ec);
    if (ec) return fail("invalid socket address syntax");
    asio::ip::tcp::endpoint ep(ip, addr.port);
    asio::ip::tcp::acceptor acc(ex);
    acc.open(ep.protocol(), ec);
    // Each step runs only while no error has occurred, so the first failing step's code is the one
    // reported; reuse_address is set before bind.
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec_text(ec));
    return acc;
}

asio::awaitable<Status> accept_loop(asio::ip::tcp::acceptor& acceptor, std::string target,
                                    std::function<void(asio::ip::tcp::socket)> on_accept) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        error_code ec;
        // Sockets are created on connection_executor's choice, so with a connection pool
        // successive accepts go to its contexts in turn.
        auto sock = co_await acceptor.async_accept(connection_executor(acceptor.get_executor()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            // on_accept is called inline, so a slow callback delays the next accept.
            on_accept(std::move(sock));
            continue;
        }
        // Closing or cancelling the acceptor yields operation_aborted, which counts as a clean
        // end.
        if (ec == asio::error::operation_aborted) co_return Status{};
        auto cs = co_await asio::this_coro::cancellation_state;
        // A cancelled coroutine also ends with success, whatever error code the accept reported.
        if (cs.cancelled() != asio::cancellation_type::none) co_return Status{};
        int v = ec.value();
        // Only system-category codes in this list are transient. For example, EMFILE is logged and
        // retried after a 50 ms pause instead of ending the loop.
        bool transient = ec.category() == boost::system::system_category() &&
                         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
                          v == ECONNRESET || v == EPROTO || v == EPERM || v == EAGAIN);
        if (!transient) co_return fail(ec_text(ec));
        logging::error(target, "accept error: {}", ec_text(ec));
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A cancelled pause ends with success; any other timer error just leads to the next
        // accept.
        if (ec == asio::error::operation_aborted) co_return Status{};
    }
}

asio::awaitable<Status> serve_listeners(std::vector<ListenerOp> listeners) {
    auto ex = co_await asio::this_coro::executor;
    const std::size_t n = listeners.size();
    // No listeners means immediate success, without a channel.
    if (n == 0) co_return Status{};

    using Channel = asio::experimental::concurrent_channel<void(error_code, std::size_t, Status)>;
    // Capacity n gives each listener's completion a buffered place, so try_send needs no waiting
    // receiver.
    auto done = std::make_shared<Channel>(ex, n);

    struct Slot {
        explicit Slot(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        bool finished = false;
    };
    std::vector<std::shared_ptr<Slot>> slots;
    slots.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto slot = std::make_shared<Slot>(asio::make_strand(ex));
        slots.push_back(slot);
        // Each listener runs on a strand of its own so that the cancellation
        // signal is emitted on the same strand the listener's operations use.
        asio::co_spawn(
            slot->strand, listeners[i](),
            asio::bind_cancellation_slot(slot->signal.slot(), [done, i](const std::exception_ptr& e, Status s) {
                // An escaping exception becomes a failed Status carrying its text under "listener
                // failed". A non-std exception gets only that bare message.
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                        s = fail(Error(ex.what()).context("listener failed"));
                    } catch (...) {
                        s = fail("listener failed");
                    }
                }
                done->try_send(error_code{}, i, std::move(s));
            }));
    }

    std::optional<Error> first;
    // Receives exactly n results. Marking each sender as finished keeps a later cancellation from
    // reaching it.
    for (std::size_t remaining = n; remaining > 0; --remaining) {
        auto [ec, index, status] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        slots[index]->finished = true;
        // Only the first error is kept, and the others are cancelled just once. A later failure
        // changes nothing.
        if (!status && !first) {
            first = status.error();
            for (auto& s : slots) {
                if (s->finished) continue;
                // Emitted on the slot's strand, which is where that listener's operations run.
                asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::all); });
            }
        }
    }
    // Unless the channel reports an error, this point is reached only after all n listeners have
    // reported.
    if (first) co_return fail(std::move(*first));
    co_return Status{};
}

}  // namespace nimbrel::runtime
