// Link handling: acts on the links handed to the program once route_links has sorted them. Later links and
// launch links without a session go through handle_links on the calling thread (page windows open there,
// sign-ons run as detached tasks); launch links with a restored session go through the start-up task.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/link_handling.hpp is private to the app layer"
#endif

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "shell/shell.hpp"

namespace zelo::app {

// The links of a "deep-link://new-url" payload: an array of strings, each an absolute URL. Nothing when
// any part of it is not: then none of its links counts.
std::optional<std::vector<Url>> links_from_payload(const nlohmann::json& payload);

// The launch links as the program can act on them: all of them, or none when one does not parse.
std::vector<Url> launch_links(const std::vector<std::string>& texts);

// The listener of "deep-link://new-url": a payload links_from_payload refuses is dropped silently.
void on_deep_link_event(shell::Shell& shell, const nlohmann::json& payload);

// Starts the Google completion, the settings sign-on and one sign-on per dashboard link as tasks, opens page
// windows before it returns, and reports every link it does not take.
void handle_links(shell::Shell& shell, const std::vector<Url>& links);

// Task bodies: one sign-on each; a failure is written to standard error.
void open_dashboard_link(shell::Shell& shell, Url url);
void open_settings_link(shell::Shell& shell, std::optional<Url> url);

// Task body, with a restored session: one sign-on to the first dashboard link that is no page link (else the
// last or default page), then the page windows. Everything else is dropped. When the sign-on fails, the
// sign-in page shows the reason.
void route_startup_links(shell::Shell& shell, std::vector<Url> links);

}  // namespace zelo::app
