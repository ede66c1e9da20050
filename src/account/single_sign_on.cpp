#include "account/single_sign_on.hpp"

#include <utility>

#include "account/account_state.hpp"
#include "account/dashboard_window.hpp"
#include "account/endpoints.hpp"
#include "account/identity_client.hpp"
#include "account/session_store.hpp"
#include "base/fatal.hpp"
#include "base/json.hpp"

namespace zelo::account {
namespace {

using nlohmann::json;

Rejected http_refusal(int status) {
    return Rejected{"HTTP " + std::to_string(status) + " from " + std::string(kMintFunction),
                    static_cast<std::uint16_t>(status)};
}

Expected<std::string, AuthError> mint_custom_token(const std::shared_ptr<HttpClient>& client,
                                                   const ServiceEndpoints& endpoints, const Session& session,
                                                   long timeout_seconds) {
    // The callable-function protocol wraps the (empty) arguments in "data".
    const json body = {{"data", json::object()}};
    auto sent = client->post(endpoints.functions_origin + "/" + std::string(kMintFunction))
                    .bearer(session.id_token)
                    .json_body(body)
                    .timeout_seconds(timeout_seconds)
                    .send();
    if (!sent) {
        return make_unexpected(auth_error_from_network(std::move(sent.error())));
    }
    return read_mint_answer(sent->status, sent->text());
}

}  // namespace

Expected<std::string, AuthError> read_mint_answer(int status, std::string_view body) {
    // A function's answer is a generic JSON value: a repeated key keeps its last value.
    auto value = read_json(body, DuplicateKeys::KeepLast);
    if (!value) {
        return make_unexpected(status <= 399 ? AuthError{Unreadable{}} : AuthError{http_refusal(status)});
    }
    // A function reports its own failure in "error" whatever the status says.
    if (const json* error = json_object_member(*value, "error")) {
        if (auto message = json_string(*error, "message")) {
            return make_unexpected(
                AuthError{Rejected{std::string(*message), static_cast<std::uint16_t>(status)}});
        }
        return make_unexpected(AuthError{http_refusal(status)});
    }
    if (status >= 400) {
        return make_unexpected(AuthError{http_refusal(status)});
    }
    const json* result = json_object_member(*value, "result");
    if (result == nullptr) {
        return make_unexpected(AuthError{Unreadable{}});
    }
    auto token = json_string(*result, "customToken");
    if (!token || token->empty()) {
        return make_unexpected(AuthError{Unreadable{}});
    }
    return std::string(*token);
}

Url choose_dashboard_url(const std::optional<Url>& target, const std::optional<std::string>& last_page,
                         std::string_view dashboard_origin) {
    auto fallback = parse_url(std::string(dashboard_origin) + "/dashboard");
    // The build checks the configured origin's shape, so only a broken registration gets here.
    require(fallback.has_value(), "the dashboard origin is not an absolute URL");
    std::optional<Url> chosen = target;
    if (!chosen && last_page) {
        if (auto parsed = parse_url(*last_page)) {
            chosen = std::move(*parsed);
        }
    }
    // The token is a sign-in: it may go only where the dashboard itself is served. A page elsewhere, even on
    // another port of the same host, could keep it.
    // (The configured origin is http or https, never the opaque "null" that data: or mailto: URLs share.)
    if (chosen && chosen->origin() == fallback->origin()) {
        return std::move(*chosen);
    }
    return std::move(*fallback);
}

std::string url_with_auth_token(Url url, std::string_view token) {
    auto editor = edit_url_query(url);
    append_query_pair(editor, kAuthTokenKey, token);
    finish_url_query(editor);
    return url.href();
}

Expected<void, std::string> open_dashboard(shell::Shell& shell, std::optional<Url> target,
                                           long mint_timeout_seconds) {
    AccountState& state = account_state(shell);
    const ServiceEndpoints& endpoints = service_endpoints(shell);
    DashboardWindow& window = dashboard_window(shell);

    // Each pass works on the session it read. When another save (a sign-out, a sign-in, another task's
    // refresh) replaced that session before this pass was done, the pass keeps nothing of its own and the
    // session now current decides: none gives the signed-out answer, any other starts a new pass.
    for (;;) {
        const auto session = current_session(state);
        if (!session) {
            return make_unexpected(std::string("Not signed in."));
        }

        auto refreshed = refresh_session(new_api_client(state.client, endpoints), *session);
        if (!refreshed) {
            // A session that cannot be refreshed is of no further use: forget it and ask the user to sign in.
            if (!save_session_if_current(state, *session, std::nullopt)) {
                continue;
            }
            // Not over a sign-in that landed since.
            shell.call([&] {
                if (!current_session(state)) {
                    window.open_sign_in_window(shell);
                }
            });
            return make_unexpected(format_auth_error(refreshed.error()));
        }
        // Only a changed session is written.
        if (*refreshed != *session && !save_session_if_current(state, *session, *refreshed)) {
            continue;
        }

        auto token = mint_custom_token(state.client, endpoints, *refreshed, mint_timeout_seconds);
        if (!token) {
            return make_unexpected(format_auth_error(token.error()));
        }

        std::optional<std::string> last_page;
        if (!target) {
            last_page = state.last_page.get();
        }
        const std::string url =
            url_with_auth_token(choose_dashboard_url(target, last_page, endpoints.dashboard_origin), *token);
        // Signing out happens on the main thread, so looking there, in the same hop that shows the page,
        // leaves no gap for a sign-out between the look and the signed-in dashboard.
        auto shown = shell.call([&]() -> std::optional<Expected<void, std::string>> {
            if (current_session(state) != *refreshed) {
                return std::nullopt;
            }
            return window.show_dashboard_at(shell, url);
        });
        if (shown) {
            return std::move(*shown);
        }
    }
}

}  // namespace zelo::account
