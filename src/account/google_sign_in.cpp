#include "account/google_sign_in.hpp"

#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "account/account_state.hpp"
#include "account/loopback_receiver.hpp"
#include "account/pkce.hpp"
#include "base/diag.hpp"
#include "base/fatal.hpp"
#include "base/form_urlencoded.hpp"
#include "base/text.hpp"
#include "net/loopback_socket.hpp"
#include "shell/managed_state.hpp"

namespace zelo::account {
namespace {

constexpr std::string_view kLoopbackRedirectBase = "http://127.0.0.1:";
// Told to the page when the system will not give the receiver a thread: without it no answer could arrive.
constexpr std::string_view kNoReceiverThreadText = "Zelo could not wait for Google's answer. Try again.";

// One slot: a new start replaces whatever an earlier one left, and only the latest verifier can complete.
void store_pending(shell::Shell& shell, PkcePair pair) {
    account_state(shell).pending_google_sign_in.set(std::move(pair));
}

void open_in_browser(shell::Shell& shell, shell::CommandCall& call, const Url& url) {
    if (auto opened = shell.open_url_in_browser(url.href()); !opened) {
        call.reply.reject(opened.error().text());
        return;
    }
    call.reply.resolve(nullptr);
}

// Packaged installs: the browser comes back to a listener of ours on 127.0.0.1. The listener is bound and
// handed to its own thread before the browser opens, so that the answer cannot arrive before it is awaited.
void start_loopback_sign_in(shell::Shell& shell, shell::CommandCall& call) {
    auto listener = LoopbackListener::bind_loopback(0);
    if (!listener) {
        call.reply.reject(listener.error().text);
        return;
    }
    auto port = listener->port();
    if (!port) {
        listener->close();
        call.reply.reject(port.error().text);
        return;
    }
    const GoogleConfig& config = google_config(shell);
    OAuthClient client = loopback_oauth_client(config, *port);
    PkcePair pair = new_pkce_pair();
    // The state only has to be unguessable; a second verifier is drawn from the same set.
    std::string state = new_pkce_pair().verifier;
    const Url url = google_auth_url(config.accounts_origin, client.client_id, pair.challenge,
                                    client.redirect_uri, std::string_view(state));
    store_pending(shell, std::move(pair));

    if (auto nonblocking = listener->set_nonblocking(); !nonblocking) {
        listener->close();
        call.reply.reject(nonblocking.error().text);
        return;
    }
    try {
        std::thread receiver([&shell, listener = std::move(*listener), state = std::move(state),
                              client = std::move(client)]() mutable {
            // Like a task, a failure here ends this thread only, never the program.
            try {
                receive_google_redirect(shell, std::move(listener), std::move(state), std::move(client));
            } catch (const std::exception& failure) {
                diag_line(std::string("Google sign-in receiver stopped: ") + failure.what());
            }
        });
        receiver.detach();
    } catch (const std::exception&) {
        // The thread's copy of the listener died with the failed start, which closed it.
        call.reply.reject(std::string(kNoReceiverThreadText));
        return;
    }
    // A browser that does not start leaves the receiver waiting: its time-out reaches the page later.
    open_in_browser(shell, call, url);
}

// Other installs: the browser hands the answer back as a link on the redirect scheme.
void start_redirect_sign_in(shell::Shell& shell, shell::CommandCall& call) {
    const GoogleConfig& config = google_config(shell);
    const OAuthClient client = redirect_oauth_client(config);
    PkcePair pair = new_pkce_pair();
    // No state here: the PKCE verifier is what ties the answer to this start.
    const Url url = google_auth_url(config.accounts_origin, client.client_id, pair.challenge,
                                    client.redirect_uri, std::nullopt);
    store_pending(shell, std::move(pair));
    open_in_browser(shell, call, url);
}

}  // namespace

void register_google_config(shell::Shell& shell, GoogleConfig config) {
    (void)shell.states().manage(std::make_shared<GoogleConfig>(std::move(config)));
}

const GoogleConfig& google_config(shell::Shell& shell) {
    return shell::managed_state<GoogleConfig>(shell, "zelo::account::GoogleConfig");
}

OAuthClient loopback_oauth_client(const GoogleConfig& config, std::uint16_t port) {
    return OAuthClient{config.desktop_client_id, std::string(kLoopbackRedirectBase) + std::to_string(port),
                       config.desktop_client_secret};
}

OAuthClient redirect_oauth_client(const GoogleConfig& config) {
    return OAuthClient{config.installed_client_id, config.redirect_scheme + std::string(kRedirectSchemePath),
                       std::nullopt};
}

Url google_auth_url(std::string_view accounts_origin, std::string_view client_id, std::string_view challenge,
                    std::string_view redirect_uri, std::optional<std::string_view> state) {
    auto url = parse_url(std::string(accounts_origin) + std::string(kAuthorizationPath));
    // The origin comes from the build's deployment, whose shape the build checks.
    require(url.has_value(), "Google's accounts origin is not an absolute URL");
    std::vector<FormPair> pairs = {
        {"client_id", std::string(client_id)},
        {"redirect_uri", std::string(redirect_uri)},
        {"response_type", "code"},
        {"scope", std::string(kGoogleScope)},
        {"code_challenge", std::string(challenge)},
        {"code_challenge_method", "S256"},
        {"prompt", "select_account"},
    };
    if (state) {
        pairs.emplace_back("state", std::string(*state));
    }
    const std::string query = serialize_form_urlencoded(pairs);
    set_url_query(*url, query);
    return std::move(*url);
}

bool has_windows_apps_component(std::string_view path) {
    std::string text(path);
    for (auto& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    for (auto component : split_on(text, '/')) {
        if (ascii_iequals(component, "WindowsApps")) {
            return true;
        }
    }
    return false;
}

bool is_packaged_install(shell::Shell& shell) {
    auto executable = shell.executable_path();
    return has_windows_apps_component(executable ? executable->string() : std::string());
}

void start_google_sign_in(shell::Shell& shell, shell::CommandCall& call) {
    if (is_packaged_install(shell)) {
        start_loopback_sign_in(shell, call);
    } else {
        start_redirect_sign_in(shell, call);
    }
}

}  // namespace zelo::account
