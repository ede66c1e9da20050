// The zelo-devstack program: the service stand-ins on the local deployment's ports, until SIGINT or SIGTERM.
// Prints one ready line and the demo account, then nothing per request (no secret ever reaches its output).

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "devstack/devstack.hpp"

namespace {

using zelo::devstack::Devstack;
using zelo::devstack::Ports;

constexpr std::string_view kUsage =
    "Usage: zelo-devstack [--dashboard-port N] [--identity-port N] [--functions-port N]\n"
    "Serves local stand-ins for the identity service, the token-minting function and the dashboard on\n"
    "127.0.0.1 until interrupted. Ports default to those of the local deployment; 0 takes any free port.\n";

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

Parsed parse_arguments(int argc, char** argv, Ports& ports) {
    // Every option but --help is followed by its value.
    for (int i = 1; i < argc; i += 2) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h")
            return Parsed::Help;
        std::uint16_t* target = argument == "--dashboard-port"   ? &ports.dashboard
                                : argument == "--identity-port"  ? &ports.identity
                                : argument == "--functions-port" ? &ports.functions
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
    return Parsed::Run;
}

}  // namespace

int main(int argc, char** argv) {
    Ports ports{port_of(ZELO_DASHBOARD_ORIGIN), port_of(ZELO_IDENTITY_TOOLKIT_ORIGIN),
                port_of(ZELO_FUNCTIONS_ORIGIN)};
    switch (parse_arguments(argc, argv, ports)) {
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

    auto devstack = Devstack::start(ports, ZELO_WEB_API_KEY);
    if (!devstack) {
        std::cerr << "zelo-devstack: " << devstack.error().message()
                  << " (is another zelo-devstack running? --help shows how to choose other ports)\n";
        return 1;
    }
    const zelo::devstack::Account demo = zelo::devstack::demo_account();
    std::cout << "devstack ready: dashboard " << (*devstack)->dashboard_origin() << " identity "
              << (*devstack)->identity_origin() << " functions " << (*devstack)->functions_origin() << "\n"
              << "demo account: " << demo.email << " password " << demo.password << std::endl;

    int received = 0;
    while (sigwait(&stop_signals, &received) != 0) {
    }
    devstack->reset();
    return 0;
}
