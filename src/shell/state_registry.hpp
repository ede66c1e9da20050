// Values the program registers once with the shell and reaches by type from anywhere, e.g. the application
// state. Any thread; owned by the shell. A value stays registered until the process ends.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace zelo::shell {

class StateRegistry {
  public:
    // Registers `value` under its type. When a value of that type is already registered the new one is
    // dropped, the first one stays, and the result is false.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        return m_values.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The registered value of type T, or null.
    template <class T>
    std::shared_ptr<T> find() const {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        if (it == m_values.end()) {
            return nullptr;
        }
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_values;
};

}  // namespace zelo::shell
