// Must not compile: code outside zelo_base may not include that library's private headers.
#include "base/url_record.hpp"

int main() {
    return 0;
}
