// The zelo-devstack program: the service stand-ins on the local deployment's ports, until SIGINT or SIGTERM.
// Prints one ready line, the demo account and the update it offers, then nothing per request (no secret ever
// reaches its output); problems with its state file go to stderr, one line each.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/url.hpp"
#include "devstack/devstack.hpp"
#include "devstack/state_file.hpp"

namespace {

using zelo::devstack::Devstack;
using zelo::devstack::Options;
using zelo::devstack::Ports;

constexpr std::string_view kUsage =
    "Usage: zelo-devstack [--dashboard-port N] [--identity-port N] [--functions-port N]\n"
    "                     [--database-port N] [--google-port N] [--update-port N]\n"
    "                     [--state FILE | --no-state] [--update-version V] [--update-package FILE]\n"
    "Serves local stand-ins for the identity service, the token-minting function, the document database's\n"
    "notifications, the dashboard, Google's sign-in (an account chooser and the token endpoint, for the\n"
    "deployment's OAuth clients) and the update server on 127.0.0.1 until interrupted. Ports default to\n"
    "those of the local deployment; 0 takes any free port.\n"
    "Accounts, issued tokens and notifications are kept in FILE across restarts, by default\n"
    "${XDG_STATE_HOME:-$HOME/.local/state}/zelo-devstack/state.json; --no-state (or --state \"\") keeps\n"
    "them in memory only.\n"
    "The update server offers version 0.3.0 with no package unless --update-version names another; with\n"
    "--update-package it offers FILE as that version (by default " ZELO_NEXT_VERSION
    ") for linux-x86_64,\n"
    "signed with the deployment's update key.\n";

// The port of a deployment origin such as "http://127.0.0.1:47820"; 0 when it names none.
std::uint16_t port_of(std::string_view origin) {
    const auto url = zelo::parse_url(origin);
    return url ? url->port_or_known_default().value_or(0) : 0;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

enum class Parsed { Run, Help, Invalid };

// What the command line asks for. The update release is offered once the stand-ins listen, so that a package
// that cannot be read is reported as such and not as a port that cannot be bound.
struct Command {
    Options options;
    std::optional<zelo::devstack::UpdateRelease> update_release;
};

Parsed parse_arguments(int argc, char** argv, Command& command) {
    Options& options = command.options;
    std::optional<std::string> update_version;
    std::optional<std::string> update_package;
    // Every option but --help and --no-state is followed by its value.
    for (int i = 1; i < argc; i += 2) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h")
            return Parsed::Help;
        if (argument == "--no-state") {
            options.state_file.clear();
            --i;
            continue;
        }
        if (argument == "--state") {
            if (i + 1 >= argc) {
                std::cerr << "zelo-devstack: --state needs a file name (\"\" for none)\n";
                return Parsed::Invalid;
            }
            options.state_file = argv[i + 1];
            continue;
        }
        if (argument == "--update-version" || argument == "--update-package") {
            if (i + 1 >= argc || *argv[i + 1] == '\0') {
                std::cerr << "zelo-devstack: " << argument << " needs a value\n";
                return Parsed::Invalid;
            }
            (argument == "--update-version" ? update_version : update_package) = argv[i + 1];
            continue;
        }
        std::uint16_t* target = argument == "--dashboard-port"   ? &options.ports.dashboard
                                : argument == "--identity-port"  ? &options.ports.identity
                                : argument == "--functions-port" ? &options.ports.functions
                                : argument == "--database-port"  ? &options.ports.database
                                : argument == "--google-port"    ? &options.ports.google
                                : argument == "--update-port"    ? &options.ports.update
                                                                 : nullptr;
        if (target == nullptr) {
            std::cerr << "zelo-devstack: unknown option " << argument << "\n";
            return Parsed::Invalid;
        }
        const std::optional<std::uint16_t> port = i + 1 < argc ? parse_port(argv[i + 1]) : std::nullopt;
        if (!port) {
            std::cerr << "zelo-devstack: " << argument << " needs a port number from 0 to 65535\n";
            return Parsed::Invalid;
        }
        *target = *port;
    }
    if (update_package && !update_version) {
        update_version = ZELO_NEXT_VERSION;  // the version zelo-next, the update run.sh offers, is built as
    }
    if (update_version) {
        command.update_release.emplace();
        command.update_release->version = *update_version;
        command.update_release->package_file = update_package.value_or("");
    }
    return Parsed::Run;
}

// "update server offers VERSION (no package)", or with "(FILE for PLATFORM)".
std::string offer_line(const std::optional<zelo::devstack::UpdateRelease>& release) {
    const zelo::devstack::UpdateRelease offered = release.value_or(zelo::devstack::UpdateRelease{});
    const std::string package = offered.package_file.empty()
                                    ? "no package"
                                    : offered.package_file.string() + " for " + offered.platform;
    return "update server offers " + offered.version + " (" + package + ")";
}

}  // namespace

int main(int argc, char** argv) {
    Command command;
    Options& options = command.options;
    options.ports = Ports{port_of(ZELO_DASHBOARD_ORIGIN),       port_of(ZELO_IDENTITY_TOOLKIT_ORIGIN),
                          port_of(ZELO_FUNCTIONS_ORIGIN),       port_of(ZELO_DATABASE_ORIGIN),
                          port_of(ZELO_GOOGLE_ACCOUNTS_ORIGIN), port_of(ZELO_UPDATE_ORIGIN)};
    options.web_api_key = ZELO_WEB_API_KEY;
    options.google_clients = zelo::devstack::GoogleClients{
        ZELO_OAUTH_DESKTOP_CLIENT_ID, ZELO_OAUTH_DESKTOP_CLIENT_SECRET, ZELO_OAUTH_INSTALLED_CLIENT_ID};
    options.state_file = zelo::devstack::default_state_file();
    switch (parse_arguments(argc, argv, command)) {
        case Parsed::Help:
            std::cout << kUsage;
            return 0;
        case Parsed::Invalid:
            std::cerr << kUsage;
            return 2;
        case Parsed::Run:
            break;
    }

    // Blocked before any server thread exists, so every thread inherits the mask and only sigwait below
    // receives these signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // One write per line, so that lines from answering threads never interleave.
    options.report = [](const std::string& line) {
        std::cerr << ("zelo-devstack: " + line + "\n") << std::flush;
    };
    auto devstack = Devstack::start(std::move(options));
    if (!devstack) {
        std::cerr << "zelo-devstack: " << devstack.error().message()
                  << " (is another zelo-devstack running? --help shows how to choose other ports)\n";
        return 1;
    }
    if (command.update_release) {
        if (auto offered = (*devstack)->set_update_release(*command.update_release); !offered) {
            std::cerr << "zelo-devstack: cannot offer the update: " << offered.error() << "\n";
            return 1;
        }
    }
    const zelo::devstack::Account demo = zelo::devstack::demo_account();
    std::cout << "devstack ready: dashboard " << (*devstack)->dashboard_origin() << " identity "
              << (*devstack)->identity_origin() << " functions " << (*devstack)->functions_origin()
              << " database " << (*devstack)->database_origin() << " google " << (*devstack)->google_origin()
              << " update " << (*devstack)->update_origin() << "\n"
              << "demo account: " << demo.email << " password " << demo.password << "\n"
              << offer_line(command.update_release) << std::endl;

    int received = 0;
    while (sigwait(&stop_signals, &received) != 0) {
    }
    devstack->reset();
    return 0;
}
