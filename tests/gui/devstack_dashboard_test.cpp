// The stand-in dashboard's notifications button in the real web engine: a click on the signed-in dashboard
// adds one notification for that user, and a page of another origin on the same host, which the browser
// sends the session cookie from, adds none. Needs a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "devstack/devstack.hpp"
#include "gui/main_loop.hpp"
#include "net/http_client.hpp"
#include "support/json_post.hpp"
#include "support/test_desktop.hpp"
#include "support/test_server.hpp"

namespace zelo::devstack {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DashboardButton : public testing::Test {
  protected:
    void SetUp() override {
        ZELO_REQUIRE_TEST_DESKTOP(Display);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "cannot open the display " << std::getenv("DISPLAY");
        auto client = HttpClient::create({"ZeloTest/1.0"});
        ASSERT_TRUE(client) << client.error().message();
        m_client = *client;
        // A cookie jar of this test's own, shared by every page the view shows.
        m_context = webkit_web_context_new_ephemeral();
        m_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(m_context));
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(m_window), 800, 600);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);
    }

    void TearDown() override {
        if (m_window != nullptr)
            gtk_widget_destroy(m_window);
        if (m_context != nullptr)
            g_object_unref(m_context);
        test::pump_for(50ms);
    }

    // The JSON answer of a POST that must succeed.
    json post(const std::string& url, const json& body, const std::string& bearer = {}) {
        const HttpResponse response = test::post_json(*m_client, url, body, bearer);
        EXPECT_EQ(response.status, 200) << response.body;
        return json::parse(response.body, nullptr, false);
    }

    // SCRIPT's value in the shown page, as text; "error: ..." when it throws or the engine does not answer.
    std::string evaluate(const std::string& script) {
        struct Outcome {
            bool done = false;
            std::string text;
        };
        // Shared with the callback, which may come after a time-out.
        auto outcome = std::make_shared<Outcome>();
        webkit_web_view_evaluate_javascript(
            m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value != nullptr) {
                    gchar* text = jsc_value_to_string(value);
                    (*out)->text = text != nullptr ? text : "";
                    g_free(text);
                    g_object_unref(value);
                } else {
                    (*out)->text = std::string("error: ") + (error != nullptr ? error->message : "?");
                    g_clear_error(&error);
                }
                (*out)->done = true;
            },
            new std::shared_ptr<Outcome>(outcome));
        if (!test::pump_until([&] { return outcome->done; }, 10s))
            return "error: no answer";
        return outcome->text;
    }

    // Waits until SCRIPT gives `expected`; says whether it did.
    bool wait_for(const std::string& script, const std::string& expected) {
        std::string last;
        const bool met = test::pump_until(
            [&] {
                last = evaluate(script);
                return last == expected;
            },
            15s);
        if (!met)
            ADD_FAILURE() << script << " gave " << last << ", not " << expected;
        return met;
    }

    // The ids of the demo user's notifications, as the program's query returns them.
    std::vector<std::string> demo_notifications(const std::string& id_token) {
        const json query = {{"structuredQuery", {{"from", json::array({{{"collectionId", "items"}}})}}}};
        std::vector<std::string> ids;
        for (const json& row : post(m_stack.database_origin() +
                                        "/v1/projects/zelo-local/databases/(default)/"
                                        "documents/notifications/" +
                                        demo_account().uid + ":runQuery",
                                    query, id_token)) {
            if (row.contains("document"))
                ids.push_back(row["document"].value("name", ""));
        }
        return ids;
    }

    Devstack m_stack;
    std::shared_ptr<HttpClient> m_client;
    WebKitWebContext* m_context = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
};

TEST_F(DashboardButton, AddsOneForTheSignedInUserAndNoneForAnotherOrigin) {
    const std::string id_token =
        post(m_stack.identity_origin() + "/v1/accounts:signInWithPassword?key=" + m_stack.web_api_key(),
             {{"email", demo_account().email},
              {"password", demo_account().password},
              {"returnSecureToken", true}})
            .value("idToken", "");
    const std::string custom_token =
        post(m_stack.functions_origin() + "/mintWebSSOToken", {{"data", json::object()}}, id_token)["result"]
            .value("customToken", "");
    webkit_web_view_load_uri(
        m_view, (m_stack.dashboard_origin() + "/dashboard?zelo_auth_token=" + custom_token).c_str());
    ASSERT_TRUE(wait_for("document.body ? document.body.dataset.signedIn : ''", "yes"));

    EXPECT_EQ(evaluate("document.getElementById('add-notification').click(); 'clicked'"), "clicked");
    ASSERT_TRUE(wait_for("document.getElementById('notification-status').textContent",
                         "Added. Zelo shows it within 20 seconds."));
    const std::vector<std::string> added = demo_notifications(id_token);
    ASSERT_EQ(added.size(), 1u);

    // Another origin on 127.0.0.1 is the same site, so the browser sends the session cookie with its POST.
    test::TestServer outsider;
    outsider.on("GET", "/").reply(200, "<!DOCTYPE html><title>outside</title><p>outside</p>", "text/html");
    webkit_web_view_load_uri(m_view, outsider.url("/").c_str());
    ASSERT_TRUE(wait_for("document.title", "outside"));
    evaluate("window.__sent = 'pending'; fetch('" + m_stack.dashboard_origin() +
             "/api/notifications', {method: 'POST', credentials: 'include', mode: 'no-cors'})"
             ".then(function () { window.__sent = 'answered'; }, function (e) { window.__sent = 'failed: ' + "
             "e; });"
             " 0");
    ASSERT_TRUE(wait_for("window.__sent", "answered"));
    EXPECT_EQ(demo_notifications(id_token), added);
}

}  // namespace
}  // namespace zelo::devstack
