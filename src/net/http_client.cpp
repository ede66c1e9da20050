#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/form_urlencoded.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/url.hpp"
#include "net/curl_failure.hpp"

namespace zelo {
namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct ShareCleanup {
    void operator()(CURLSH* handle) const noexcept { curl_share_cleanup(handle); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;

class HeaderList {
  public:
    HeaderList() = default;
    ~HeaderList() { curl_slist_free_all(m_list); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    bool append(const std::string& line) {
        curl_slist* const grown = curl_slist_append(m_list, line.c_str());
        if (grown == nullptr)
            return false;
        m_list = grown;
        return true;
    }
    curl_slist* get() const { return m_list; }

  private:
    curl_slist* m_list = nullptr;
};

HttpError make_error(HttpErrorKind kind, std::string text) {
    return HttpError{kind, std::move(text)};
}

HttpError error_from_curl(CURL* easy, CURLcode code, const char* error_buffer) {
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    // libcurl ends some texts with a line break, and its TLS handshake failures with a space.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    long os_error = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
    return make_error(net_detail::classify_curl_failure(code, os_error), std::move(text));
}

// "scheme://host[:port]" of an absolute URL: enough to say where a redirect pointed, while its path and
// query, which may carry codes of their own, stay out of error texts.
std::string origin_of(const char* url) {
    const auto parsed = parse_url(url);
    return parsed ? parsed->origin() : "an address that does not parse";
}

std::string errno_text(int error_number) {
    return std::error_code(error_number, std::generic_category()).message();
}

// A body stops being taken in once it would pass its limit; the write callback then gives up, which libcurl
// reports as CURLE_WRITE_ERROR, and `over_limit` tells that apart from a failed write.
struct StringSink {
    std::string* body = nullptr;
    uint64_t limit = 0;
    bool over_limit = false;
};

// libcurl's callbacks are called from C: an exception (bad_alloc) must not unwind through it.
// Returning a different count makes libcurl stop the transfer with CURLE_WRITE_ERROR instead.
size_t append_to_string(char* data, size_t size, size_t count, void* user) noexcept {
    auto& sink = *static_cast<StringSink*>(user);
    const size_t total = size * count;
    if (total > sink.limit - sink.body->size()) {
        sink.over_limit = true;
        return 0;
    }
    try {
        sink.body->append(data, total);
    } catch (...) {
        return 0;
    }
    return total;
}

struct FileSink {
    int fd = -1;
    uint64_t limit = 0;
    uint64_t bytes = 0;
    int error_number = 0;
    bool over_limit = false;
};

// Returning less than was given makes libcurl stop with CURLE_WRITE_ERROR.
size_t append_to_file(char* data, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<FileSink*>(user);
    const size_t total = size * count;
    if (total > sink.limit - sink.bytes) {
        sink.over_limit = true;
        return 0;
    }
    size_t done = 0;
    while (done < total) {
        const ssize_t written = ::write(sink.fd, data + done, total - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            sink.error_number = errno;
            return 0;
        }
        done += static_cast<size_t>(written);
    }
    sink.bytes += total;
    return total;
}

HttpError too_large_error(uint64_t limit) {
    return make_error(HttpErrorKind::TooLarge,
                      "the answer is larger than " + std::to_string(limit) + " bytes");
}

std::string_view trim_whitespace(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// libcurl hands over every header line of every response, including 1xx and redirects; a status line starts a
// new response, so only the final one's headers remain.
size_t collect_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto& headers = *static_cast<HttpHeaders*>(user);
    const std::string_view line(data, size * count);
    try {
        if (line.starts_with("HTTP/")) {
            headers.clear();
        } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            // Obsolete line folding (RFC 9112 section 5.2): the line continues the previous value.
            headers.back().second += ' ';
            headers.back().second += trim_whitespace(line);
        } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            headers.emplace_back(trim_whitespace(line.substr(0, colon)),
                                 trim_whitespace(line.substr(colon + 1)));
        }
    } catch (...) {
        return 0;
    }
    return size * count;
}

// RFC 9110 section 5.5: a field value holds no control characters. A CR or LF would end the header line and
// let the rest pass as headers of its own; a NUL would cut the value short at c_str().
bool is_valid_field_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

CURLcode global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

// Records the first failing option so that a long run of setopt calls can be checked once.
class OptionSetter {
  public:
    explicit OptionSetter(CURL* easy) : m_easy(easy) {}

    template <class T>
    void set(CURLoption option, T value) {
        const CURLcode result = curl_easy_setopt(m_easy, option, value);
        if (m_result == CURLE_OK)
            m_result = result;
    }
    CURLcode result() const { return m_result; }

  private:
    CURL* m_easy;
    CURLcode m_result = CURLE_OK;
};

// Idle handles kept for reuse; each keeps its own cache of open connections.
constexpr size_t kMaxIdleHandles = 16;

}  // namespace

// Connections are reused through a pool of easy handles rather than through the share handle: libcurl's
// shared connection cache is not safe between concurrent threads (libcurl KNOWN_BUGS, "A shared connection
// cache is not thread-safe"). DNS answers and TLS sessions are shared, which libcurl supports with lock
// callbacks.
struct HttpClient::Impl {
    HttpClientOptions client_options;
    std::array<std::mutex, CURL_LOCK_DATA_LAST>
        share_locks;  // outlives the share handle, which locks on cleanup
    ShareHandle share;
    std::mutex pool_mutex;
    std::vector<EasyHandle> idle_handles;  // destroyed before the share handle they use

    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
    }
    static void unlock_share(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
    }

