/*
 * Serves POST /token, which exchanges a code issued by the chooser for an ID token and an access
 * token. TokenFields reads the form body once. redeem checks the grant type, client and secret,
 * then finds and spends the code, then checks the redirect URI and PKCE verifier. answer_token
 * does all of this inside one core.data().with call, after sweeping expired grants, and records
 * the new ID token in google_id_tokens with its email and subject. Refusals go out through
 * reply_oauth_error and success through reply_oauth_json.
 */
#include <string>
#include <variant>

#include "base/form_urlencoded.hpp"
#include "devstack/google.hpp"
#include "devstack/google_oauth.hpp"
#include "devstack/replies.hpp"
#include "devstack/tokens.hpp"

namespace zelo::devstack {
namespace {

// The scope reported by the token answer, in a different order from the one the redirect carries.
constexpr std::string_view kIssuedScope =
    "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile openid";
// Google's access tokens live an hour, announced a second short.
constexpr int kAccessTokenSeconds = 3599;

// The status is 400 or 401. The error only ever points at string literals, which is why a
// string_view is enough.
struct TokenRefusal {
    int status = 400;
    std::string_view error;
    std::string description;
};

TokenRefusal invalid_grant(std::string description) {
    return TokenRefusal{400, "invalid_grant", std::move(description)};
}

// What a spent code yields: the client the ID token is issued to and the email it names.
struct Redeemed {
    std::string client_id;
    std::string email;
};

// The first value of each name; a body of another type carries no parameters at all.
struct TokenFields {
    // Any other media type leaves m_pairs empty, so every get returns nullopt and the request
    // fails at grant_type.
    explicit TokenFields(const httplib::Request& request) {
        if (media_type_of(request) == "application/x-www-form-urlencoded")
            m_pairs = parse_form_urlencoded(request.body);
    }
    // Returns the first pair with this name; later duplicates are ignored.
    std::optional<std::string> get(std::string_view name) const {
        for (const FormPair& pair : m_pairs) {
            if (pair.first == name)
                return pair.second;
        }
        return std::nullopt;
    }

