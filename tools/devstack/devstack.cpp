#include "devstack/devstack.hpp"

#include <stdexcept>
#include <utility>

#include "devstack/control.hpp"
#include "devstack/core.hpp"
#include "devstack/dashboard.hpp"
#include "devstack/database.hpp"
#include "devstack/functions.hpp"
#include "devstack/google.hpp"
#include "devstack/identity_toolkit.hpp"
#include "devstack/listener.hpp"
#include "devstack/secure_token.hpp"
#include "devstack/update_server.hpp"

namespace zelo::devstack {

// Members are destroyed in reverse order: the servers stop (and stop using the core) before the core goes.
struct Devstack::State {
    explicit State(Options options)
        : ports(options.ports),
          google_clients(std::move(options.google_clients)),
          first_release(std::move(options.update_release)),
          core(std::move(options.web_api_key), std::move(options.state_file), std::move(options.report)) {}

    const Ports ports;
    const GoogleClients google_clients;
    UpdateRelease first_release;
    Core core;
    UpdateReleases update_releases;
    Listener dashboard{"dashboard"};
    Listener identity{"identity toolkit and secure token"};
    Listener functions{"functions"};
    Listener database{"database"};
    Listener google{"google"};
    Listener update{"update"};

    Expected<void, StartError> open() {
        // Control routes first: the dashboard's page answers every path that is left.
        add_control_routes(dashboard, core, update_releases);
        add_dashboard_routes(dashboard, core);
        add_identity_toolkit_routes(identity, core);
        add_secure_token_routes(identity, core);
        add_functions_routes(functions, core);
        add_database_routes(database, core);
        add_google_authorization_routes(google, core, google_clients);
        add_google_token_route(google, core, google_clients);
        add_update_routes(update, core, update_releases);
        // Before any port is taken: a package that cannot be read is the caller's mistake, not a busy port.
        if (auto offered = update_releases.set(std::move(first_release)); !offered)
            return make_unexpected(StartError{"update", ports.update, offered.error()});

        // Nothing answers until every port is ours, so a failed start leaves no half-running devstack.
        for (auto [listener, port] :
             {std::pair{&dashboard, ports.dashboard}, std::pair{&identity, ports.identity},
              std::pair{&functions, ports.functions}, std::pair{&database, ports.database},
              std::pair{&google, ports.google}, std::pair{&update, ports.update}}) {
            if (auto bound = listener->bind(port); !bound)
                return bound;
        }
        // Only once the ports are ours: a second devstack that cannot start leaves the first one's file be.
        core.load_state();
        // The demo account as it always starts, even when a test changed it (or locked it) before a restart.
        core.update([](Data& data) { data.add_account(demo_account()); });
        dashboard.start();
        identity.start();
        functions.start();
        database.start();
        google.start();
        update.start();
        return {};
    }

    ~State() {
        // Answers waiting out a delay give up first; then each server can finish its threads.
        core.stop();
        update.stop();
        google.stop();
        database.stop();
        functions.stop();
        identity.stop();
        dashboard.stop();
    }
};

Account demo_account() {
    return Account{"demo-user-0001", "demo@zelo.test", "zelo-demo", false};
}

std::string StartError::message() const {
    return "cannot listen on 127.0.0.1:" + std::to_string(port) + " for the " + service +
           " service: " + reason;
}

Devstack::Devstack(Ports ports, std::string web_api_key)
    : Devstack(Options{ports, std::move(web_api_key), {}, {}, {}, {}}) {}

Devstack::Devstack(Options options) : m_state(std::make_unique<State>(std::move(options))) {
    if (auto opened = m_state->open(); !opened)
        throw std::runtime_error(opened.error().message());
}

Devstack::Devstack(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Expected<std::unique_ptr<Devstack>, StartError> Devstack::start(Ports ports, std::string web_api_key) {
    return start(Options{ports, std::move(web_api_key), {}, {}, {}, {}});
}

Expected<std::unique_ptr<Devstack>, StartError> Devstack::start(Options options) {
    auto state = std::make_unique<State>(std::move(options));
    if (auto opened = state->open(); !opened)
        return make_unexpected(opened.error());
    return std::unique_ptr<Devstack>(new Devstack(std::move(state)));
}

Devstack::~Devstack() = default;

std::string Devstack::dashboard_origin() const {
    return m_state->dashboard.origin();
}

std::string Devstack::identity_origin() const {
    return m_state->identity.origin();
}

std::string Devstack::functions_origin() const {
    return m_state->functions.origin();
}

std::string Devstack::database_origin() const {
    return m_state->database.origin();
}

std::string Devstack::google_origin() const {
    return m_state->google.origin();
}

const std::string& Devstack::web_api_key() const {
    return m_state->core.web_api_key();
}

std::string Devstack::add_account(Account account) {
    return m_state->core.update([&](Data& data) { return data.add_account(std::move(account)); });
}

std::string Devstack::add_notification(const std::string& uid, NotificationSeed notification) {
    if (const std::optional<std::string> fault = notification_fault(uid, notification))
        throw std::invalid_argument(*fault);
    return m_state->core.update(
        [&](Data& data) { return data.add_notification(uid, std::move(notification)); });
}

void Devstack::set_token_lifetime(std::chrono::seconds lifetime) {
    m_state->core.data().with([&](Data& data) { data.token_lifetime = lifetime; });
}

void Devstack::fail_next(const std::string& route, Reply reply) {
    m_state->core.data().with([&](Data& data) { data.scripted[route].push_back(std::move(reply)); });
}

void Devstack::set_delay(const std::string& route, std::chrono::milliseconds delay) {
    m_state->core.data().with([&](Data& data) { data.delays[route] = delay; });
}

void Devstack::set_email_enumeration(EmailEnumeration enumeration) {
    m_state->core.data().with([&](Data& data) { data.email_enumeration = enumeration; });
}

void Devstack::advance_clock(std::chrono::seconds by) {
    m_state->core.data().with([&](Data& data) { data.clock_offset += by; });
}

std::vector<SeenRequest> Devstack::requests(const std::string& route) const {
    return m_state->core.data().with([&](const Data& data) {
        std::vector<SeenRequest> matching;
        for (const SeenRequest& seen : data.requests) {
            if (seen.route == route)
                matching.push_back(seen);
        }
        return matching;
    });
}

std::vector<Exchange> Devstack::exchanges() const {
    return m_state->core.data().with([](const Data& data) { return data.exchanges; });
}

std::string Devstack::update_origin() const {
    return m_state->update.origin();
}

Expected<void, std::string> Devstack::set_update_release(UpdateRelease release) {
    return m_state->update_releases.set(std::move(release));
}

}  // namespace zelo::devstack