    Expected<EasyHandle, HttpError> acquire();
    void release(EasyHandle easy);
    // `limit` is the body size beyond which the answer is refused, for libcurl's early check of the
    // announced length; the sink enforces it on what actually arrives.
    Expected<int, HttpError> perform(const HttpRequestParts& parts, curl_write_callback write, void* sink,
                                     HttpHeaders* headers, uint64_t limit);
};

Expected<EasyHandle, HttpError> HttpClient::Impl::acquire() {
    {
        const std::lock_guard lock(pool_mutex);
        if (!idle_handles.empty()) {
            EasyHandle easy = std::move(idle_handles.back());
            idle_handles.pop_back();
            return easy;
        }
    }
    EasyHandle easy(curl_easy_init());
    if (!easy)
        return unexpected(make_error(HttpErrorKind::Other, "cannot create a libcurl handle"));
    // The share survives curl_easy_reset, so it is attached once per handle.
    if (curl_easy_setopt(easy.get(), CURLOPT_SHARE, share.get()) != CURLE_OK) {
        return unexpected(make_error(HttpErrorKind::Other, "cannot attach the libcurl share handle"));
    }
    return easy;
}

void HttpClient::Impl::release(EasyHandle easy) {
    // Forgets every option (they point into the finished request) but keeps live connections and caches.
    curl_easy_reset(easy.get());
    const std::lock_guard lock(pool_mutex);
    if (idle_handles.size() < kMaxIdleHandles)
        idle_handles.push_back(std::move(easy));
}

