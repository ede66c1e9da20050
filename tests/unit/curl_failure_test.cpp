// The HTTP client's classification of libcurl failures, over (libcurl code, OS error) pairs that real
// transfers produce. A white-box test: it builds as part of zelo_net to reach the private classifier.
#include "net/curl_failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace zelo::net_detail {
namespace {

TEST(CurlFailure, CodeAndOsErrorDecideTheKind) {
    struct Case {
        const char* name;
        CURLcode code;
        long os_error;
        HttpErrorKind kind;
    };
    const Case cases[] = {
        {"connection refused", CURLE_COULDNT_CONNECT, ECONNREFUSED, HttpErrorKind::Connect},
        // A SYN that is never answered: still no connection, not a time-out of a live exchange.
        {"connect timed out in the kernel", CURLE_COULDNT_CONNECT, ETIMEDOUT, HttpErrorKind::Connect},
        {"unresolvable host", CURLE_COULDNT_RESOLVE_HOST, 0, HttpErrorKind::Connect},
        {"unresolvable proxy", CURLE_COULDNT_RESOLVE_PROXY, 0, HttpErrorKind::Connect},
        // Connected, but not securely: a handshake that failed, a certificate that was refused, or this
        // side's TLS set-up. None of these says the network is down.
        {"TLS handshake failed", CURLE_SSL_CONNECT_ERROR, 0, HttpErrorKind::Tls},
        {"TLS handshake cut off by the peer", CURLE_SSL_CONNECT_ERROR, ECONNRESET, HttpErrorKind::Tls},
        {"certificate refused", CURLE_PEER_FAILED_VERIFICATION, 0, HttpErrorKind::Tls},
        {"no cipher in common", CURLE_SSL_CIPHER, 0, HttpErrorKind::Tls},
        {"issuer check failed", CURLE_SSL_ISSUER_ERROR, 0, HttpErrorKind::Tls},
        {"pinned key differs", CURLE_SSL_PINNEDPUBKEYNOTMATCH, 0, HttpErrorKind::Tls},
        {"certificate status invalid", CURLE_SSL_INVALIDCERTSTATUS, 0, HttpErrorKind::Tls},
        {"trusted certificates unreadable", CURLE_SSL_CACERT_BADFILE, 0, HttpErrorKind::Tls},
        {"time limit", CURLE_OPERATION_TIMEDOUT, 0, HttpErrorKind::Timeout},
        // The peer vanished mid-exchange and TCP gave up retransmitting: libcurl reports a receive or send
        // error, and only the OS error tells it was a time-out.
        {"receive timed out", CURLE_RECV_ERROR, ETIMEDOUT, HttpErrorKind::Timeout},
        {"send timed out", CURLE_SEND_ERROR, ETIMEDOUT, HttpErrorKind::Timeout},
        {"receive reset by the peer", CURLE_RECV_ERROR, ECONNRESET, HttpErrorKind::Other},
        {"send on a closed connection", CURLE_SEND_ERROR, EPIPE, HttpErrorKind::Other},
        {"receive error without an OS error", CURLE_RECV_ERROR, 0, HttpErrorKind::Other},
        {"closed without an answer", CURLE_GOT_NOTHING, 0, HttpErrorKind::Other},
        // A stale OS error from earlier in the transfer does not turn other failures into time-outs.
        {"body cut short after an earlier time-out", CURLE_PARTIAL_FILE, ETIMEDOUT, HttpErrorKind::Other},
        {"scheme refused", CURLE_UNSUPPORTED_PROTOCOL, 0, HttpErrorKind::Other},
        {"writer refused the data", CURLE_WRITE_ERROR, 0, HttpErrorKind::Other},
        {"announced length over the limit", CURLE_FILESIZE_EXCEEDED, 0, HttpErrorKind::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_curl_failure(c.code, c.os_error), c.kind);
    }
}

}  // namespace
}  // namespace zelo::net_detail
