// The program's local asset origin on the web engine: a custom URL scheme served from the embedded page set.
#include <cstring>

#include "base/url.hpp"
#include "shell/asset_origin.hpp"
#include "shell/asset_serving.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace zelo::gtk {
namespace {

// Ends any request the scheme cannot serve with G_IO_ERROR_NOT_FOUND, so no request is left
// unfinished.
void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The scheme handler, called with the GtkShell as user data; only URLs on the app asset host are
// served, from the context's page set through serve_app_asset.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& pages = static_cast<GtkShell*>(data)->context().page_set;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto url = parse_url(uri != nullptr ? uri : "");
    if (!url || url->host() != shell::app_asset_host()) {
        finish_not_found(request);
        return;
    }
    auto asset = shell::serve_app_asset(pages, url->path());
    if (!asset) {
        finish_not_found(request);
        return;
    }
    auto size = asset->body.size();
    // The body is copied into a g_malloc block that the memory stream frees with g_free; at least
    // one byte is allocated, so an empty body still has a buffer.
    auto* body = static_cast<guint8*>(g_malloc(size > 0 ? size : 1));
    if (size > 0) {
        std::memcpy(body, asset->body.data(), size);
    }
    auto* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
    // The size is passed as the stream's length; for an empty body it is 0, while the stream still
    // owns the one-byte block.
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Both objects were created here, so their references are released once the response is handed
    // to the request.
    g_object_unref(response);
    g_object_unref(stream);
}

// Looks only at response decisions; a non-asset URL returns FALSE so later handlers decide it.
gboolean on_frame_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // The main frame's own document may be an app asset page; any other response whose URL is an
    // app asset is ignored.
    if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        return FALSE;
    }
    auto* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr || !shell::is_app_asset_url(uri)) {
        return FALSE;  // the other policy handlers judge it
    }
    // Returning TRUE after ignoring stops the signal, so no later handler can let the load go
    // ahead.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

void refuse_app_pages_in_frames(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_frame_policy), nullptr);
}

// Passes this shell with no destroy notify, so the shell has to outlive every request the web
// context sends to serve.
void GtkShell::register_asset_scheme() {
    std::string scheme(shell::app_asset_scheme());
    webkit_web_context_register_uri_scheme(m_web_context.get(), scheme.c_str(), serve, this, nullptr);
    // Secure so that pages on it count as a secure context; CORS-enabled so fetch works. Not "local": that
    // would break fetch from these pages.
    auto* security = webkit_web_context_get_security_manager(m_web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace zelo::gtk
