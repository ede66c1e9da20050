/*
 * Serves the authorization step of an OAuth code flow in two requests. The GET route checks the
 * query in a fixed order and, on any fault, answers with an HTML error page instead of
 * redirecting. On success it stores the grant as a pending request under a fresh id and shows the
 * account chooser listing the email of every stored account. The chooser's POST is taken only when
 * its Host, Origin and Sec-Fetch-Site headers show it came from that page; it then either
 * redirects with access_denied or stores a code bound to the chosen email and redirects with it.
 * Each lookup and update of shared state happens inside one core.data().with call, and the stored
 * codes are later redeemed by the token route.
 */
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "base/form_urlencoded.hpp"
#include "base/text.hpp"
#include "devstack/google.hpp"
#include "devstack/google_oauth.hpp"
#include "devstack/google_pages.hpp"
#include "devstack/identity_toolkit.hpp"
#include "devstack/tokens.hpp"

namespace zelo::devstack {
namespace {

// What Google answers with a sign-in of "openid email profile", in its order.
constexpr std::string_view kGrantedScope =
    "email profile openid https://www.googleapis.com/auth/userinfo.email "
    "https://www.googleapis.com/auth/userinfo.profile";
// Every space-separated name in the scope must be one of these; a single unknown name refuses the
// whole request with invalid_scope.
constexpr std::string_view kKnownScopes[] = {"openid", "email", "profile",
                                             "https://www.googleapis.com/auth/userinfo.email",
                                             "https://www.googleapis.com/auth/userinfo.profile"};

// An error page instead of the chooser. Google never redirects a request it cannot trust to its redirect URI.
struct PageRefusal {
    // HTTP status of the error page: 400 for most faults, 401 for an unknown client, 403 for a
    // chooser post from elsewhere.
    int status = 400;
    // Short error code shown after the status, such as invalid_request or redirect_uri_mismatch.
    std::string error;
    // Sentence shown under the code; google_error_page escapes both this and the code.
    std::string why;
};

PageRefusal invalid_request(std::string why) {
    return PageRefusal{400, "invalid_request", std::move(why)};
}

// Every page, chooser or error, is sent uncached and unframeable; both frame headers are set so
// that browsers honouring either one refuse the frame.
void reply_page(httplib::Response& response, int status, std::string page) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    // The chooser answers for the user; no other site may show it in a frame and have them click.
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    response.set_content(std::move(page), "text/html; charset=utf-8");
}

void reply_refusal(httplib::Response& response, const PageRefusal& refusal) {
    reply_page(response, refusal.status, google_error_page(refusal.status, refusal.error, refusal.why));
}

// A bodyless 302; no-store keeps the Location, which can carry a code, out of caches.
void reply_redirect(httplib::Response& response, const std::string& location) {
    response.status = 302;
    response.set_header("Cache-Control", "no-store");
    response.set_header("Location", location);
}

// "openid email" gives nullopt, "openid drive" gives invalid_scope naming "drive", and a scope
// that is absent or yields only empty pieces counts as missing.
std::optional<PageRefusal> scope_fault(std::string_view scope) {
    bool any = false;
    for (const std::string_view name : split_on(scope, ' ')) {
        if (name.empty())
            continue;
        any = true;
        if (std::find(std::begin(kKnownScopes), std::end(kKnownScopes), name) == std::end(kKnownScopes))
            return PageRefusal{400, "invalid_scope",
                               "Some requested scopes were invalid. {invalid=[" + std::string(name) + "]}"};
    }
    if (!any)
        return invalid_request("Missing required parameter: scope");
    return std::nullopt;
}

// The grant the request asks for, judged in Google's order: the client, then its redirect URI, then the
// rest, so that every later refusal could in principle be trusted to the redirect URI.
std::variant<PageRefusal, GoogleGrant> read_authorization_request(const GoogleClients& clients,
                                                                  std::string_view query) {
    GoogleGrant grant;
    // An absent client_id and an empty one both give the same missing-parameter refusal.
    grant.client_id = query_value(query, "client_id").value_or("");
    if (grant.client_id.empty())
        return invalid_request("Missing required parameter: client_id");
    // An unknown client is refused with 401 before redirect_uri is even read.
    const std::optional<GoogleClientKind> kind = google_client_kind(clients, grant.client_id);
    if (!kind)
        return PageRefusal{401, "invalid_client", "The OAuth client was not found."};
    grant.redirect_uri = query_value(query, "redirect_uri").value_or("");
    if (grant.redirect_uri.empty())
        return invalid_request("Missing required parameter: redirect_uri");
    // The comparison is against the exact registered form, with no normalising; see
    // is_registered_redirect_uri.
    if (!is_registered_redirect_uri(clients, *kind, grant.redirect_uri))
        return PageRefusal{400, "redirect_uri_mismatch",
                           "redirect_uri=" + grant.redirect_uri + " is not registered for this client."};

    // From here on the client and redirect URI are known good; the remaining faults are still
    // shown as pages.
    const std::optional<std::string> response_type = query_value(query, "response_type");
    if (!response_type || response_type->empty())
        return invalid_request("Missing required parameter: response_type");
    if (*response_type != "code")
        return PageRefusal{400, "unsupported_response_type", "Invalid response_type: " + *response_type};
    if (std::optional<PageRefusal> fault = scope_fault(query_value(query, "scope").value_or("")))
        return *fault;

    // PKCE is optional: no challenge and no method means ChallengeMethod stays as the grant's
    // default, while a method without a challenge is refused.
    const std::optional<std::string> challenge = query_value(query, "code_challenge");
    const std::optional<std::string> method = query_value(query, "code_challenge_method");
    if (challenge) {
        // Without a method the challenge is the verifier itself (RFC 7636 §4.3).
        const std::optional<ChallengeMethod> read = read_challenge_method(method.value_or("plain"));
        // The lookup can only fail when a method was sent and is neither "S256" nor "plain", so
        // method holds a value here.
        if (!read)
            return invalid_request("Invalid code_challenge_method: " + *method);
        // The challenge must itself be PKCE text, even for S256, whose challenge is the base64url
        // digest.
        if (!is_pkce_text(*challenge))
            return invalid_request(
                "Invalid code_challenge: it must be 43 to 128 characters of A-Z a-z 0-9 -._~");
        grant.code_challenge = *challenge;
        grant.challenge_method = *read;
    } else if (method) {
        return invalid_request("Missing required parameter: code_challenge");
    }
    // State is optional and kept verbatim, to be echoed on the redirect whether the user chooses
    // or cancels.
    grant.state = query_value(query, "state");
    return grant;
}

void answer_authorize(Core& core, const GoogleClients& clients, const httplib::Request& request,
                      httplib::Response& response) {
    auto read = read_authorization_request(clients, query_of(request));
    if (const PageRefusal* refusal = std::get_if<PageRefusal>(&read)) {
        reply_refusal(response, *refusal);
        return;
    }
    // Inside one data call, this sweeps expired grants, collects every account's email in
    // data.accounts order and stores the grant under a new id expiring kGoogleRequestLifetime from
    // now.
    std::vector<std::string> emails;
    const std::string request_id = core.data().with([&](Data& data) {
        forget_expired_google_grants(data);
        for (const AccountRecord& record : data.accounts)
            emails.push_back(record.account.email);
        std::string id = new_google_request_id();
        // Moving the grant out of the variant is valid because the refusal case returned above;
        // the email slot stays empty until a choice fills it.
        data.google_requests[id] =
            PendingGrant{std::move(std::get<GoogleGrant>(read)), {}, data.now() + kGoogleRequestLifetime};
        return id;
    });
    reply_page(response, 200, account_chooser_page(request_id, emails));
}

// A form post of the chooser's own page. Browsers send Origin with a form's POST, "null" from a page that
// hides where it comes from; a page elsewhere, even one on another loopback port, cannot send ours. The
// Host check turns away pages that reach us by DNS rebinding.
bool from_chooser_page(const Listener& listener, const httplib::Request& request) {
    // The Host must name this server on this listener's port, which turns away DNS-rebound pages.
    if (!names_this_server(request, listener.port()))
        return false;
    const size_t origins = request.get_header_value_count("Origin");
    if (origins > 1 ||
        (origins == 1 && request.get_header_value("Origin") !=
                             "http://" + ascii_lowercase_copy(request.get_header_value("Host")))) {
        return false;
    }
    // An absent Sec-Fetch-Site passes; "cross-site", "same-site" and "none" are refused.
    const std::string fetch_site = request.get_header_value("Sec-Fetch-Site");
    return fetch_site.empty() || fetch_site == "same-origin";
}

struct Choice {
    std::string request_id;
    std::optional<std::string> email;
    bool cancel = false;
};

// A body of another media type yields an empty Choice, whose empty request id then fails the
// lookup in choose. The first "request" and first "email" win, and any "cancel" field sets cancel.
Choice read_choice(const httplib::Request& request) {
    Choice choice;
    if (media_type_of(request) != "application/x-www-form-urlencoded")
        return choice;
    for (FormPair& pair : parse_form_urlencoded(request.body)) {
        if (pair.first == "request" && choice.request_id.empty())
            choice.request_id = std::move(pair.second);
        else if (pair.first == "email" && !choice.email)
            choice.email = std::move(pair.second);
        else if (pair.first == "cancel")
            choice.cancel = true;
    }
    return choice;
}

// Where the browser goes next, or why it stays. The request is used up by a cancel or a choice, never by a
// post that names no usable account, so the user can try again.
std::variant<PageRefusal, std::string> choose(Data& data, const Choice& choice) {
    // choose does not sweep, so an expired request can still be in the map and is refused here by
    // its own expiry.
    const auto pending = data.google_requests.find(choice.request_id);
    if (pending == data.google_requests.end() || data.now() >= pending->second.expires)
        return invalid_request(
            "This sign-in request is unknown, already answered or expired. Start the sign-in again.");
    const GoogleGrant& grant = pending->second.grant;
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    // Cancel wins over any email in the same post. The location is built before the erase because
    // grant and the pair views point into the map entry.
    if (choice.cancel) {
        pairs.emplace_back("error", "access_denied");
        if (grant.state)
            pairs.emplace_back("state", *grant.state);
        std::string location = redirect_with(grant.redirect_uri, pairs);
        data.google_requests.erase(pending);
        return location;
    }
    // The address need not belong to a stored account; any plausible one is taken. A refusal here
    // leaves the request pending for another try.
    if (!choice.email || !is_plausible_email(*choice.email))
        return invalid_request("Choose an account, or enter an email address.");

    // The pairs go out as state, code, scope, authuser, prompt; the scope's spaces become "%20" in
    // the Location.
    const std::string code = new_google_code();
    if (grant.state)
        pairs.emplace_back("state", *grant.state);
    pairs.emplace_back("code", code);
    pairs.emplace_back("scope", kGrantedScope);
    pairs.emplace_back("authuser", "0");
    pairs.emplace_back("prompt", "consent");
    std::string location = redirect_with(grant.redirect_uri, pairs);
    data.google_codes[code] =
        PendingGrant{grant, ascii_lowercase_copy(*choice.email), data.now() + kGoogleCodeLifetime};
    data.google_requests.erase(pending);
    return location;
}

void answer_choose(const Listener& listener, Core& core, const httplib::Request& request,
                   httplib::Response& response) {
    // The origin check comes before the body is read, so a post from another page never touches
    // stored requests.
    if (!from_chooser_page(listener, request)) {
        reply_refusal(response, PageRefusal{403, "access_denied",
                                            "The account chooser takes answers from its own page only."});
        return;
    }
    const Choice choice = read_choice(request);
    const auto outcome = core.data().with([&](Data& data) { return choose(data, choice); });
    if (const PageRefusal* refusal = std::get_if<PageRefusal>(&outcome))
        reply_refusal(response, *refusal);
    else
        reply_redirect(response, std::get<std::string>(outcome));
}

}  // namespace

// Each route runs its answer through core.serve under its own kind. The lambdas hold references,
// so listener, core and clients must outlive the server.
void add_google_authorization_routes(Listener& listener, Core& core, const GoogleClients& clients) {
    listener.server().Get("/o/oauth2/v2/auth", [&listener, &core, &clients](const httplib::Request& request,
                                                                            httplib::Response& response) {
        core.serve(kAuthorize, listener, request, response,
                   [&core, &clients](const httplib::Request& own_request, httplib::Response& own) {
                       answer_authorize(core, clients, own_request, own);
                   });
    });
    listener.server().Post(std::string(kChoosePath), [&listener, &core](const httplib::Request& request,
                                                                        httplib::Response& response) {
        core.serve(kChooseAccount, listener, request, response,
                   [&listener, &core](const httplib::Request& own_request, httplib::Response& own) {
                       answer_choose(listener, core, own_request, own);
                   });
    });
}

}  // namespace zelo::devstack
