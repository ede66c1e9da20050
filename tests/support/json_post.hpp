// A JSON POST through the program's HTTP client, for tests that talk to the service stand-ins: a 20 s limit,
// a bearer token when one is given, and a transport failure that fails the test. Test thread only.
// Header-only, for tests that link zelo_net.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "net/http_client.hpp"

namespace zelo::test {

// The answer; an empty one, with the test failed, when the request could not be made.
inline HttpResponse post_json(HttpClient& client, const std::string& url, const nlohmann::json& body,
                              const std::string& bearer = {}) {
    auto request = client.post(url).json_body(body).timeout_seconds(20);
    if (!bearer.empty())
        request.bearer(bearer);
    auto response = request.send();
    if (!response) {
        ADD_FAILURE() << response.error().message();
        return {};
    }
    return *response;
}

}  // namespace zelo::test