Expected<int, HttpError> HttpClient::Impl::perform(const HttpRequestParts& parts, curl_write_callback write,
                                                   void* sink, HttpHeaders* headers, uint64_t limit) {
    // Checked before anything is sent; the text never quotes the token.
    if (!is_valid_field_value(parts.bearer_token))
        return unexpected(make_error(HttpErrorKind::Other, "bearer token holds a control character"));
    auto acquired = acquire();
    if (!acquired)
        return unexpected(acquired.error());
    EasyHandle easy = std::move(*acquired);

    HeaderList header_list;
    bool listed = header_list.append("Accept: */*");
    if (!parts.content_type.empty())
        listed = listed && header_list.append("Content-Type: " + parts.content_type);
    if (!parts.bearer_token.empty())
        listed = listed && header_list.append("Authorization: Bearer " + parts.bearer_token);
    // An empty "Expect:" stops libcurl from waiting for "100 Continue" before large bodies.
    if (parts.method == HttpRequestParts::Method::Post)
        listed = listed && header_list.append("Expect:");
    if (!listed)
        return unexpected(make_error(HttpErrorKind::Other, "out of memory building request headers"));

    char error_buffer[CURL_ERROR_SIZE] = {};
    OptionSetter options(easy.get());
    options.set(CURLOPT_ERRORBUFFER, error_buffer);
    options.set(CURLOPT_NOSIGNAL, 1L);  // signals are process-wide; the threaded resolver needs none
    options.set(CURLOPT_URL, parts.url.c_str());
    options.set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A POST body (password, refresh token, code) or a bearer token goes only where the caller sent it:
    // libcurl would re-send the body through a 307 or 308 to any origin, and a redirect to the same host
    // keeps the token. Such requests stop at the first redirect instead.
    const bool follow_redirects = parts.method == HttpRequestParts::Method::Get && parts.bearer_token.empty();
    if (follow_redirects) {
        options.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        options.set(CURLOPT_FOLLOWLOCATION, 1L);
        options.set(CURLOPT_MAXREDIRS, 10L);
    } else {
        options.set(CURLOPT_FOLLOWLOCATION, 0L);
    }
    options.set(CURLOPT_USERAGENT, client_options.user_agent.c_str());
    options.set(CURLOPT_HTTPHEADER, header_list.get());
    options.set(CURLOPT_ACCEPT_ENCODING, "");  // every decoder libcurl has; touches Accept-Encoding only
    options.set(CURLOPT_WRITEFUNCTION, write);
    options.set(CURLOPT_WRITEDATA, sink);
    options.set(CURLOPT_HEADERFUNCTION, &collect_header);
    HttpHeaders discarded_headers;
    options.set(CURLOPT_HEADERDATA, headers != nullptr ? headers : &discarded_headers);
    if (parts.timeout_seconds > 0)
        options.set(CURLOPT_TIMEOUT, parts.timeout_seconds);
    // Without these a connection whose peer vanished keeps the caller waiting for ever; libcurl reports
    // both as CURLE_OPERATION_TIMEDOUT.
    options.set(CURLOPT_CONNECTTIMEOUT, client_options.connect_timeout_seconds);
    options.set(CURLOPT_LOW_SPEED_LIMIT, client_options.low_speed_bytes_per_second);
    options.set(CURLOPT_LOW_SPEED_TIME, client_options.low_speed_seconds);
    if (!client_options.ca_file.empty()) {
        options.set(CURLOPT_CAINFO, client_options.ca_file.c_str());
        options.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // Refuses an answer that announces a larger length before any of it arrives.
    options.set(CURLOPT_MAXFILESIZE_LARGE,
                static_cast<curl_off_t>(std::min<uint64_t>(limit, std::numeric_limits<curl_off_t>::max())));
    if (parts.method == HttpRequestParts::Method::Post) {
        options.set(CURLOPT_POST, 1L);
        options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(parts.body.size()));
        options.set(CURLOPT_POSTFIELDS, parts.body.data());
    } else {
        options.set(CURLOPT_HTTPGET, 1L);
    }
    if (options.result() != CURLE_OK) {
        const HttpError error = make_error(HttpErrorKind::Other, curl_easy_strerror(options.result()));
        release(std::move(easy));
        return unexpected(error);
    }

    const CURLcode result = curl_easy_perform(easy.get());
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    Expected<int, HttpError> outcome = static_cast<int>(status);
    char* redirect_url = nullptr;
    if (result != CURLE_OK) {
        outcome = unexpected(error_from_curl(easy.get(), result, error_buffer));
    } else if (!follow_redirects && status >= 300 && status <= 399 &&
               curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &redirect_url) == CURLE_OK &&
               redirect_url != nullptr) {
        outcome =
            unexpected(make_error(HttpErrorKind::Redirect, "HTTP " + std::to_string(status) + " to " +
                                                               origin_of(redirect_url) + " not followed"));
    }
    release(std::move(easy));
    return outcome;
}

std::string HttpError::message() const {
    switch (kind) {
        case HttpErrorKind::Connect:
            return "connection failed: " + text;
        case HttpErrorKind::Tls:
            return "secure connection failed: " + text;
        case HttpErrorKind::Timeout:
            return "timed out: " + text;
        case HttpErrorKind::Redirect:
            return "redirected: " + text;
        case HttpErrorKind::TooLarge:
            return "answer too large: " + text;
        case HttpErrorKind::Other:
            break;
    }
    return "request failed: " + text;
}

std::string HttpResponse::text() const {
    return utf8_replace_invalid(body);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name))
            return value;
    }
    return std::nullopt;
}

HttpPostRequest::HttpPostRequest(std::shared_ptr<HttpClient> client, std::string url)
    : m_client(std::move(client)) {
    m_parts.method = HttpRequestParts::Method::Post;
    m_parts.url = std::move(url);
}

HttpPostRequest& HttpPostRequest::json_body(const nlohmann::json& value) {
    m_parts.body = write_json(value);
    m_parts.content_type = "application/json";
    return *this;
}

HttpPostRequest& HttpPostRequest::form_body(const FormFields& fields) {
    m_parts.body = serialize_form_urlencoded(fields);
    m_parts.content_type = "application/x-www-form-urlencoded";
    return *this;
}

HttpPostRequest& HttpPostRequest::bearer(std::string token) {
    m_parts.bearer_token = std::move(token);
    return *this;
}

