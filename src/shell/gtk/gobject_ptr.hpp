// Owning references to GObjects and GErrors. Thread: whichever owns the object.
#pragma once

#include <glib-object.h>

#include <string>
#include <utility>

namespace zelo::gtk {

// Holds one strong reference; unrefs it when destroyed.
template <class T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a "transfer full" return value).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Adds a reference of its own (a "transfer none" value).
    static GObjectPtr retain(T* object) {
        if (object != nullptr) {
            g_object_ref(object);
        }
        return GObjectPtr(object);
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    ~GObjectPtr() { reset(); }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset() {
        if (m_object != nullptr) {
            g_object_unref(std::exchange(m_object, nullptr));
        }
    }

  private:
    explicit GObjectPtr(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

// An out-parameter GError that frees itself.
class GErrorPtr {
  public:
    GErrorPtr() = default;
    GErrorPtr(const GErrorPtr&) = delete;
    GErrorPtr& operator=(const GErrorPtr&) = delete;
    ~GErrorPtr() {
        if (m_error != nullptr) {
            g_error_free(m_error);
        }
    }
    GError** out() { return &m_error; }
    explicit operator bool() const { return m_error != nullptr; }
    std::string message() const { return m_error != nullptr ? m_error->message : "unknown error"; }
    bool matches(GQuark domain, int code) const { return g_error_matches(m_error, domain, code) != FALSE; }

  private:
    GError* m_error = nullptr;
};

// A g_malloc'ed string that frees itself.
class GCharPtr {
  public:
    explicit GCharPtr(gchar* text) : m_text(text) {}
    GCharPtr(const GCharPtr&) = delete;
    GCharPtr& operator=(const GCharPtr&) = delete;
    ~GCharPtr() { g_free(m_text); }
    const gchar* get() const { return m_text; }
    std::string str() const { return m_text != nullptr ? std::string(m_text) : std::string(); }

  private:
    gchar* m_text;
};

}  // namespace zelo::gtk
