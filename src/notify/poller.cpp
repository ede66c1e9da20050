#include "notify/poller.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "account/endpoints.hpp"
#include "account/session_store.hpp"
#include "base/diag.hpp"

namespace zelo::notify {
namespace {

using nlohmann::json;

Expected<std::vector<json>, account::AuthError> fetch_documents(const PollerSetup& setup,
                                                                const account::Session& session,
                                                                const std::string& id_token) {
    auto sent = setup.account.client->post(notifications_query_url(setup.database, session.uid))
                    .bearer(id_token)
                    .json_body(notifications_query_body())
                    .timeout_seconds(kQueryTimeoutSeconds)
                    .send();
    if (!sent) {
        return make_unexpected(account::auth_error_from_network(std::move(sent.error())));
    }
    return read_query_answer(sent->status, sent->text());
}

// Focused first, and visible only then: a failed query counts as no.
bool main_window_on_screen(shell::Shell& shell, const std::string& label) {
    auto window = shell.find_window(label);
    if (!window) {
        return false;
    }
    auto focused = shell.is_window_focused(*window);
    if (!focused || !*focused) {
        return false;
    }
    auto visible = shell.is_window_visible(*window);
    return visible && *visible;
}

bool still_signed_in_as(const account::AccountState& account, const std::string& uid) {
    auto now = account::current_session(account);
    return now && now->uid == uid;
}

}  // namespace

void poll_once(shell::Shell& shell, const PollerSetup& setup) {
    auto session = account::current_session(setup.account);
    if (!session) {
        setup.notifications.with([](NotificationState& state) { reset_state(state); });
        show_unread_in_tray(shell, setup.tray, 0);
        return;
    }
    const auto now = setup.clock();
    setup.notifications.with([&](NotificationState& state) { adopt_owner(state, session->uid, now); });

    // Keeps the stored session fresh on the way: the token is refreshed only when it is about to expire.
    const auto api = account::new_api_client(setup.account.client, account::service_endpoints(shell));
    auto refreshed = account::refresh_session(api, *session, setup.clock);
    if (!refreshed) {
        diag_line("notifications: no token: " + account::format_auth_error(refreshed.error()));
        return;
    }
    // Signed out, or another save landed while the refresh was on its way: the answer belongs to a session
    // that is gone, and the next pass starts from the current one.
    if (*refreshed != *session && !account::save_session_if_current(setup.account, *session, *refreshed)) {
        return;
    }

    auto documents = fetch_documents(setup, *session, refreshed->id_token);
    if (!documents) {
        diag_line("notifications: " + account::format_auth_error(documents.error()));
        return;
    }
    // Signed out or switched accounts while the answer was on its way: it is not this user's any more.
    if (!still_signed_in_as(setup.account, session->uid)) {
        return;
    }

    std::vector<NotificationItem> batch;
    batch.reserve(documents->size());
    for (const auto& document : *documents) {
        if (auto item = parse_notification_row(document)) {
            batch.push_back(std::move(*item));
        }
    }
    auto agent = agent_on_screen(setup.current_page.get());
    const bool on_screen = main_window_on_screen(shell, setup.main_window_label);

    auto selected = setup.notifications.with(
        [&](NotificationState& state) { return accept_batch(state, batch, on_screen, agent); });
    const auto unread = setup.notifications.with([](const NotificationState& state) { return state.unread; });
    // The count is up to date before any toast of the pass appears.
    show_unread_in_tray(shell, setup.tray, unread);

    for (const auto& item : selected) {
        if (auto shown = shell.show_toast(shell::Toast{item.title, item.message}); !shown) {
            diag_line("toast: " + shown.error().text());
        }
    }
}

void poll_notifications(shell::Shell& shell, const PollerSetup& setup) {
    const Pause pause = setup.pause ? setup.pause : [](std::chrono::seconds length) {
        std::this_thread::sleep_for(length);
        return true;
    };
    do {
        poll_once(shell, setup);
    } while (pause(kPollPause));
}

}  // namespace zelo::notify