HttpPostRequest& HttpPostRequest::timeout_seconds(long seconds) {
    m_parts.timeout_seconds = seconds > 0 ? seconds : 0;
    return *this;
}

Expected<HttpResponse, HttpError> HttpPostRequest::send() const {
    return m_client->send(m_parts);
}

HttpGetRequest::HttpGetRequest(std::shared_ptr<HttpClient> client, std::string url)
    : m_client(std::move(client)) {
    m_parts.method = HttpRequestParts::Method::Get;
    m_parts.url = std::move(url);
}

HttpGetRequest& HttpGetRequest::bearer(std::string token) {
    m_parts.bearer_token = std::move(token);
    return *this;
}

HttpGetRequest& HttpGetRequest::timeout_seconds(long seconds) {
    m_parts.timeout_seconds = seconds > 0 ? seconds : 0;
    return *this;
}

HttpGetRequest& HttpGetRequest::max_bytes(uint64_t bytes) {
    m_parts.max_bytes = bytes;
    return *this;
}

Expected<HttpResponse, HttpError> HttpGetRequest::send() const {
    return m_client->send(m_parts);
}

Expected<DownloadResult, HttpError> HttpGetRequest::download_to(const std::filesystem::path& path) const {
    return m_client->download(m_parts, path);
}

Expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
    if (const CURLcode result = global_init(); result != CURLE_OK) {
        return unexpected(make_error(HttpErrorKind::Other, curl_easy_strerror(result)));
    }
    auto impl = std::make_unique<Impl>();
    impl->client_options = std::move(options);
    impl->share.reset(curl_share_init());
    if (!impl->share)
        return unexpected(make_error(HttpErrorKind::Other, "cannot create a libcurl share handle"));
    CURLSH* const share = impl->share.get();
    CURLSHcode result = curl_share_setopt(share, CURLSHOPT_USERDATA, impl.get());
    if (result == CURLSHE_OK)
        result = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_share);
    if (result == CURLSHE_OK)
        result = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share);
    if (result == CURLSHE_OK)
        result = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (result == CURLSHE_OK)
        result = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (result != CURLSHE_OK)
        return unexpected(make_error(HttpErrorKind::Other, curl_share_strerror(result)));

    // One handle made now proves that requests can be made at all.
    auto first = impl->acquire();
    if (!first)
        return unexpected(first.error());
    impl->release(std::move(*first));
    return std::make_shared<HttpClient>(Passkey{}, std::move(impl));
}

HttpClient::HttpClient(Passkey, std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

HttpClient::~HttpClient() = default;

Expected<HttpResponse, HttpError> HttpClient::send(const HttpRequestParts& parts) {
    HttpResponse response;
    const uint64_t limit = parts.max_bytes > 0 ? parts.max_bytes : m_impl->client_options.answer_limit_bytes;
    StringSink sink{&response.body, limit};
    const auto status = m_impl->perform(parts, &append_to_string, &sink, &response.headers, limit);
    if (sink.over_limit)
        return unexpected(too_large_error(limit));
    if (!status)
        return unexpected(status.error().kind == HttpErrorKind::TooLarge ? too_large_error(limit)
                                                                         : status.error());
    response.status = *status;
    return response;
}

Expected<DownloadResult, HttpError> HttpClient::download(const HttpRequestParts& parts,
                                                         const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0) {
        return unexpected(
            make_error(HttpErrorKind::Other, "cannot create " + path.string() + ": " + errno_text(errno)));
    }
    const auto fail = [&](HttpError error) -> Expected<DownloadResult, HttpError> {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return unexpected(std::move(error));
    };

    const uint64_t limit =
        parts.max_bytes > 0 ? parts.max_bytes : m_impl->client_options.download_limit_bytes;
    FileSink sink{file.get(), limit};
    const auto status = m_impl->perform(parts, &append_to_file, &sink, nullptr, limit);
    if (sink.over_limit || (!status && status.error().kind == HttpErrorKind::TooLarge))
        return fail(too_large_error(limit));
    if (sink.error_number != 0) {
        return fail(make_error(HttpErrorKind::Other,
                               "cannot write " + path.string() + ": " + errno_text(sink.error_number)));
    }
    if (!status)
        return fail(status.error());
    // The caller may install the file right away; it must be on disk before we say it is complete.
    if (::fsync(file.get()) != 0 || file.close_checked() != 0) {
        return fail(
            make_error(HttpErrorKind::Other, "cannot write " + path.string() + ": " + errno_text(errno)));
    }
    return DownloadResult{*status, sink.bytes};
}

}  // namespace zelo
