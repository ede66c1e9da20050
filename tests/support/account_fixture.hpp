// What the account and page-command tests share: an HTTP client, the program's state and service endpoints
// registered on a fake shell, the stored session and the main window's URL read back, a page call whose
// answers are recorded, and one-line descriptions of account errors. Test thread only. Header-only, for tests
// that link zelo_core, zelo_fake_shell and zelo_test_support.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "account/auth_error.hpp"
#include "account/endpoints.hpp"
#include "account/session.hpp"
#include "app/app_state.hpp"
#include "app/main_window.hpp"
#include "net/http_client.hpp"
#include "shell/asset_origin.hpp"
#include "shell/command.hpp"
#include "support/fake_shell.hpp"
#include "support/test_server.hpp"

namespace zelo::test {

// A client as the program makes one; null, with the test failed, when it cannot be made.
inline std::shared_ptr<HttpClient> make_client() {
    auto client = HttpClient::create({"ZeloWindows/0.3.0"});
    if (!client) {
        ADD_FAILURE() << client.error().message();
        return nullptr;
    }
    return *client;
}

// An origin on loopback that nothing listens on: a call sent there fails as it does offline.
inline std::string unreachable_origin() {
    return "http://127.0.0.1:" + std::to_string(unused_port());
}

// The program's state as setup registers it, with the main window that single sign-on drives: the session
// kept in the program's slot of the fake shell's store, CLIENT for the network. The shell owns both.
inline app::AppState& register_account_state(FakeShell& shell, std::shared_ptr<HttpClient> client) {
    auto state = std::make_shared<app::AppState>();
    state->client = std::move(client);
    state->credential = account::CredentialSlot{std::string(account::kCredentialService),
                                                std::string(account::kCredentialUser)};
    state->credential_store = &shell.store;
    app::register_app_state(shell, std::move(state));
    account::register_dashboard_window(shell, app::main_dashboard_window());
    return app::app_state(shell);
}

// Where the account operations reach the services. False when endpoints were registered already: the
// first ones stay.
inline bool register_endpoints(shell::Shell& shell, account::ServiceEndpoints endpoints) {
    return shell.states().manage(std::make_shared<account::ServiceEndpoints>(std::move(endpoints)));
}

// The text kept in the program's slot of the fake shell's store, if any.
inline std::optional<std::string> stored_session_text(const FakeShell& shell) {
    const auto found = shell.store.secrets.find(
        {std::string(account::kCredentialService), std::string(account::kCredentialUser)});
    return found == shell.store.secrets.end() ? std::nullopt : std::optional(found->second);
}

inline std::string main_window_url(FakeShell& shell) {
    auto* window = shell.window("main");
    return window == nullptr ? "(no main window)" : window->url;
}

// One line per outcome, so that a table row states the whole expected value and a failure shows all of it.
inline std::string describe(const account::AuthError& error) {
    if (const auto* rejected = std::get_if<account::Rejected>(&error)) {
        return "rejected " + std::to_string(rejected->status) + ": " + rejected->message;
    }
    if (std::holds_alternative<account::Unreadable>(error)) {
        return "unreadable";
    }
    return "failed: " + std::get<account::Failed>(error).message;
}

// --- page calls

// One answer a page got.
struct PageReply {
    shell::ReplyKind kind;
    nlohmann::json value;

    friend bool operator==(const PageReply&, const PageReply&) = default;
};

inline PageReply resolved(nlohmann::json value) {
    return {shell::ReplyKind::Resolve, std::move(value)};
}
inline PageReply rejected(nlohmann::json value) {
    return {shell::ReplyKind::Reject, std::move(value)};
}

inline void PrintTo(const PageReply& reply, std::ostream* out) {
    *out << (reply.kind == shell::ReplyKind::Resolve ? "resolved " : "rejected ") << reply.value.dump();
}

// What the page was told: every answer its call's reply gave, in order.
struct PageAnswer {
    std::vector<PageReply> answers;

    std::optional<PageReply> first() const {
        return answers.empty() ? std::nullopt : std::optional(answers.front());
    }
    // Exactly one answer, and that one null.
    bool resolved_with_null() const {
        return answers.size() == 1 && answers[0].kind == shell::ReplyKind::Resolve &&
               answers[0].value.is_null();
    }
    // The text of the one rejection, or a description of what came instead.
    std::string rejection() const {
        if (answers.size() != 1) {
            return "(" + std::to_string(answers.size()) + " answers)";
        }
        if (answers[0].kind != shell::ReplyKind::Reject || !answers[0].value.is_string()) {
            return "(not a rejection with a text: " + answers[0].value.dump() + ")";
        }
        return answers[0].value.get<std::string>();
    }
};

// A call from the sign-in page in the main window; what it is told lands in ANSWER.
inline shell::CommandCall page_call(std::string name, nlohmann::json args,
                                    std::shared_ptr<PageAnswer> answer) {
    shell::CommandCall call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.origin = shell::CallOrigin{"main", std::string(shell::kAppAssetOrigin) + "/index.html", true};
    call.reply = shell::CommandReply(
        call.name, [answer = std::move(answer)](shell::ReplyKind kind, nlohmann::json value) {
            answer->answers.push_back({kind, std::move(value)});
        });
    return call;
}

}  // namespace zelo::test
