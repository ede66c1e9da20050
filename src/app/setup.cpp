/*
 * Gathers the stored session, the settings file and the deployment's values into one AppState and
 * registers it, with the account configuration, before it wires up deep links, the tray and the
 * background tasks. Launch links go to a background task when a session came back, and to the main
 * thread after the sign-in window otherwise.
 */
#include "app/setup.hpp"

#include <cstdlib>

#include "account/endpoints.hpp"
#include "account/google_sign_in.hpp"
#include "account/session_store.hpp"
#include "app/app_state.hpp"
#include "app/deployment.hpp"
#include "app/link_handling.hpp"
#include "app/main_window.hpp"
#include "app/product.hpp"
#include "app/settings_file.hpp"
#include "app/tasks.hpp"
#include "app/tray.hpp"
#include "base/diag.hpp"
#include "base/fatal.hpp"

namespace zelo::app {
namespace {

// A failure goes to stop_process instead of the caller, so setup never continues without a client.
std::shared_ptr<HttpClient> build_client() {
    HttpClientOptions options;
    options.user_agent = "ZeloWindows/" + std::string(kVersion);
    auto client = HttpClient::create(std::move(options));
    if (!client) {
        stop_process("http client: " + client.error().message());
    }
    return *client;
}

// Where the account operations reach the service in this build's deployment.
account::ServiceEndpoints deployment_endpoints() {
    // Positional aggregate initialisation: each value fills the member at the same position, so
    // reordering either side swaps origins without any error.
    return account::ServiceEndpoints{
        std::string(deployment::kIdentityToolkitOrigin),
        std::string(deployment::kSecureTokenOrigin),
        std::string(deployment::kFunctionsOrigin),
        std::string(deployment::kDashboardOrigin),
        std::string(deployment::kWebApiKey),
    };
}

// Google's hosts and the program's two OAuth clients in this build's deployment.
account::GoogleConfig deployment_google_config() {
    return account::GoogleConfig{
        std::string(deployment::kGoogleAccountsOrigin),   std::string(deployment::kGoogleTokenOrigin),
        std::string(deployment::kOAuthDesktopClientId),   std::string(deployment::kOAuthDesktopClientSecret),
        std::string(deployment::kOAuthInstalledClientId), redirect_scheme(),
    };
}

// Stops at the first scheme that fails and logs it once; schemes after it are not tried.
void register_url_schemes(shell::Shell& shell) {
    for (const auto& scheme : shell.context().config.url_schemes) {
        if (auto registered = shell.register_url_scheme(scheme); !registered) {
            diag_line("deep links not registered: " + registered.error().text());
            return;
        }
    }
}

bool updates_allowed(shell::Shell& shell) {
    // Set to anything, the empty text included, the variable turns updates off. A packaged install is
    // updated by its store.
    bool turned_off = std::getenv(std::string(kNoUpdateVariable).c_str()) != nullptr;
    return !turned_off && !account::is_packaged_install(shell);
}

}  // namespace

Expected<void, std::string> setup_app(shell::Shell& shell) {
    auto path = settings_path(shell);

    account::CredentialSlot slot{std::string(account::kCredentialService),
                                 std::string(account::kCredentialUser)};
    // restored itself is tested again at the end to choose between the startup task and the
    // sign-in window.
    auto restored = account::restore_session(shell.credential_store(), slot);

    auto client = build_client();
    auto session = account::clone_session(restored);
    // A missing, unreadable or refused file gives no last page rather than failing setup.
    auto last_page = read_last_page(path);

    auto state = std::make_shared<AppState>();
    state->settings_path = path;
    state->client = std::move(client);
    state->credential = slot;
    state->credential_store = &shell.credential_store();
    state->session.set(std::move(session));
    state->last_page.set(std::move(last_page));
    // Registered before any window opens, so on_navigation, which records nothing without it,
    // records from the first page on.
    register_app_state(shell, std::move(state));
    account::register_service_endpoints(shell, deployment_endpoints());
    account::register_google_config(shell, deployment_google_config());
    account::register_dashboard_window(shell, main_dashboard_window());

    // Only the presence of a deep-link entry is checked; its value is not read.
    if (shell.context().config.service_settings.count("deep-link") != 0) {
        register_url_schemes(shell);
    }

    (void)shell.listen(std::string(kDeepLinkEvent),
                       [&shell](const nlohmann::json& payload) { on_deep_link_event(shell, payload); });

    // The only failure returned to the caller; by then the state, the listener and the schemes
    // have already been registered.
    if (auto tray = create_tray(shell); !tray) {
        return make_unexpected(tray.error().text());
    }

    shell.spawn_task("zelo-poller", [&shell] { poll_notifications(shell); });
    if (updates_allowed(shell)) {
        shell.spawn_task("zelo-update", [&shell] { update_loop(shell); });
    }

    std::vector<Url> links;
    if (auto urls = shell.current_launch_urls()) {
        links = launch_links(*urls);
    }

    if (restored) {
        // mutable lets the captured vector be moved on, so the links leave the main thread with
        // the task.
        shell.spawn_task("zelo-startup", [&shell, links = std::move(links)]() mutable {
            route_startup_links(shell, std::move(links));
        });
    } else {
        // Without a session the sign-in window opens first, then any links are handled right here
        // on the main thread.
        open_sign_in_window(shell);
        if (!links.empty()) {
            handle_links(shell, links);
        }
    }
    return {};
}

}  // namespace zelo::app
