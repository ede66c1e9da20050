#include "app/commands.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "account/google_sign_in.hpp"
#include "account/password_sign_in.hpp"
#include "account/session_store.hpp"
#include "app/app_state.hpp"
#include "app/main_window.hpp"
#include "app/navigation.hpp"
#include "base/url.hpp"

namespace zelo::app {
namespace {

void sign_out(shell::Shell& shell, shell::CommandCall& call) {
    account::save_session(app_state(shell), std::nullopt);
    // Opening the window reports its own failure; signing out has happened either way. Called from the main
    // window's page, this replaces that page, so the reply below may never arrive.
    open_sign_in_window(shell);
    call.reply.resolve(nullptr);
}

void session_email(shell::Shell& shell, shell::CommandCall& call) {
    auto session = account::current_session(app_state(shell));
    call.reply.resolve(session ? nlohmann::json(std::move(session->email)) : nlohmann::json(nullptr));
}

void open_in_browser(shell::Shell& shell, shell::CommandCall& call) {
    auto text = shell::required_string_arg(call, "url");
    if (!text) {
        call.reply.reject(text.error());
        return;
    }
    auto url = parse_url(*text);
    if (!url) {
        call.reply.reject(std::string(url_error_text(url.error())));
        return;
    }
    // A page may not start just any handler the desktop has: only what the navigation policy would hand over.
    if (!may_open_outside(*url, shell.context().config.url_schemes)) {
        call.reply.reject(std::string(kOnlyWebLinksText));
        return;
    }
    // A browser that cannot be started is written to standard error there; the page learns nothing of it.
    open_external(shell, *url);
    call.reply.resolve(nullptr);
}

void google_available(shell::Shell&, shell::CommandCall& call) {
    // Every install offers Google; how it comes back (loopback or link) is the sign-in's own business.
    call.reply.resolve(true);
}

void start_google_sign_in(shell::Shell& shell, shell::CommandCall& call) {
    // No network work: the pair is stored and the browser asked right here; the answer comes back later.
    account::start_google_sign_in(shell, call);
}

void sign_in_with_password(shell::Shell& shell, shell::CommandCall& call) {
    // The body talks to the identity service, so it leaves the main thread with the whole call and answers
    // when it ends. Shared because a task body must be copyable.
    auto held = std::make_shared<shell::CommandCall>(std::move(call));
    shell.spawn_task(std::string(kSignInTaskName),
                     [&shell, held] { account::sign_in_with_password(shell, std::move(*held)); });
}

using CommandBody = void (*)(shell::Shell&, shell::CommandCall&);

struct CommandRow {
    std::string_view name;
    CommandBody body;
};

constexpr std::array<CommandRow, 6> kCommands = {{
    {kSignOutCommand, sign_out},
    {kSessionEmailCommand, session_email},
    {kOpenInBrowserCommand, open_in_browser},
    {kGoogleAvailableCommand, google_available},
    {kStartGoogleSignInCommand, start_google_sign_in},
    {kSignInWithPasswordCommand, sign_in_with_password},
}};

}  // namespace

bool dispatch_command(shell::Shell& shell, shell::CommandCall& call) {
    for (const auto& command : kCommands) {
        if (call.name == command.name) {
            command.body(shell, call);
            return true;
        }
    }
    return false;
}

}  // namespace zelo::app
