// Tests of the HTTP client against the loopback test server: what goes on the wire, what comes back, how
// failures are classified (TLS included, with certificates made for the run), redirects, downloads and use
// from several threads.
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/temp_folder.hpp"
#include "support/test_certificate.hpp"
#include "support/test_server.hpp"

namespace zelo {
namespace {

using namespace std::chrono_literals;
using test::HeaderPairs;
using test::RecordedRequest;
using test::ScriptedReply;
using test::TestServer;
using test::unused_port;

// Every request must carry exactly this User-Agent. The header tests compare against it.
constexpr const char* kUserAgent = "ZeloWindows/0.3.0";

// If creation fails, this records a non-fatal failure with the error's message and returns
// nullptr. The fixtures' ASSERT_NE then stops the test.
std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {kUserAgent}) {
    auto client = HttpClient::create(std::move(options));
    if (!client)
        ADD_FAILURE() << client.error().message();
    return client ? *client : nullptr;
}

// The limit tests treat this as the default answer cap: exactly this many bytes pass, and one more
// fails.
constexpr uint64_t kMiB = 1024 * 1024;

// A gzip stream of `size` zero bytes: about a thousandth of that on the wire.
std::string gzip_zeros(size_t size) {
    // Zero-initializing the stream leaves zalloc, zfree and opaque null, so zlib uses its own
    // allocators. If initialization fails, the result is an empty string.
    z_stream stream{};
    // 15 + 16: a gzip wrapper rather than zlib's.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // The same block of zeros is fed again and again, so memory stays at one MiB whatever size is
    // asked for.
    const std::string zeros(kMiB, '\0');
    std::string compressed;
    char buffer[64 * 1024];
    size_t left = size;
    int result = Z_OK;
    // Each round feeds up to one MiB, and the flush switches to Z_FINISH once the last chunk is
    // handed in. Only then can deflate return Z_STREAM_END. For 64 MiB there are 64 rounds; for
    // size 0, the first round already finishes the stream.
    while (result != Z_STREAM_END) {
        const size_t chunk = std::min<size_t>(left, zeros.size());
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(chunk);
        left -= chunk;
        // Output is drained until deflate leaves room in the buffer, which shows it has consumed
        // all of the input it was given.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            result = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return compressed;
}

class HttpClientTest : public ::testing::Test {
  protected:
    // This stops the test early if make_client failed, so no test body dereferences a null client.
    void SetUp() override { ASSERT_NE(client, nullptr); }

    TestServer server;  // declared first so that it outlives the client's open connections
    std::shared_ptr<HttpClient> client = make_client();
};

// These empty subclasses only give each group of tests its own suite name. All of them share the
// server and the client.
class HttpRequestTest : public HttpClientTest {};
class HttpResponseTest : public HttpClientTest {};
class HttpErrorTest : public HttpClientTest {};
class HttpRedirectTest : public HttpClientTest {};
class HttpLimitTest : public HttpClientTest {};
class HttpThreadsTest : public HttpClientTest {};
class TestServerTest : public HttpClientTest {};

class HttpDownloadTest : public HttpClientTest {
  protected:
    void SetUp() override {
        HttpClientTest::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name make the folder unique, so parallel runs and separate
        // tests never share files.
        directory = std::filesystem::temp_directory_path() /
                    ("zelo-http-" + std::to_string(::getpid()) + "-" + info->name());
        std::filesystem::create_directories(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    std::filesystem::path directory;
};

TEST_F(HttpRequestTest, JsonPostSendsCanonicalBodyAndEveryHeader) {
    server.on("POST", "/v1/token").reply(200, R"({"ok":true})");

    // The keys are given out of order. The body on the wire must have its keys sorted, no spaces,
    // and the accented value unescaped.
    const nlohmann::json body = {{"zeta", 1}, {"alpha", "é"}, {"list", {1, 2}}};
    const auto response = client->post(server.url("/v1/token")).json_body(body).bearer("tok-123").send();

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"ok":true})");
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/v1/token");
    EXPECT_EQ(sent[0].body, R"({"alpha":"é","list":[1,2],"zeta":1})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(sent[0].header("User-Agent"), kUserAgent);
    // Asking for compressed bodies must leave Accept alone.
    EXPECT_EQ(sent[0].header("Accept"), "*/*");
    EXPECT_EQ(sent[0].header_count("Accept"), 1u);
    EXPECT_TRUE(sent[0].header("Accept-Encoding").has_value());
    EXPECT_FALSE(sent[0].header("Expect").has_value());
}

TEST_F(HttpRequestTest, FormPostEncodesFieldsWithoutBearer) {
    server.on("POST", "/oauth/token").reply(200, "{}");

    // Space becomes '+'; '*', '-', '.' and '_' stay as they are; '&', '=', '+', '/', '~' and
    // non-ASCII bytes are percent-escaped.
    const FormFields fields = {{"grant_type", "refresh_token"}, {"scope", "read write"}, {"x*-._", "é&=+/~"}};
    const auto response = client->post(server.url("/oauth/token")).form_body(fields).send();

    ASSERT_TRUE(response) << response.error().message();
    const auto sent = server.requests("POST", "/oauth/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "grant_type=refresh_token&scope=read+write&x*-._=%C3%A9%26%3D%2B%2F%7E");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(sent[0].header("Authorization").has_value());
}

TEST_F(HttpRequestTest, GetSendsPathAndQueryAsGivenAndNoBody) {
    server.on("GET", "/v1/items").reply(200, "[]");

    // The builder is kept after the caller's last reference to the client is gone.
    auto request = client->get(server.url("/v1/items?page=2&q=a%20b")).bearer("t");
    // Dropping the client here proves that send works with only the builder left holding what it
    // needs.
    client.reset();
    const auto response = request.send();

    ASSERT_TRUE(response) << response.error().message();
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/v1/items");
    // The query arrives byte for byte: %20 is not turned into '+' or a space.
    EXPECT_EQ(sent[0].query, "page=2&q=a%20b");
    EXPECT_EQ(sent[0].body, "");
    EXPECT_FALSE(sent[0].header("Content-Type").has_value());
    EXPECT_EQ(sent[0].header("User-Agent"), kUserAgent);
    EXPECT_EQ(sent[0].header("Accept"), "*/*");
}

TEST_F(HttpResponseTest, AnyStatusIsAResponseWithItsBody) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // A non-2xx status is not an error: the response carries that status and its body, even when
    // the body is empty.
    const Case cases[] = {
        {"ok", 200, R"({"a":1})"},
        {"not found", 404, R"({"error":"no such thing"})"},
        {"bad gateway, empty", 502, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call to on() starts the route's script over, so every case replaces the previous
        // reply.
        server.on("GET", "/status").reply(c.status, c.body);
        const auto response = client->get(server.url("/status")).send();
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
    }
}

TEST_F(HttpResponseTest, InvalidUtf8IsKeptInBodyAndReplacedInText) {
    // The two bytes after the space are not valid UTF-8. body must keep them exactly, while text()
    // must replace each of them with the same three-byte sequence and leave the valid pair before
    // them alone.
    server.on("GET", "/bytes").reply(200, "caf\xC3\xA9 \xFF\xC3 end", "text/plain; charset=utf-8");

    const auto response = client->get(server.url("/bytes")).send();

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "caf\xC3\xA9 \xFF\xC3 end");
    EXPECT_EQ(response->text(), "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(HttpResponseTest, HeadersOfTheFinalResponseByNameIgnoringCase) {
    // The headers of the 302 hop are dropped, because lookups see only the final response. Names
    // match regardless of case and values come back trimmed; CONTENT-TYPE finds application/json
    // even though /b never set it explicitly.
    server.on("GET", "/a").reply(302).with_header("Location", "/b").with_header("X-Hop", "first");
    server.on("GET", "/b").reply(200, "{}").with_header("X-Request-Id", "  abc-1  ");

    const auto response = client->get(server.url("/a")).send();

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->header("x-request-id"), "abc-1");
    EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
    EXPECT_FALSE(response->header("X-Hop").has_value());
    EXPECT_FALSE(response->header("X-Missing").has_value());
}

TEST_F(HttpResponseTest, CompressedBodyArrivesDecoded) {
    std::string big;
    // About 2000 small objects make a body large enough for the server to compress it.
    for (int i = 0; i < 2000; ++i)
        big += R"({"n":)" + std::to_string(i) + "},";
    server.on("GET", "/big").reply(200, big);

    const auto response = client->get(server.url("/big")).send();

    ASSERT_TRUE(response) << response.error().message();
    // The test server compresses JSON for clients that ask; the point is that the caller never sees it.
    EXPECT_TRUE(response->header("Content-Encoding").has_value());
    EXPECT_EQ(response->body, big);
}

TEST_F(HttpErrorTest, FailuresAreClassified) {
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // scripts the server, returns the URL to ask
        long timeout_seconds;
        HttpErrorKind kind;
    };
    // Connect covers both a refused connection and a host that cannot be resolved. A cut-off reply
    // or a dropped connection counts as Other, not Timeout.
    const Case cases[] = {
        {"connection refused", [] { return "http://127.0.0.1:" + std::to_string(unused_port()) + "/"; }, 0,
         HttpErrorKind::Connect},
        // The .invalid domain never resolves (RFC 6761 section 6.4).
        {"unresolvable host", [] { return std::string("http://zelo-test.invalid/"); }, 0,
         HttpErrorKind::Connect},
        // Had the limit not fired, the reply would have come after 3 s.
        {"time limit before the reply",
         [&] {
             server.on("POST", "/slow").reply_after(3s, 200, "late");
             return server.url("/slow");
         },
         1, HttpErrorKind::Timeout},
        {"closed after reading the request",
         [&] {
             server.on("POST", "/drop").close_without_reply();
             return server.url("/drop");
         },
         0, HttpErrorKind::Other},
        {"body shorter than announced",
         [&] {
             // The reply announces 500 bytes but sends only this prefix before closing.
             server.on("POST", "/cut").reply_cut_short(200, R"({"partial":)", 500);
             return server.url("/cut");
         },
         0, HttpErrorKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response =
            client->post(c.prepare()).json_body({{"k", "v"}}).timeout_seconds(c.timeout_seconds).send();
        // The streamed status is evaluated only when the assertion fails, which is exactly when
        // there is a response to read.
        ASSERT_FALSE(response) << "status " << response->status;
        EXPECT_EQ(response.error().kind, c.kind) << response.error().message();
        EXPECT_EQ(response.error().is_connect_failure(), c.kind == HttpErrorKind::Connect);
        EXPECT_EQ(response.error().is_timeout(), c.kind == HttpErrorKind::Timeout);
        // Every failure must carry some text, whatever its kind.
        EXPECT_FALSE(response.error().text.empty());
    }
}

// Listens on 127.0.0.1 and meets every connection the same way once the client's first bytes (its TLS
// hello) have arrived: hangs up, as a filter that refuses TLS would, or says nothing until destroyed, as one
// that swallows it would.
class HelloBreaker {
  public:
    enum class Then { HangUp, StaySilent };

    explicit HelloBreaker(Then then) : m_then(then) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The listener socket is made in its member initializer, and a -1 there fails here along
        // with pipe, bind, listen and getsockname. Port 0 lets the kernel choose a port, and
        // getsockname reads the chosen one back.
        if (::pipe2(m_stop, O_CLOEXEC) != 0 || m_listener.get() < 0 ||
            ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener.get(), 8) != 0 ||
            ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error(std::string("HelloBreaker: ") + std::strerror(errno));
        }
        m_port = ntohs(address.sin_port);
        // The thread starts only after m_port is set and the listener is ready, so serve() never
        // sees a half-built breaker.
        m_thread = std::thread([this] { serve(); });
    }
    ~HelloBreaker() {
        (void)!::write(m_stop[1], "x", 1);
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    HelloBreaker(const HelloBreaker&) = delete;
    HelloBreaker& operator=(const HelloBreaker&) = delete;

    // The scheme is https even though this is a plain TCP listener, so the client opens with a TLS
    // hello.
    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }

  private:
    void serve() {
        std::deque<UniqueFd> held;  // silent connections stay open until the breaker goes
        for (;;) {
            // The stop pipe is checked first, so a stop request ends the loop even while
            // connections are waiting.
            pollfd watched[] = {{m_stop[0], POLLIN, 0}, {m_listener.get(), POLLIN, 0}};
            // On EINTR the loop polls again; any other poll error ends serving.
            if (::poll(watched, 2, -1) < 0 && errno != EINTR)
                return;
            if (watched[0].revents != 0)
                return;
            if (watched[1].revents == 0)
                continue;
            UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.get() < 0)
                continue;
            // The hello is read first: closing with unread bytes would send a reset rather than an end.
            const timeval limit{10, 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char hello[4096];
            (void)!::recv(connection.get(), hello, sizeof hello, 0);
            // With HangUp, the connection closes when its UniqueFd leaves scope at the end of this
            // round. With StaySilent, it is moved into held and closes only when serve returns.
            if (m_then == Then::StaySilent)
                held.emplace_back(connection.release());
        }
    }

    Then m_then;
    int m_stop[2] = {-1, -1};
    UniqueFd m_listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t m_port = 0;
    // The thread is default-constructed here and assigned at the end of the constructor, after
    // every member that serve() reads has been set.
    std::thread m_thread;
};

// Certificates made for this run. `trusting` is the program's client told to trust this run's authority in
// place of the system's; `client` trusts only what the system trusts, as the shipped program does.
class HttpTlsTest : public HttpClientTest {
  protected:
    void SetUp() override {
        HttpClientTest::SetUp();
        const auto authority_file = folder.path() / "authority.pem";
        test::write_file_bytes(authority_file, authority.certificate_pem());
        HttpClientOptions options{kUserAgent};
        // This client trusts only the run's authority, read from a file in the temporary folder.
        options.ca_file = authority_file;
        trusting = make_client(options);
        ASSERT_NE(trusting, nullptr);
    }

