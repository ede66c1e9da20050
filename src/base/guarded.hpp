// A value that can only be reached while its own lock is held. One lock per value: code that needs two values
// takes them one after the other, never together. Any thread; owned by whoever holds the Guarded.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace zelo {

template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs fn with the value while the lock is held and returns what fn returns. fn must not take another
    // Guarded's lock.
    template <class F>
    auto with(F&& fn) -> std::invoke_result_t<F&, T&> {
        std::lock_guard lock(m_mutex);
        return fn(m_value);
    }
    template <class F>
    auto with(F&& fn) const -> std::invoke_result_t<F&, const T&> {
        std::lock_guard lock(m_mutex);
        return fn(m_value);
    }

    // A copy taken under the lock.
    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    // Replaces the value under the lock.
    void set(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }

  private:
    mutable std::mutex m_mutex;
    T m_value{};
};

}  // namespace zelo
