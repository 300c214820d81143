#pragma once
// A notification with one stored permit: notify() wakes a waiter, or, with
// nobody waiting, leaves a permit that the next wait finds at once; several
// notifications before the next wait leave a single permit.
//
// Waiting and taking are separate so a wait can be raced against others and
// abandoned without losing the permit: wait_ready() only completes once a
// permit is there, try_take() consumes it.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace nimbrel::updater {

// Any thread may notify; waiters may sit on any executor. Each wait owns
// its wake-up channel, so nothing here outlives the runtime it waits on.
class Notify : public std::enable_shared_from_this<Notify> {
public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify();
    bool ready() const;
    bool try_take();
    // Completes when a permit is stored; supports cancellation.
    boost::asio::awaitable<void> wait_ready();

private:
    struct Doorbell;
    mutable std::mutex mutex_;
    bool permit_ = false;
    std::vector<Doorbell*> waiting_;
};

// Signalled by the update checker after each replacement of the agent
// service executable; the supervision restarts the service on it.
using UpdateApplied = Notify;

}  // namespace nimbrel::updater
