#include "bench/signed_in_stand_ins.hpp"

#include <chrono>
#include <stdexcept>

#include "account/identity_client.hpp"
#include "account/session.hpp"
#include "support/child_process.hpp"

namespace zelo::bench {
namespace {

using namespace std::chrono_literals;

account::Session sign_in_demo(const devstack::Devstack& stand_ins) {
    auto client = HttpClient::create({"ZeloBench/1"});
    // Without an HTTP client nothing can be signed in, so the constructor fails as a whole.
    if (!client)
        throw std::runtime_error("no HTTP client");
    const account::ServiceEndpoints endpoints{
        stand_ins.identity_origin(), stand_ins.identity_origin(), {}, {}, stand_ins.web_api_key()};
    const auto demo = devstack::demo_account();
    auto answer = account::call_identity_api(
        account::new_api_client(*client, endpoints), "accounts:signInWithPassword",
        {{"email", demo.email}, {"password", demo.password}, {"returnSecureToken", true}});
    if (!answer)
        throw std::runtime_error("the stand-in refused the demo account");
    return account::session_from_sign_in(*answer, demo.email);
}

// Stored where and as the program keeps it, through the same Secret Service a user's desktop offers.
void keep_session(const account::Session& session) {
    // The session text is passed as $0, so printf writes it to secret-tool's stdin without the
    // shell ever parsing it as part of the script.
    auto stored = test::run_command({"sh", "-c",
                                     "printf '%s' \"$0\" | secret-tool store --label=Zelo service 'Zelo for "
                                     "Windows' user session",
                                     account::write_stored_session(session)},
                                    test::current_environment(), 10s);
    // A failed launch, a timeout or a non-zero exit all throw.
    if (!stored || stored->exit_code != 0)
        throw std::runtime_error("secret-tool could not keep the session");
}

}  // namespace

void forget_stored_session() {
    (void)test::run_command({"secret-tool", "clear", "service", "Zelo for Windows", "user", "session"},
                            test::current_environment(), 10s);
}

SignedInStandIns::SignedInStandIns()
    : m_stand_ins(std::make_unique<devstack::Devstack>(
          devstack::Ports{ZELO_BENCH_DASHBOARD_PORT, ZELO_BENCH_IDENTITY_PORT, ZELO_BENCH_FUNCTIONS_PORT,
                          ZELO_BENCH_DATABASE_PORT, ZELO_BENCH_GOOGLE_PORT, ZELO_BENCH_UPDATE_PORT},
          ZELO_BENCH_WEB_API_KEY)) {
    forget_stored_session();
    keep_session(sign_in_demo(*m_stand_ins));
}

SignedInStandIns::~SignedInStandIns() {
    forget_stored_session();
}

}  // namespace zelo::bench
