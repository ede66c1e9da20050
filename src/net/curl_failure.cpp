#include "net/curl_failure.hpp"

#include <cerrno>

namespace zelo::net_detail {

HttpErrorKind classify_curl_failure(CURLcode code, long os_error) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return HttpErrorKind::Connect;
        // The peer answered but the connection could not be secured. Calling that "offline" would send the
        // user to check a network that works, while a proxy, a captive portal or a forged certificate is what
        // stands in the way.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
        // The TLS set-up on this side (trusted certificates, revocation lists, engines, client certificates):
        // still no secure connection, and still not a sign of being offline.
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return HttpErrorKind::Tls;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::Timeout;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpErrorKind::TooLarge;
        // TCP gave up on an exchange in progress (the peer or the path went away): libcurl names only the
        // direction, the kernel's error says it was a time-out, which is what the user should hear.
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return os_error == ETIMEDOUT ? HttpErrorKind::Timeout : HttpErrorKind::Other;
        default:
            return HttpErrorKind::Other;
    }
}

}  // namespace zelo::net_detail
