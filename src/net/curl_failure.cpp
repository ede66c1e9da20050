#include "net/curl_failure.hpp"

#include <cerrno>

namespace zelo::net_detail {

HttpErrorKind classify_curl_failure(CURLcode code, long os_error) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return HttpErrorKind::Connect;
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