    test::TestCertificateAuthority authority;
    test::TempFolder folder;
    std::shared_ptr<HttpClient> trusting;
};

// The control for the failures below: the TLS mode and the client's verification work when nothing is wrong.
TEST_F(HttpTlsTest, AServerWithATrustedCertificateAnswers) {
    TestServer secure(authority.issue("127.0.0.1"));
    secure.on("POST", "/v1/token").reply(200, R"({"ok":true})");

    const auto response = trusting->post(secure.url("/v1/token")).json_body({{"k", "v"}}).send();

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"ok":true})");
    ASSERT_EQ(secure.requests("POST", "/v1/token").size(), 1u);
    EXPECT_EQ(secure.requests("POST", "/v1/token")[0].body, R"({"k":"v"})");
}

TEST_F(HttpTlsTest, ConnectionsThatCannotBeSecuredAreTlsFailures) {
    TestServer self_signed(test::self_signed_identity("127.0.0.1"));
    TestServer issued(authority.issue("127.0.0.1"));
    TestServer other_host(authority.issue("zelo-other.test"));
    TestServer expired(authority.issue("127.0.0.1", test::CertificateValidity::Expired));
    HelloBreaker hang_up(HelloBreaker::Then::HangUp);
    HelloBreaker silent(HelloBreaker::Then::StaySilent);
    // Only /slow on issued is scripted. The other servers have no routes because their cases fail
    // before any request is made.
    issued.on("POST", "/slow").reply_after(3s, 200, "late");

    struct Case {
        const char* name;
        std::shared_ptr<HttpClient> client;
        std::string url;
        long timeout_seconds;
        HttpErrorKind kind;
        const char* detail;  // part of the client's text that names the cause
    };
    // detail is matched as a substring of the error text, so it depends on the TLS library's
    // wording. An empty detail always matches.
    const Case cases[] = {
        {"self-signed certificate", client, self_signed.url("/"), 5, HttpErrorKind::Tls,
         "self-signed certificate"},
        // What an intercepting proxy or a captive portal shows: a certificate from an authority of its own.
        {"certificate from an authority the client does not trust", client, issued.url("/"), 5,
         HttpErrorKind::Tls, "unable to get local issuer certificate"},
        {"certificate for another host name", trusting, other_host.url("/"), 5, HttpErrorKind::Tls,
         "target host name"},
        {"expired certificate", trusting, expired.url("/"), 5, HttpErrorKind::Tls, "expired"},
        {"plain HTTP on an https address", client, "https://127.0.0.1:" + std::to_string(server.port()) + "/",
         5, HttpErrorKind::Tls, "wrong version number"},
        {"hung up after the client's hello", client, hang_up.url(), 5, HttpErrorKind::Tls, "SSL_connect"},
        // No answer and no connection stay what they were: offline, not insecure.
        {"silent after the client's hello", client, silent.url(), 1, HttpErrorKind::Timeout, ""},
        {"time limit before a secure server's reply", trusting, issued.url("/slow"), 1,
         HttpErrorKind::Timeout, ""},
        {"connection refused on an https address", client,
         "https://127.0.0.1:" + std::to_string(unused_port()) + "/", 5, HttpErrorKind::Connect, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response =
            c.client->post(c.url).json_body({{"k", "v"}}).timeout_seconds(c.timeout_seconds).send();
        ASSERT_FALSE(response) << "status " << response->status;
        EXPECT_EQ(response.error().kind, c.kind) << response.error().message();
        EXPECT_EQ(response.error().is_tls_failure(), c.kind == HttpErrorKind::Tls);
        EXPECT_EQ(response.error().is_connect_failure(), c.kind == HttpErrorKind::Connect);
        EXPECT_NE(response.error().text.find(c.detail), std::string::npos) << response.error().text;
        // The text must not end with a trailing space, since message() puts it after a fixed
        // prefix.
        EXPECT_FALSE(response.error().text.ends_with(' ')) << '"' << response.error().text << '"';
        if (c.kind == HttpErrorKind::Tls) {
            EXPECT_EQ(response.error().message(), "secure connection failed: " + response.error().text);
        }
    }
    // Nothing got through to a server that could have answered.
    for (const TestServer* tls : {&self_signed, &other_host, &expired})
        EXPECT_TRUE(tls->requests().empty());
}

TEST_F(HttpErrorTest, ErrorsNeverQuoteTheBearerToken) {
    server.on("GET", "/drop").close_without_reply();

    const auto response = client->get(server.url("/drop")).bearer("secret-token-42").send();

    ASSERT_FALSE(response);
    // Even when the connection drops, the message must not contain the token that was sent.
    EXPECT_EQ(response.error().message().find("secret-token-42"), std::string::npos);
}

TEST_F(HttpErrorTest, BearerTokenThatWouldBreakTheHeaderIsRefusedUnsent) {
    server.on("GET", "/x").reply(200, "{}");
    // A line break would end the Authorization header and start one of the token's choosing; a NUL would
    // cut the token short without a word.
    for (const std::string& token : {std::string("s3cr3t\r\nX-Injected: 1"),
                                     std::string("s3cr3t\nX-Injected: 1"), std::string("s3cr3t\0rest", 11)}) {
        // The tokens are traced by size, 21, 20 and 11 bytes, which tells them apart without
        // printing them.
        SCOPED_TRACE(token.size());
        const auto response = client->get(server.url("/x")).bearer(token).send();
        ASSERT_FALSE(response) << "status " << response->status;
        EXPECT_EQ(response.error().kind, HttpErrorKind::Other);
        EXPECT_EQ(response.error().message().find("s3cr3t"), std::string::npos) << response.error().message();
    }
    // All three tokens were refused before sending, so the server saw nothing.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpErrorTest, NoTimeLimitUnlessAsked) {
    // The reply waits 2 s, and with no timeout_seconds set it must still arrive.
    server.on("GET", "/slow").reply_after(2s, 200, "worth the wait");

    const auto response = client->get(server.url("/slow")).send();

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "worth the wait");
}

