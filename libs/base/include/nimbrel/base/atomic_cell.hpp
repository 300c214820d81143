#pragma once
// One value that a single writer replaces and readers on other threads read
// whole, shared through a shared_ptr (e.g. a period that hot reload changes).
#include <atomic>
#include <memory>

namespace nimbrel {

template <class T>
class AtomicCell {
public:
    static_assert(std::atomic<T>::is_always_lock_free);

    explicit AtomicCell(T value) : value_(value) {}
    static std::shared_ptr<AtomicCell> create(T value) { return std::make_shared<AtomicCell>(value); }

    // The value is the only thing shared, so no ordering with other memory is needed.
    T load() const { return value_.load(std::memory_order_relaxed); }
    void store(T value) { value_.store(value, std::memory_order_relaxed); }

private:
    std::atomic<T> value_;
};

}  // namespace nimbrel
