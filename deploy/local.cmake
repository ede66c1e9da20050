# Local deployment: every service is a stand-in from tools/devstack on 127.0.0.1, so the program can be run and
# tested on one machine with the demo account. The keys and client ids below belong to the stand-ins only.

# The ports lie below Linux's ephemeral range (32768 and up): no port the kernel hands out, to a test's own
# server or to an outgoing connection, can be one of them.
set(ZELO_DASHBOARD_ORIGIN "http://127.0.0.1:27820")
# The host of the service's web sign-in and connect pages, compared with a URL's host alone: the dashboard
# stand-in reached by the name localhost, so that its connect pages are told from the dashboard on 127.0.0.1.
set(ZELO_CONNECT_HOST "localhost")
set(ZELO_IDENTITY_TOOLKIT_ORIGIN "http://127.0.0.1:27821")
set(ZELO_SECURE_TOKEN_ORIGIN "http://127.0.0.1:27821")
set(ZELO_FUNCTIONS_ORIGIN "http://127.0.0.1:27822")
set(ZELO_DATABASE_ORIGIN "http://127.0.0.1:27823")
set(ZELO_DATABASE_PROJECT "zelo-local")
set(ZELO_GOOGLE_ACCOUNTS_ORIGIN "http://127.0.0.1:27824")
set(ZELO_GOOGLE_TOKEN_ORIGIN "http://127.0.0.1:27824")
set(ZELO_UPDATE_ORIGIN "http://127.0.0.1:27825")
set(ZELO_APP_DOMAINS "127.0.0.1;localhost;zelo.localhost;app.zelo.localhost")

# 39 characters, like the real service's web API key.
set(ZELO_WEB_API_KEY "AIzaLocalDevstackKey0000000000000000000")
# OAuth clients: 72 characters each; the redirect scheme is the reverse-domain form of the installed-app client.
set(ZELO_OAUTH_DESKTOP_CLIENT_ID "100000000001-localdevstackdesktopclient000000.apps.googleusercontent.com")
set(ZELO_OAUTH_DESKTOP_CLIENT_SECRET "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")
set(ZELO_OAUTH_INSTALLED_CLIENT_ID "100000000002-localdevstackinstalledclient0000.apps.googleusercontent.com")

# Base64 of the minisign public-key file whose secret half signs the stand-in's update packages
# (tools/devstack/keys/update-signing.key, a local test key with no password).
set(ZELO_UPDATE_PUBLIC_KEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTE2NUQyMkM3Rjk3NzhGRApSV1Q5ZUpkL0xOSmw0ZjhZY2EzZDBFb1dubTBURHI3dm9sa2xwemg1U3BIOWRVL0VCSitmU01hUgo=")
