// Reads toasts back from the test session's notification daemon (dunst, tests/gui/session.sh): which toasts
// programs asked for, and how the daemon shows them. Match toasts by a title unique to the test: several test
// programs share one daemon. Thread-safe; owned by the test that starts it. GLib types stay inside.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace zelo::test {

struct ToastWatchError {
    std::string message;
};

struct ShownToast {
    // As the daemon shows them: its markup rendered to the characters on screen.
    std::string summary;
    std::string body;
    // As the program sent them.
    std::string app_name;
    std::string desktop_entry;  // the "desktop-entry" hint; empty without one
};

class ToastWatch {
  public:
    // Watches the session bus ($DBUS_SESSION_BUS_ADDRESS) from now on, as a D-Bus monitor of the
    // notification service's Notify calls.
    static Expected<ToastWatch, ToastWatchError> start();

    ToastWatch(ToastWatch&& other) noexcept;
    ToastWatch& operator=(ToastWatch&& other) noexcept;
    ToastWatch(const ToastWatch&) = delete;
    ToastWatch& operator=(const ToastWatch&) = delete;
    ~ToastWatch();

    // The titles of every toast asked for since the watch started, in order; does not wait.
    std::vector<std::string> titles() const;

    // The first toast titled TITLE since the watch started, once the daemon has taken it, as the daemon
    // shows it; nullopt after TIMEOUT. Closes the toast: dunst tells what it showed only for closed toasts
    // (its history, read with the call `dunstctl history` makes), whose text follows the session's format
    // "<b>%s</b>\n%b".
    // With BODY_PART, only a toast whose body as sent holds it counts: for texts several programs send.
    std::optional<ShownToast> wait_for_toast(std::string_view title, std::chrono::milliseconds timeout,
                                             std::string_view body_part = {});

  private:
    struct State;
    explicit ToastWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace zelo::test
