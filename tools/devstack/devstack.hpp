// Local stand-ins for the cloud services the program talks to, on loopback ports: the identity toolkit
// (password and Google sign-in) and secure-token service, the token-minting function, the document database's
// notifications, a small dashboard web app, and Google's OAuth 2.0 authorization endpoint (an account chooser
// page) and token endpoint (PKCE, single-use codes bound to their client and exact redirect URI), and the
// update server (a manifest, the package it offers and the package's minisign signature). Speaks the
// real services' REST shapes and error bodies. Scriptable by tests (accounts, notifications, one-off
// failures, delays) and inspectable (requests seen, tokens exchanged). Keeps accounts, issued tokens and
// notifications in memory, or also in a state file so that they outlive a restart; Google's short-lived
// requests, codes and ID tokens stay in memory. Thread-safe; owned by whoever starts it (a test, or the
// zelo-devstack program). Prints nothing. Starting one ignores SIGPIPE for the whole process (the server
// library writes to sockets a client may have closed).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"

namespace zelo::devstack {

// The web API key the stand-ins take when nobody names one (the local deployment names its own).
inline constexpr const char* kDefaultWebApiKey = "AIzaLocalDevstackKey0000000000000000000";

// 0 lets the kernel choose a free port.
struct Ports {
    std::uint16_t dashboard = 0;
    std::uint16_t identity = 0;  // identity toolkit and secure-token service
    std::uint16_t functions = 0;
    std::uint16_t database = 0;
    std::uint16_t google = 0;  // Google's authorization (with its account chooser) and token endpoints
    std::uint16_t update = 0;  // the update server: manifest, packages and their signatures
};

// The OAuth clients Google's stand-in knows: a desktop client with a secret, whose redirect URI is
// "http://127.0.0.1:{port}" on any port, and an installed-app client without one, whose redirect URI is its
// reverse-domain scheme followed by ":/oauth2redirect". Those of the local deployment unless told otherwise.
struct GoogleClients {
    std::string desktop_client_id =
        "100000000001-localdevstackdesktopclient000000.apps.googleusercontent.com";
    std::string desktop_client_secret = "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";
    std::string installed_client_id =
        "100000000002-localdevstackinstalledclient0000.apps.googleusercontent.com";
};

struct Account {
    std::string uid;
    std::string email;
    std::string password;
    bool disabled = false;
};

// The account every devstack starts with; the README shows it.
Account demo_account();

// Names of the services' routes, for scripting and inspection.
inline constexpr const char* kSignInWithPassword = "accounts:signInWithPassword";
inline constexpr const char* kRefresh = "token";
inline constexpr const char* kMint = "mintWebSSOToken";
inline constexpr const char* kExchange = "exchange";  // the dashboard page trading zelo_auth_token
inline constexpr const char* kRunQuery = "runQuery";  // the database's query of a user's notifications
inline constexpr const char* kSignInWithIdp = "accounts:signInWithIdp";
// Google's authorization endpoint (GET, the account chooser) and the chooser's answer (POST).
inline constexpr const char* kAuthorize = "authorize";
inline constexpr const char* kChooseAccount = "chooseAccount";
// Google's token endpoint.
inline constexpr const char* kGoogleToken = "googleToken";
// The dashboard's page, on any path outside /api/, /files/ and /_devstack/.
inline constexpr const char* kPage = "page";
// The dashboard's files for download, GET /files/NAME.
inline constexpr const char* kFile = "file";
// The update server: GET /desktop/latest.json, the package it names and the package's .minisig.
inline constexpr const char* kUpdateManifest = "updateManifest";
inline constexpr const char* kUpdatePackage = "updatePackage";
inline constexpr const char* kUpdateSignature = "updateSignature";

// How the update server signs the package it offers. The manifest carries the signature; the same .minisig is
// served beside the package.
enum class UpdateSigning {
    Prehashed,  // minisign's default form ("ED"), with the local deployment's update key
    Legacy,     // minisign's legacy form ("Ed"), with the same key
    OtherKey,   // a sound signature, by a key the program does not trust
    Tampered,   // the deployment's key, over bytes other than the package served
};

// The version the update server offers, and its package for one platform.
struct UpdateRelease {
    std::string version = "0.3.0";
    std::string notes = "Bug fixes and improvements.";
    // Empty: the time the release was set, in RFC 3339.
    std::string pub_date;
    // The package: the file's bytes as they are when the release is set. Empty: the manifest names no
    // package.
    std::filesystem::path package_file;
    // The manifest's key for the package.
    std::string platform = "linux-x86_64";
    UpdateSigning signing = UpdateSigning::Prehashed;
    // The manifest names the package, but the server answers 404 for it.
    bool package_missing = false;
};

// How the sign-in answers an unknown email or a wrong password. Protected (the default) gives
// INVALID_LOGIN_CREDENTIALS for both, as the real service does with email-enumeration protection; Revealed
// gives EMAIL_NOT_FOUND and INVALID_PASSWORD.
enum class EmailEnumeration { Protected, Revealed };

// Whether a notification's document carries a createdAt field at all.
enum class CreatedAtField { Present, Missing };

// One agent notification of a user, as the database keeps it under notifications/{uid}/items/{id}.
struct NotificationSeed {
    // Empty: a new random id of 20 letters and digits, like the database's own. An id already there replaces
    // that document (it keeps its createTime). Never contains '/' and is neither "." nor "..".
    std::string id;
    std::string agent_id;
    std::string agent_name;
    std::string project_slug;
    std::string message;
    bool read = false;
    // Unset: the devstack's clock when the notification is added. Kept to the microsecond, as the database
    // keeps times.
    std::optional<std::chrono::system_clock::time_point> created_at;
    // Missing leaves createdAt out (created_at is then ignored): an ordered query skips such a document.
    CreatedAtField created_at_field = CreatedAtField::Present;
};

// A reply a test wants instead of the stand-in's own answer.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    // Read the request, then hang up. A client that sent it on a kept-alive connection may send it again on a
    // new one (libcurl does), and that request gets the next reply.
    bool close_without_reply = false;
    // Announce the whole body's length, send only its first this many bytes, then hang up: a transfer cut
    // short.
    std::optional<std::size_t> hang_up_after_bytes = std::nullopt;
};

