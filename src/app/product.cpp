/*
 * Builds the OAuth redirect scheme by reversing the dot-separated labels of the installed-app
 * client identifier.
 */
#include "app/product.hpp"

#include "app/deployment.hpp"
#include "base/text.hpp"

namespace zelo::app {

std::string redirect_scheme() {
    // "123-abc.apps.googleusercontent.com" becomes "com.googleusercontent.apps.123-abc".
    auto labels = split_on(deployment::kOAuthInstalledClientId, '.');
    std::string scheme;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        // A dot goes only between labels, never before the first.
        if (!scheme.empty()) {
            scheme += '.';
        }
        scheme += *it;
    }
    return scheme;
}

}  // namespace zelo::app