TEST_F(HttpLimitTest, AnswersAreCappedAfterDecoding) {
    // The client under test has the program's own limits.
    const std::string gzip_bomb = gzip_zeros(64 * kMiB);
    ASSERT_LT(gzip_bomb.size(), kMiB / 4);
    // Starting from "[" and adding two bytes at a time, the loop stops at kMiB + 1 bytes. The
    // closing "0]" brings the JSON to kMiB + 3 bytes, just over the cap once decoded.
    std::string json_over_the_cap = "[";
    while (json_over_the_cap.size() < kMiB)
        json_over_the_cap += "0,";
    json_over_the_cap += "0]";
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool too_large;
    };
    const auto reply = [](std::string body, std::string content_type, HeaderPairs headers = {}) {
        ScriptedReply scripted;
        scripted.body = std::move(body);
        scripted.content_type = std::move(content_type);
        scripted.headers = std::move(headers);
        return scripted;
    };
    const Case cases[] = {
        {"exactly the cap", reply(std::string(kMiB, 'x'), "application/octet-stream"), false},
        {"one byte over the cap", reply(std::string(kMiB + 1, 'x'), "application/octet-stream"), true},
        // The test server compresses JSON for clients that ask: small on the wire, over the cap decoded.
        {"compressed JSON over the cap", reply(json_over_the_cap, "application/json"), true},
        {"gzip bomb", reply(gzip_bomb, "application/octet-stream", {{"Content-Encoding", "gzip"}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("GET", "/answer").reply(c.reply);
        const auto response = client->get(server.url("/answer")).send();
        if (!c.too_large) {
            ASSERT_TRUE(response) << response.error().message();
            EXPECT_EQ(response->body.size(), kMiB);
            continue;
        }
        ASSERT_FALSE(response) << "a body of " << response->body.size() << " bytes";
        EXPECT_EQ(response.error().kind, HttpErrorKind::TooLarge) << response.error().message();
        EXPECT_NE(response.error().message().find("too large"), std::string::npos)
            << response.error().message();
    }
}

TEST_F(HttpLimitTest, AStalledServerEndsAsATimeOut) {
    HttpClientOptions options{kUserAgent};
    // One second with no progress counts as a stall and ends as a Timeout.
    options.low_speed_seconds = 1;
    const auto impatient = make_client(options);
    ASSERT_NE(impatient, nullptr);
    // Connected and read, then silence: without a low-speed limit the answer would come 20 s later.
    server.on("POST", "/silent").reply_after(20s, 200, "{}");

    const auto response = impatient->post(server.url("/silent")).json_body({{"k", "v"}}).send();

    ASSERT_FALSE(response) << "status " << response->status;
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout) << response.error().message();
}

TEST_F(HttpRedirectTest, RequestsCarryingASecretFollowNoRedirect) {
    TestServer elsewhere;  // where the redirects point: it must hear nothing
    const std::string secrets[] = {"pw-secret-1", "rt-secret-2", "id-secret-3", "loc-secret-4"};
    using Send = std::function<Expected<HttpResponse, HttpError>(const std::string&)>;
    // Each Send puts one secret in a different place: the password in JSON, the refresh token in a
    // form, and the bearer token in a header. The Location adds a fourth secret in its query.
    const Send password_post = [&](const std::string& url) {
        return client->post(url).json_body({{"email", "ann@example.com"}, {"password", secrets[0]}}).send();
    };
    const Send form_post = [&](const std::string& url) {
        return client->post(url)
            .form_body({{"grant_type", "refresh_token"}, {"refresh_token", secrets[1]}})
            .send();
    };
    const Send bearer_post = [&](const std::string& url) {
        return client->post(url).bearer(secrets[2]).json_body({{"data", nlohmann::json::object()}}).send();
    };
    const Send bearer_get = [&](const std::string& url) {
        return client->get(url).bearer(secrets[2]).send();
    };
    struct Case {
        const char* name;
        const char* method;
        int status;
        // These are references to the lambdas above, which outlive cases.
        const Send& send;
    };
    const Case cases[] = {
        {"password POST, 307", "POST", 307, password_post},
        {"password POST, 308", "POST", 308, password_post},
        {"form POST, 307", "POST", 307, form_post},
        {"form POST, 308", "POST", 308, form_post},
        {"bearer POST, 307", "POST", 307, bearer_post},
        {"bearer POST, 308", "POST", 308, bearer_post},
        // These would be followed as a GET, without the body but to wherever the server chose.
        {"password POST, 302", "POST", 302, password_post},
        {"password POST, 303", "POST", 303, password_post},
        {"bearer GET, 302", "GET", 302, bearer_get},
        {"bearer GET, 307", "GET", 307, bearer_get},
    };
    const std::string target_origin = "http://127.0.0.1:" + std::to_string(elsewhere.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The route is scripted again for each case with that case's method and status, always
        // pointing at elsewhere.
        server.on(c.method, "/start")
            .reply(c.status, "{}")
            .with_header("Location", elsewhere.url("/landing?code=" + secrets[3]));
        const auto response = c.send(server.url("/start"));
        ASSERT_FALSE(response) << "status " << response->status;
        EXPECT_EQ(response.error().kind, HttpErrorKind::Redirect) << response.error().message();
        // The text says where the answer pointed, and nothing that was sent or the target's own query.
        const std::string message = response.error().message();
        EXPECT_NE(message.find(target_origin), std::string::npos) << message;
        for (const auto& secret : secrets)
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
    // Exactly one request per case reached the first server, and the target received none.
    EXPECT_EQ(server.requests().size(), std::size(cases));
    // The streamed index is evaluated only when the expectation fails, which means the list is not
    // empty.
    EXPECT_TRUE(elsewhere.requests().empty())
        << elsewhere.requests()[0].method << " " << elsewhere.requests()[0].body;

    // A redirect within the same server is refused alike.
    server.on("POST", "/start").reply(307).with_header("Location", "/landing");
    const auto same_server = password_post(server.url("/start"));
    ASSERT_FALSE(same_server);
    EXPECT_EQ(same_server.error().kind, HttpErrorKind::Redirect);
    EXPECT_TRUE(server.requests("POST", "/landing").empty());
}

TEST_F(HttpRedirectTest, ARedirectStatusWithoutLocationIsAnAnswer) {
    // 300 is a redirect status, but with no Location it is returned as an ordinary response.
    server.on("POST", "/submit").reply(300, R"({"choices":[]})");

    const auto response = client->post(server.url("/submit")).json_body({{"a", 1}}).send();

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 300);
    EXPECT_EQ(response->body, R"({"choices":[]})");
}

TEST_F(HttpRedirectTest, RefusesSchemesOtherThanHttp) {
    // A GET without secrets does follow redirects, but a file: Location ends in Other rather than
    // Redirect.
    server.on("GET", "/evil").reply(302).with_header("Location", "file:///etc/passwd");

    const auto response = client->get(server.url("/evil")).send();

    ASSERT_FALSE(response) << response->body;
    EXPECT_EQ(response.error().kind, HttpErrorKind::Other);
}

TEST_F(HttpRedirectTest, StopsAfterTenRedirects) {
    // The Location points back at itself, so only the redirect limit ends the loop.
    server.on("GET", "/loop").reply(302).with_header("Location", "/loop");

    const auto response = client->get(server.url("/loop")).send();

    ASSERT_FALSE(response);
    EXPECT_EQ(server.requests("GET", "/loop").size(), 11u);  // the first request and ten redirects
}

TEST_F(HttpDownloadTest, WritesTheWholeBodyAndKeepsTheStatus) {
    std::string package(3 * 1024 * 1024, '\0');
    // (i * 7919) >> 3 makes bytes that vary along the file, so misplaced or repeated chunks would
    // show. For example, i = 1 gives 989, stored as its low 8 bits, 221.
    for (size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>((i * 7919) >> 3);
    server.on("GET", "/update.bin").reply(200, package, "application/octet-stream");
    server.on("GET", "/gone.bin").reply(404, "no such package", "text/plain");

    const auto path = directory / "update.bin";
    const auto result = client->get(server.url("/update.bin")).download_to(path);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->bytes, package.size());
    EXPECT_TRUE(test::file_bytes(path) == package);

    // A 404 is still a result: its body is written over the same path, and its status is kept.
    const auto missing = client->get(server.url("/gone.bin")).download_to(path);
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(test::file_bytes(path), "no such package");
}

TEST_F(HttpDownloadTest, FailureLeavesNoFile) {
    // The reply sends one MiB of the three it announces, then closes.
    server.on("GET", "/cut.bin").reply_cut_short(200, std::string(1024 * 1024, 'x'), 3 * 1024 * 1024);
    server.on("GET", "/drop.bin").close_without_reply();

    for (const char* route : {"/cut.bin", "/drop.bin"}) {
        SCOPED_TRACE(route);
        const auto path = directory / "partial.bin";
        const auto result = client->get(server.url(route)).download_to(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, HttpErrorKind::Other) << result.error().message();
        // Neither failure may leave a partial file behind.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(HttpDownloadTest, DownloadsHaveTheirOwnLimit) {
    HttpClientOptions options{kUserAgent};
    // The download limit is set apart from the answer cap: 64 KiB fits and 64 KiB + 1 does not.
    options.download_limit_bytes = 64 * 1024;
    const auto limited = make_client(options);
    ASSERT_NE(limited, nullptr);
    server.on("GET", "/fits.bin").reply(200, std::string(64 * 1024, 'x'), "application/octet-stream");
    server.on("GET", "/over.bin").reply(200, std::string(64 * 1024 + 1, 'x'), "application/octet-stream");
    const auto path = directory / "package.bin";

    const auto fits = limited->get(server.url("/fits.bin")).download_to(path);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(fits->bytes, 64u * 1024);

    const auto over = limited->get(server.url("/over.bin")).download_to(path);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, HttpErrorKind::TooLarge) << over.error().message();
    EXPECT_FALSE(std::filesystem::exists(path));

    // The caller may allow more for one request.
    const auto allowed = limited->get(server.url("/over.bin")).max_bytes(128 * 1024).download_to(path);
    ASSERT_TRUE(allowed) << allowed.error().message();
    EXPECT_EQ(allowed->bytes, 64u * 1024 + 1);
}

TEST_F(HttpDownloadTest, UncreatableFileIsAnErrorBeforeAnyRequest) {
    // The file's folder does not exist, so the error comes before the server sees anything.
    const auto result = client->get(server.url("/x")).download_to(directory / "no-such-dir" / "x.bin");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Other);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpThreadsTest, OneClientServesManyThreadsAtOnce) {
    // Each reply echoes its request, so a response delivered to the wrong thread shows.
    server.on("POST", "/echo").reply_with([](const RecordedRequest& request) {
        test::ScriptedReply reply;
        reply.body = request.body;
        return reply;
    });
    // Eight threads of 20 requests each make 160 requests, and every one must come back matched.
    constexpr int kThreads = 8;
    constexpr int kRequestsPerThread = 20;
    std::atomic<int> matched{0};
    // Each thread writes only its own slot, so no lock is needed. Only the first failure of each
    // thread is kept.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequestsPerThread; ++i) {
                const nlohmann::json body = {{"thread", t}, {"request", i}};
                const auto response = client->post(server.url("/echo")).json_body(body).send();
                // The echo returns the sent bytes, and dump() writes the same sorted compact form
                // as json_body, so the two strings must be equal.
                if (response && response->status == 200 && response->body == body.dump()) {
                    ++matched;
                } else if (failures[t].empty()) {
                    failures[t] = response ? response->body : response.error().message();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(matched.load(), kThreads * kRequestsPerThread);
    for (const auto& failure : failures)
        EXPECT_EQ(failure, "");
}

// The fixture's script rules that other tests rely on.
TEST_F(TestServerTest, RepliesInOrderThenTheLastRepeatsUntilRescripted) {
    const auto statuses = [&](int count) {
        std::vector<int> seen;
        for (int i = 0; i < count; ++i) {
            const auto response = client->get(server.url("/r")).send();
            seen.push_back(response ? response->status : -1);
        }
        return seen;
    };
    // A route that has never been scripted answers 404.
    EXPECT_EQ(statuses(1), std::vector<int>{404});  // not scripted yet

    server.on("GET", "/r").reply(503).reply(200, "ok");
    // Replies are served in order, and the last one repeats.
    EXPECT_EQ(statuses(3), (std::vector<int>{503, 200, 200}));

    server.on("GET", "/r").reply(201).reply(202);  // on() starts over
    EXPECT_EQ(statuses(3), (std::vector<int>{201, 202, 202}));

    auto script = server.on("GET", "/r").reply(204);
    EXPECT_EQ(statuses(1), std::vector<int>{204});
    script.reply(205);  // the repeating reply has served: this one takes its place
    EXPECT_EQ(statuses(2), (std::vector<int>{205, 205}));

    server.on("GET", "/r");  // a fresh script: nothing until scripted
    EXPECT_EQ(statuses(1), std::vector<int>{404});
    // 1 + 3 + 3 + 1 + 2 + 1 gives 11 requests to /r, counting the 404s.
    EXPECT_EQ(server.requests("GET", "/r").size(), 11u);
}

}  // namespace
}  // namespace zelo
