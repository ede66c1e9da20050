// Assembling the application context: configuration, product information, default icon, pages, page API,
// command grants.
// Runs once on the start-up thread; the result is read-only afterwards.
#pragma once

// Private to the app layer: account/, notify/ and update/ get what they need as parameters or interfaces.
#ifndef ZELO_APP_LAYER
#error "app/context.hpp is private to the app layer"
#endif

#include <string>

#include "app/window_icon.hpp"
#include "base/expected.hpp"
#include "shell/app_context.hpp"

namespace zelo::app {

shell::ProductConfig make_product_config();
shell::ProductInfo make_product_info();

// Builds the context around the page set. Only the icon can be missing; a programming error stops the build
// with an exception, which context_thread_main turns into a failed result.
shell::AppContext build_app_context(shell::EmbeddedPages pages, const IconSource& icon);

// The start-up thread's body: the context, or the failure that stopped its construction.
using ContextResult = Expected<shell::AppContext, std::string>;
ContextResult context_thread_main(shell::EmbeddedPages pages, const IconSource& icon);

}  // namespace zelo::app
