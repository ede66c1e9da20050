// HTTP client on libcurl: JSON and form POSTs, GETs and streaming downloads.
// One HttpClient per program, shared by reference count, used from any thread; builders are the caller's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace zelo {

enum class HttpErrorKind {
    Connect,  // no connection: name or proxy resolution failed, connection refused
    // Connected, but not securely: the TLS handshake failed or the server's certificate was refused (not
    // trusted, expired, made out to another host). The network works; something stands in the way.
    Tls,
    Timeout,   // the per-request time limit ran out, or the system timed out a send or receive
    TooLarge,  // the answer was larger than the request's size limit (counted after decoding)
    Redirect,  // a request carrying a password or token was answered with a redirect, which was not followed
    Other,     // anything else, e.g. the server closed the connection without answering, a body cut short
};

// A request that produced no HTTP response (an HTTP status, even 5xx, is a response, not an error).
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string text;  // libcurl's description of the failure; never contains request headers or bodies

    bool is_connect_failure() const { return kind == HttpErrorKind::Connect; }
    bool is_tls_failure() const { return kind == HttpErrorKind::Tls; }
    bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
    // "connection failed: …", "secure connection failed: …", "timed out: …", "redirected: …",
    // "answer too large: …" or "request failed: …", for diagnostics.
    std::string message() const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    std::string body;     // raw bytes, after any Content-Encoding was undone
    HttpHeaders headers;  // of the final response when redirects were followed, in arrival order

    // The body as UTF-8, each invalid sequence replaced by U+FFFD.
    std::string text() const;
    // First header of that name, compared ignoring ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

struct DownloadResult {
    int status = 0;
    uint64_t bytes = 0;  // bytes written to the file
};

// The limits are the program's; tests set them small.
struct HttpClientOptions {
    std::string user_agent;  // sent verbatim on every request, e.g. "ZeloWindows/0.3.0"
    // Largest answer of send(), counted after any Content-Encoding is undone: the JSON services answer in
    // kilobytes, and a compressed answer cannot grow beyond this in memory.
    uint64_t answer_limit_bytes = 1024 * 1024;
    // Largest body download_to() writes unless the request sets its own limit: room for an installer package.
    uint64_t download_limit_bytes = 512 * 1024 * 1024;
    // Name resolution, TCP and TLS handshake together; libcurl's own default is 300 s.
    long connect_timeout_seconds = 15;
    // A transfer that moves fewer than low_speed_bytes_per_second for low_speed_seconds in a row ends as a
    // time-out: a dead connection or a server that stopped answering, not a slow line. libcurl averages the
    // speed over the last few seconds, so the end comes a few seconds after low_speed_seconds.
    long low_speed_bytes_per_second = 1;
    long low_speed_seconds = 30;
    // A PEM file of the certificate authorities to trust in place of the system's; empty: the system's.
    // Certificates are always verified; this only says by whom.
    std::filesystem::path ca_file = {};
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// What a builder collects; read only by HttpClient.
struct HttpRequestParts {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string url;
    std::string body;
    std::string content_type;  // empty: no Content-Type header
    std::string bearer_token;  // empty: no Authorization header
    long timeout_seconds = 0;  // 0: no limit
    uint64_t max_bytes = 0;    // 0: the client's limit for send() or download_to()
};

class HttpClient;

// POST builder: client->post(url).json_body(v).bearer(token).timeout_seconds(30).send().
class HttpPostRequest {
  public:
    HttpPostRequest(std::shared_ptr<HttpClient> client, std::string url);

    // Body is the canonical JSON text, sent as application/json.
    HttpPostRequest& json_body(const nlohmann::json& value);
    // Body is application/x-www-form-urlencoded.
    HttpPostRequest& form_body(const FormFields& fields);
    HttpPostRequest& bearer(std::string token);
    // Whole-request limit; 0 or less means none.
    HttpPostRequest& timeout_seconds(long seconds);

    Expected<HttpResponse, HttpError> send() const;

  private:
    std::shared_ptr<HttpClient> m_client;
    HttpRequestParts m_parts;
};

// GET builder: client->get(url).bearer(token).send() or .download_to(path).
class HttpGetRequest {
  public:
    HttpGetRequest(std::shared_ptr<HttpClient> client, std::string url);

    HttpGetRequest& bearer(std::string token);
    // Whole-request limit; 0 or less means none.
    HttpGetRequest& timeout_seconds(long seconds);
    // Largest body accepted, after decoding, in place of the client's limit; 0 means the client's.
    HttpGetRequest& max_bytes(uint64_t bytes);

    Expected<HttpResponse, HttpError> send() const;
    // Streams the body into `path` (created or truncated) as it arrives, then fsyncs and closes it. On any
    // error, a body over the download limit included, the file is removed. Any status is a result: a 404 page
    // lands in the file like a package would.
    Expected<DownloadResult, HttpError> download_to(const std::filesystem::path& path) const;

  private:
    std::shared_ptr<HttpClient> m_client;
    HttpRequestParts m_parts;
};

// The program's HTTP client. Thread-safe: any number of threads may send requests on one client at the same
// time. Owned by reference count; every request builder keeps the client alive until it is done. Connections,
// DNS answers and TLS sessions are kept between requests. Only a GET without a bearer token follows redirects
// (at most 10, http and https only); a POST or a request with a bearer token ends at a redirect (3xx with a
// Location) with a Redirect error, so no body or token travels beyond where the caller sent it. Bodies may
// arrive compressed and are capped after decoding (TooLarge). There is no overall time limit unless a request
// sets one, but a connection that cannot be made or stops moving ends as a time-out (HttpClientOptions).
class HttpClient : public std::enable_shared_from_this<HttpClient> {
    struct Passkey {};
    struct Impl;

  public:
    static Expected<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options);

    // Only create() can call this (the key is private); make_shared needs it public.
    HttpClient(Passkey, std::unique_ptr<Impl> impl);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpPostRequest post(std::string url) { return HttpPostRequest(shared_from_this(), std::move(url)); }
    HttpGetRequest get(std::string url) { return HttpGetRequest(shared_from_this(), std::move(url)); }

  private:
    friend class HttpPostRequest;
    friend class HttpGetRequest;

    Expected<HttpResponse, HttpError> send(const HttpRequestParts& parts);
    Expected<DownloadResult, HttpError> download(const HttpRequestParts& parts,
                                                 const std::filesystem::path& path);

    std::unique_ptr<Impl> m_impl;
};

}  // namespace zelo