  private:
    std::vector<FormPair> m_pairs;
};

// In order: an unknown client gets 401, a desktop client with no secret gets 400, a wrong desktop
// secret gets 401, and an installed-app client that sends any secret, even an empty one, gets 401.
std::optional<TokenRefusal> client_fault(const GoogleClients& clients, const TokenFields& fields) {
    const std::optional<std::string> client_id = fields.get("client_id");
    if (!client_id || client_id->empty())
        return TokenRefusal{400, "invalid_request", "Could not determine client ID from request."};
    const std::optional<GoogleClientKind> kind = google_client_kind(clients, *client_id);
    if (!kind)
        return TokenRefusal{401, "invalid_client", "The OAuth client was not found."};
    const std::optional<std::string> secret = fields.get("client_secret");
    if (*kind == GoogleClientKind::Desktop && !secret)
        return TokenRefusal{400, "invalid_request", "client_secret is missing."};
    // The installed-app client has no secret, so any secret sent for it is a wrong one.
    const bool secret_right =
        *kind == GoogleClientKind::Desktop ? *secret == clients.desktop_client_secret : !secret.has_value();
    if (!secret_right)
        return TokenRefusal{401, "invalid_client", "Unauthorized"};
    return std::nullopt;
}

// RFC 6749 §4.1.3 with RFC 7636 §4.6, refused in Google's words. A code is spent by the first exchange of its
// own client that names it, whatever else that exchange gets wrong (RFC 6749 §4.1.2); another client's
// attempt leaves it be, so a stranger cannot spend it.
std::variant<TokenRefusal, Redeemed> redeem(Data& data, const GoogleClients& clients,
                                            const TokenFields& fields) {
    const std::optional<std::string> grant_type = fields.get("grant_type");
    if (!grant_type || grant_type->empty())
        return TokenRefusal{400, "invalid_request", "Missing required parameter: grant_type"};
    if (*grant_type != "authorization_code")
        return TokenRefusal{400, "unsupported_grant_type", "Invalid grant_type: " + *grant_type};
    if (std::optional<TokenRefusal> fault = client_fault(clients, fields))
        return *fault;
    const std::optional<std::string> code = fields.get("code");
    if (!code || code->empty())
        return TokenRefusal{400, "invalid_request", "Missing required parameter: code"};

    // An unknown code, or another client's code, is refused before the erase, so a stranger's
    // attempt leaves the code usable.
    const auto issued = data.google_codes.find(*code);
    if (issued == data.google_codes.end())
        return invalid_grant("Bad Request");
    // client_id is present here because client_fault passed.
    if (issued->second.grant.client_id != *fields.get("client_id"))
        return invalid_grant("Unauthorized");
    // The code is moved out and erased before the remaining checks, so a late, wrongly redirected
    // or wrongly verified exchange still spends it. A retry with that code then gets "Bad Request"
    // as an unknown code.
    const PendingGrant spent = std::move(issued->second);
    data.google_codes.erase(issued);
    if (data.now() >= spent.expires)
        return invalid_grant("Bad Request");
    // An absent redirect_uri is an empty optional, which never equals the stored URI.
    if (fields.get("redirect_uri") != spent.grant.redirect_uri)
        return TokenRefusal{400, "redirect_uri_mismatch", "Bad Request"};
    const std::optional<std::string> verifier = fields.get("code_verifier");
    // With no challenge the verifier is ignored; with one, an absent verifier is named apart from
    // a wrong one.
    if (spent.grant.challenge_method != ChallengeMethod::None && !verifier)
        return invalid_grant("Missing code verifier.");
    if (!verifier_answers(spent.grant, verifier.value_or("")))
        return invalid_grant("Invalid code verifier.");
    return Redeemed{spent.grant.client_id, spent.email};
}

void answer_token(Core& core, const GoogleClients& clients, const httplib::Request& request,
                  httplib::Response& response) {
    const TokenFields fields(request);
    const auto outcome = core.data().with([&](Data& data) -> std::variant<TokenRefusal, std::string> {
        forget_expired_google_grants(data);
        auto redeemed = redeem(data, clients, fields);
        if (TokenRefusal* refusal = std::get_if<TokenRefusal>(&redeemed))
            return std::move(*refusal);
        const Redeemed& granted = std::get<Redeemed>(redeemed);
        // The subject is stored beside the email so that a later lookup by ID token yields both.
        const std::string subject = google_subject(granted.email);
        std::string id_token = new_google_id_token(granted.client_id, subject, granted.email, data.now(),
                                                   kGoogleIdTokenLifetime);
        data.google_id_tokens[id_token] =
            IssuedGoogleIdToken{granted.email, subject, data.now() + kGoogleIdTokenLifetime};
        return id_token;
    });
    if (const TokenRefusal* refusal = std::get_if<TokenRefusal>(&outcome)) {
        reply_oauth_error(response, refusal->status, refusal->error, refusal->description);
        return;
    }
    JsonValue answer;
    // The access token is minted fresh and not recorded in Data; only the ID token is kept.
    answer["access_token"] = new_google_access_token();
    answer["expires_in"] = kAccessTokenSeconds;
    answer["scope"] = kIssuedScope;
    answer["token_type"] = "Bearer";
    answer["id_token"] = std::get<std::string>(outcome);
    reply_oauth_json(response, 200, answer);
}

}  // namespace

// Same pattern as the authorization routes: the answer runs through core.serve, and listener, core
// and clients are held by reference.
void add_google_token_route(Listener& listener, Core& core, const GoogleClients& clients) {
    listener.server().Post(
        "/token", [&listener, &core, &clients](const httplib::Request& request, httplib::Response& response) {
            core.serve(kGoogleToken, listener, request, response,
                       [&core, &clients](const httplib::Request& own_request, httplib::Response& own) {
                           answer_token(core, clients, own_request, own);
                       });
        });
}

}  // namespace zelo::devstack
