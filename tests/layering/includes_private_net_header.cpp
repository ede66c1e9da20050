// Must not compile: code outside zelo_net may not include that library's private headers.
#include "net/curl_failure.hpp"

int main() {
    return 0;
}