struct SeenRequest {
    std::string route;
    std::string query;  // as sent, after "?"
    std::string authorization;
    std::string content_type;
    std::string body;
    std::string path;  // as sent, before "?"
    std::string user_agent;
};

struct Exchange {
    std::string token;
    std::string uid;    // of the token when the devstack issued it, accepted or not; else empty
    std::string email;  // likewise
    bool accepted = false;
};

// A service that could not listen on its port.
struct StartError {
    std::string service;  // "dashboard", "identity toolkit and secure token", "functions", "database",
                          // "google", "update"
    std::uint16_t port = 0;
    std::string reason;  // the system's, e.g. "Address already in use"

    // "cannot listen on 127.0.0.1:PORT for the SERVICE service: REASON"
    std::string message() const;
};

// Called with one line of text (no newline) for each problem with the state file: a file that could not be
// read or made sense of and was set aside, a save that failed. From any thread; it must not call into the
// devstack.
using StateReport = std::function<void(const std::string& line)>;

struct Options {
    Ports ports;
    std::string web_api_key = kDefaultWebApiKey;
    GoogleClients google_clients;
    // Empty: everything stays in memory. Otherwise accounts (with their failed sign-ins), ID tokens with
    // their expiry, refresh tokens, dashboard sessions and notifications are read from this file at start and
    // written back after every change to them. Missing folders are made (mode 0700); the file is written mode
    // 0600. A file that cannot be read or made sense of is renamed to FILE.broken and the devstack starts
    // fresh.
    std::filesystem::path state_file;
    // Unset: problems with the state file go unreported.
    StateReport report;
    // What the update server offers from the start (by default version 0.3.0 with no package). One that
    // set_update_release would refuse fails the start, as a StartError of the "update" service.
    UpdateRelease update_release;
};

class Devstack {
  public:
    // Listens on 127.0.0.1. Throws std::runtime_error when a port cannot be bound.
    explicit Devstack(Ports ports = {}, std::string web_api_key = kDefaultWebApiKey);
    explicit Devstack(Options options);
    // The same without exceptions, for the program: the error names the port and the service.
    static Expected<std::unique_ptr<Devstack>, StartError> start(Ports ports = {},
                                                                 std::string web_api_key = kDefaultWebApiKey);
    static Expected<std::unique_ptr<Devstack>, StartError> start(Options options);
    ~Devstack();
    Devstack(const Devstack&) = delete;
    Devstack& operator=(const Devstack&) = delete;

    // "http://127.0.0.1:PORT", no trailing "/".
    std::string dashboard_origin() const;
    std::string identity_origin() const;
    std::string functions_origin() const;
    std::string database_origin() const;
    std::string google_origin() const;
    std::string update_origin() const;
    const std::string& web_api_key() const;

    // Replaces an account with the same uid or email (which also ends a lockout, like a password reset).
    // An empty uid keeps the uid of the account replaced, or gets a new one. Emails are kept lower-cased, as
    // the real service does. Returns the uid.
    std::string add_account(Account account);
    // Adds a notification for the user `uid` (who need not have an account) and returns its id. Throws
    // std::invalid_argument for an empty uid, or a uid or id that cannot be part of a document's name.
    std::string add_notification(const std::string& uid, NotificationSeed notification);
    // Lifetime of the ID tokens issued from now on, sent as "expiresIn" / "expires_in".
    void set_token_lifetime(std::chrono::seconds lifetime);
    // The next request to `route` gets `reply` (queued: several calls script several requests).
    void fail_next(const std::string& route, Reply reply);
    // Every request to `route` waits this long before its answer.
    void set_delay(const std::string& route, std::chrono::milliseconds delay);
    // Protected until told otherwise.
    void set_email_enumeration(EmailEnumeration enumeration);
    // Moves the devstack's own clock (token and sign-in link expiry) forward, so tests need not sleep.
    void advance_clock(std::chrono::seconds by);
    // What the update server offers from now on. Reads and signs the package file at once; fails with the
    // reason when it cannot be read, or when the version or platform is empty or has a character other than
    // letters, digits and ". - _ ~ +" (both are part of the package's URL).
    Expected<void, std::string> set_update_release(UpdateRelease release);

    std::vector<SeenRequest> requests(const std::string& route) const;
    std::vector<Exchange> exchanges() const;

  private:
    struct State;
    explicit Devstack(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace zelo::devstack
