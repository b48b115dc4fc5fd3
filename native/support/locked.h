#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <utility>

namespace support {

// A value behind a mutex of its own. Every access is one short critical section: a
// copy, a replacement, or a function run on the value. Never hold it across a wait.
template <typename T>
class Locked {
  public:
    Locked() = default;
    explicit Locked(T value) : m_value(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // A copy of the value.
    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    // Replaces the value; the old one is released after the lock is.
    void set(T value) {
        {
            std::lock_guard lock(m_mutex);
            std::swap(m_value, value);
        }
    }

    // Runs `f` on the value under the lock and returns its result.
    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_value);
    }
    template <typename F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_value);
    }

  private:
    template <typename F, typename... U>
    friend decltype(auto) with_all(F&& f, Locked<U>&... values);

    mutable std::mutex m_mutex;
    T m_value{};
};

// Runs `f` on several values at once, each under its own lock, taken in the order of the
// arguments and all held until `f` returns: what `f` reads or writes agrees as one
// snapshot. Every caller that takes more than one of the same locks names them in the
// same order, so no two callers can wait on each other.
template <typename F, typename... U>
decltype(auto) with_all(F&& f, Locked<U>&... values) {
    // A braced list is evaluated from left to right: the locks are taken in argument order.
    std::array<std::unique_lock<std::mutex>, sizeof...(U)> locks{
        std::unique_lock<std::mutex>(values.m_mutex)...};
    return std::forward<F>(f)(values.m_value...);
}

// A locked value shared by reference: every holder sees every change.
template <typename T>
using Cell = std::shared_ptr<Locked<T>>;

template <typename T>
Cell<T> make_cell(T value = T{}) {
    return std::make_shared<Locked<T>>(std::move(value));
}

}  // namespace support
