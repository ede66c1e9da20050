// The updater against a loopback update server: its settings, the check, the download beside the program,
// the signature check and the hand-over to the shell's installer (the fake shell records it).
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_folder.hpp"
#include "support/test_server.hpp"
#include "update/updater.hpp"

namespace zelo::update {
namespace {

using nlohmann::json;
using test::FakeShell;
using test::TempFolder;
using test::TestServer;

// ZELO_SOURCE_DIR gives the source tree's root, so the fixtures are found whatever the test's
// working directory.
const std::filesystem::path kFixtures = std::filesystem::path(ZELO_SOURCE_DIR) / "tests/unit/update_fixtures";

std::string fixture_bytes(std::string_view name) {
    return test::file_bytes(kFixtures / name);
}

// The deployment's key for the local stand-ins, configured as the program configures it.
std::string deployment_public_key() {
    // The key file's raw bytes are base64-encoded, the form in which the "pubkey" setting holds
    // them.
    return base64_encode(
        test::file_bytes(std::filesystem::path(ZELO_SOURCE_DIR) / "tools/devstack/keys/update-signing.pub"));
}

// The "installMode" given here is the mode that install_update is later called with, as the
// recorded shell calls end in "passive".
json updater_settings(const std::string& endpoint) {
    return {{"endpoints", {endpoint}},
            {"pubkey", deployment_public_key()},
            {"windows", {{"installMode", "passive"}}}};
}

// Without settings, the context has no "updater" entry, which building reports as "the updater has
// no settings". The running version 0.3.0 is what checks compare offered versions against, and
// what the User-Agent carries.
shell::AppContext context_with(std::optional<json> settings) {
    shell::AppContext context = test::minimal_context();
    context.product_info.version = *parse_semver("0.3.0");
    if (settings) {
        context.config.service_settings["updater"] = *settings;
    }
    return context;
}

// Builds a manifest with a single platform entry. Its notes and pub_date are what the check test
// expects to be passed through into AvailableUpdate.
std::string manifest_text(std::string_view version, std::string_view platform, const std::string& url,
                          const std::string& signature) {
    return json{{"version", version},
                {"notes", "Faster start"},
                {"pub_date", "2026-12-14T09:00:00Z"},
                {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}}
        .dump();
}

// Masks off everything but the permission bits, so the comparison with owner read and write is not
// disturbed by the file type.
std::filesystem::perms mode_of(const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

// The program's folder as the update left it: every name in it but the program's own.
std::vector<std::string> left_beside(const std::filesystem::path& executable) {
    // Directory iteration order is unspecified, so callers either sort the names or compare
    // against a list of zero or one name.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(executable.parent_path())) {
        if (entry.path() != executable) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// A fake shell whose program lives in a temp folder, a loopback update server and an updater made the way
// the program makes it, but with a key that need not be read (for the steps before the signature check).
struct UpdaterFixture {
    // Members are built in declaration order, so the server exists before the shell's context asks
    // it for the manifest URL. Reordering these fields would break that.
    TempFolder folder;
    TestServer server;
    FakeShell shell{context_with(updater_settings(server.url("/manifest.json")))};

    UpdaterFixture() {
        // The shell's executable is moved into the temp folder, so downloads land there and
        // left_beside inspects only that folder.
        shell.executable = folder.path() / "zelo";
        // Known contents let the download test confirm the running program was not overwritten.
        test::write_file_bytes(shell.executable, "the running program");
    }

    // Builds a PackageUpdater directly with an empty MinisignPublicKey, bypassing build_updater's
    // key parsing. The timeouts default to 30 seconds for the manifest and 3600 for the package,
    // and tests shorten them to provoke time-outs. A failing HttpClient::create throws, so the
    // test stops with the client's message.
    std::unique_ptr<PackageUpdater> updater(std::chrono::seconds manifest_timeout = std::chrono::seconds{30},
                                            std::chrono::seconds package_timeout = std::chrono::seconds{
                                                3600}) {
        UpdaterBuilder builder = new_updater_builder(shell);
        builder.manifest_timeout = manifest_timeout;
        builder.package_timeout = package_timeout;
        auto client = HttpClient::create(builder.http);
        if (!client) {
            throw std::runtime_error(client.error().message());
        }
        return std::make_unique<PackageUpdater>(shell, std::move(builder), MinisignPublicKey{}, *client);
    }

    // The platform is this build's, and the package URL points at /zelo-0.4.0 on the fixture's
    // server. The signature can be replaced to feed the verification cases.
    AvailableUpdate update(std::string signature = "c2ln") const {
        AvailableUpdate update;
        update.version = "0.4.0";
        update.current_version = "0.3.0";
        update.platform = std::string(current_update_platform());
        update.package = {server.url("/zelo-0.4.0"), std::move(signature)};
        return update;
    }

    // Matches any recorded call that begins with install_update, including one the fake shell was
    // told to fail.
    bool shell_was_asked_to_install() const {
        for (const auto& call : shell.calls) {
            if (call.starts_with("install_update")) {
                return true;
            }
        }
        return false;
    }
};

TEST(UpdaterSettings, ReadsTheContextsSettingsAndRefusesUnusableOnes) {
    // Both an https endpoint and an http loopback endpoint are accepted, and their order is kept.
    const auto good =
        read_updater_settings({{"endpoints", {"https://u.example/latest.json", "http://127.0.0.1:1/m"}},
                               {"pubkey", "a2V5"},
                               {"windows", {{"installMode", "basicUi"}}}});
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->endpoints,
              (std::vector<std::string>{"https://u.example/latest.json", "http://127.0.0.1:1/m"}));
    EXPECT_EQ(good->public_key, "a2V5");
    EXPECT_EQ(good->install_mode, "basicUi");

    // When "windows" or its installMode is absent, the install mode falls back to "passive".
    const auto without_mode =
        read_updater_settings({{"endpoints", {"https://u.example/m"}}, {"pubkey", "a2V5"}});
    ASSERT_TRUE(without_mode) << without_mode.error();
    EXPECT_EQ(without_mode->install_mode, "passive");

    struct Case {
        const char* name;
        json settings;
        const char* error;
    };
    // A string in place of the endpoint list, and an empty list, both count as no endpoints. An
    // empty pubkey counts as no key. Each error is compared as exact text.
    const std::vector<Case> cases = {
        {"not an object", json::array({"https://u.example/m"}), "the updater settings are not an object"},
        {"no endpoints", {{"pubkey", "a2V5"}}, "the updater has no endpoints"},
        {"empty endpoint list",
         {{"endpoints", json::array()}, {"pubkey", "a2V5"}},
         "the updater has no endpoints"},
        {"endpoints a string",
         {{"endpoints", "https://u.example/m"}, {"pubkey", "a2V5"}},
         "the updater has no endpoints"},
        {"endpoint not a string",
         {{"endpoints", {7}}, {"pubkey", "a2V5"}},
         "an update endpoint is not an http or https URL"},
        {"endpoint not a URL",
         {{"endpoints", {"latest.json"}}, {"pubkey", "a2V5"}},
         "an update endpoint is not an http or https URL"},
        {"no key", {{"endpoints", {"https://u.example/m"}}}, "the updater has no public key"},
        {"empty key",
         {{"endpoints", {"https://u.example/m"}}, {"pubkey", ""}},
         "the updater has no public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = read_updater_settings(c.settings);
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error(), c.error);
    }
}

// The builder keeps the shell's address rather than a copy, leaves settings_error empty when the
// settings read, and derives the User-Agent from the running version. The download limit stays at
// the HttpClientOptions default.
TEST(UpdaterBuilder, TakesSettingsVersionAndUserAgentFromTheContext) {
    FakeShell shell(context_with(updater_settings("https://u.example/latest.json")));
    const UpdaterBuilder builder = new_updater_builder(shell);
    EXPECT_EQ(builder.shell, &shell);
    EXPECT_EQ(builder.settings_error, "");
    EXPECT_EQ(builder.settings.endpoints, std::vector<std::string>{"https://u.example/latest.json"});
    EXPECT_EQ(builder.settings.public_key, deployment_public_key());
    EXPECT_EQ(builder.settings.install_mode, "passive");
    EXPECT_EQ(builder.running_version.to_string(), "0.3.0");
    EXPECT_EQ(builder.platform, current_update_platform());
    EXPECT_EQ(builder.http.user_agent, "ZeloWindows/0.3.0");
    EXPECT_EQ(builder.http.download_limit_bytes, HttpClientOptions{}.download_limit_bytes);
}

// Key errors share a fixed prefix followed by the key parser's own detail, so only the start of
// the message is compared.
TEST(UpdaterBuilder, UnusableSettingsOrKeyMakeNoUpdater) {
    struct Case {
        const char* name;
        std::optional<json> settings;
        const char* error_start;
    };
    const std::vector<Case> cases = {
        {"no updater settings", std::nullopt, "the updater has no settings"},
        {"no endpoint", json{{"pubkey", deployment_public_key()}}, "the updater has no endpoints"},
        {"key not base64", json{{"endpoints", {"https://u.example/m"}}, {"pubkey", "not base64!"}},
         "the update public key is not usable: "},
        {"key of another format",
         json{{"endpoints", {"https://u.example/m"}},
              {"pubkey", base64_encode("-----BEGIN PUBLIC KEY-----\n")}},
         "the update public key is not usable: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell shell(context_with(c.settings));
        const auto updater = build_updater(new_updater_builder(shell));
        ASSERT_FALSE(updater);
        EXPECT_TRUE(updater.error().starts_with(c.error_start)) << updater.error();
    }
}

// What the check makes of each answer of the update server (platform: this build's).
TEST(UpdaterCheck, OffersOnlyANewerVersionWithThisPlatformsPackage) {
    // The platform is taken at run time, so the manifests name whichever platform this build
    // reports.
    const std::string platform(current_update_platform());
    const std::string package_url = "https://u.example/zelo-0.4.0";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> offered;  // the version offered; nullopt: none
        std::string error;                   // when not empty: the check fails with this start
    };
    // A status of 204 means no update. A version that is not newer is no update even when this
    // platform is missing. A newer version without this platform is an error, because then there
    // would be an offer the updater cannot fetch. Statuses other than 200 and 204 fail, including
    // a 302 without a target.
    const std::vector<Case> cases = {
        {"newer", 200, manifest_text("0.4.0", platform, package_url, "c2ln"), "0.4.0", ""},
        {"newer pre-release", 200, manifest_text("0.4.0-beta.1", platform, package_url, "c2ln"),
         "0.4.0-beta.1", ""},
        {"same", 200, manifest_text("0.3.0", platform, package_url, "c2ln"), std::nullopt, ""},
        {"same with build metadata", 200, manifest_text("0.3.0+7", platform, package_url, "c2ln"),
         std::nullopt, ""},
        {"older", 200, manifest_text("0.2.9", platform, package_url, "c2ln"), std::nullopt, ""},
        {"pre-release of the running version", 200,
         manifest_text("0.3.0-rc.1", platform, package_url, "c2ln"), std::nullopt, ""},
        {"no content", 204, "", std::nullopt, ""},
        {"same, without this platform", 200, manifest_text("0.3.0", "other-os", package_url, "c2ln"),
         std::nullopt, ""},
        {"newer, without this platform", 200, manifest_text("0.4.0", "other-os", package_url, "c2ln"),
         std::nullopt, "the update manifest has no package for " + platform},
        {"server error", 500, manifest_text("0.4.0", platform, package_url, "c2ln"), std::nullopt,
         "the update server answered with status 500"},
        {"not found", 404, "", std::nullopt, "the update server answered with status 404"},
        {"redirect without a target", 302, "", std::nullopt, "the update server answered with status 302"},
        {"bad JSON", 200, "{\"version\": ", std::nullopt, "the update manifest is not valid: not JSON"},
        {"version not SemVer", 200, manifest_text("0.4", platform, package_url, "c2ln"), std::nullopt,
         "the update manifest is not valid: \"version\" is not a semantic version"},
    };
    // One fixture and one updater serve every case. The manifest reply is replaced before each
    // check, and each check makes one request.
    UpdaterFixture fixture;
    auto updater = fixture.updater();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.server.on("GET", "/manifest.json").reply(c.status, c.body);
        const auto check = updater->check_for_update();
        // Error cases compare only the start of the message and skip the offered-update checks.
        if (!c.error.empty()) {
            ASSERT_FALSE(check);
            EXPECT_TRUE(check.error().starts_with(c.error)) << check.error();
            continue;
        }
        ASSERT_TRUE(check) << check.error();
        // A successful check either holds an update or holds none, and which one must match the
        // case.
        ASSERT_EQ(check->has_value(), c.offered.has_value());
        if (c.offered) {
            const AvailableUpdate& update = **check;
            EXPECT_EQ(update.version, *c.offered);
            EXPECT_EQ(update.current_version, "0.3.0");
            EXPECT_EQ(update.notes, "Faster start");
            EXPECT_EQ(update.pub_date, "2026-12-14T09:00:00Z");
            EXPECT_EQ(update.platform, platform);
            EXPECT_EQ(update.package.url, package_url);
            EXPECT_EQ(update.package.signature, "c2ln");
        }
    }
    // The request count equals the case count, so no check retried or reused an earlier answer.
    // The User-Agent is checked on the first request.
    const auto requests = fixture.server.requests("GET", "/manifest.json");
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests.front().header("User-Agent"), "ZeloWindows/0.3.0");
}

TEST(UpdaterCheck, AnUnreachableSlowOrHugeServerIsAFailureNotAWait) {
    {
        SCOPED_TRACE("unreachable");
        // test::unused_port() gives a port with no listener, so the connection fails instead of
        // the check waiting.
        FakeShell shell(context_with(
            updater_settings("http://127.0.0.1:" + std::to_string(test::unused_port()) + "/manifest.json")));
        UpdaterBuilder builder = new_updater_builder(shell);
        // An empty key is enough here, because the check never reaches signature verification.
        auto updater = PackageUpdater(shell, builder, {}, *HttpClient::create(builder.http));
        const auto check = updater.check_for_update();
        ASSERT_FALSE(check);
        EXPECT_TRUE(check.error().starts_with("connection failed: ")) << check.error();
    }
    {
        // Reachable but not securely: the diagnostic line says so rather than "connection failed".
        SCOPED_TRACE("certificate not trusted");
        // The server presents a self-signed identity for 127.0.0.1. The connection is made, but
        // the certificate is not trusted, which yields the "secure connection failed" prefix.
        test::TestServer untrusted(test::self_signed_identity("127.0.0.1"));
        FakeShell shell(context_with(updater_settings(untrusted.url("/manifest.json"))));
        UpdaterBuilder builder = new_updater_builder(shell);
        auto updater = PackageUpdater(shell, builder, {}, *HttpClient::create(builder.http));
        const auto check = updater.check_for_update();
        ASSERT_FALSE(check);
        EXPECT_TRUE(check.error().starts_with("secure connection failed: SSL certificate problem: "))
            << check.error();
    }
    UpdaterFixture fixture;
    {
        SCOPED_TRACE("huge manifest");
        // One byte over kManifestLimitBytes is enough to end the check with "answer too large".
        fixture.server.on("GET", "/manifest.json").reply(200, std::string(kManifestLimitBytes + 1, ' '));
        const auto check = fixture.updater()->check_for_update();
        ASSERT_FALSE(check);
        EXPECT_TRUE(check.error().starts_with("answer too large: ")) << check.error();
    }
    {
        SCOPED_TRACE("server that does not answer within the manifest time-out");
        // The server waits five seconds before answering, and the updater below allows one second
        // for the manifest, so the request times out first.
        fixture.server.on("GET", "/manifest.json").reply_after(std::chrono::seconds{5}, 200, "{}");
        const auto check = fixture.updater(std::chrono::seconds{1})->check_for_update();
        ASSERT_FALSE(check);
        EXPECT_TRUE(check.error().starts_with("timed out: ")) << check.error();
    }
}

TEST(UpdaterDownload, WritesThePackageBesideTheProgramForItsOwnerOnly) {
    UpdaterFixture fixture;
    const std::string package_bytes = fixture_bytes("zelo-0.4.0-linux-x86_64");
    fixture.server.on("GET", "/zelo-0.4.0").reply(200, package_bytes, "application/octet-stream");
    // What an earlier run left when it was ended in the middle of a download goes; other files stay.
    const auto folder = fixture.shell.executable.parent_path();
    // A leftover has the form ".zelo." followed by twelve characters, and it is removed. The other
    // names differ by their characters, by being thirteen characters long, or by lacking the
    // leading dot, and they stay.
    test::write_file_bytes(folder / ".zelo.0123456789ab", "half a package");
    for (const char* name : {".zelo.notapackage", ".zelo.0123456789abc", "zelo.0123456789ab", "notes"}) {
        test::write_file_bytes(folder / name, "kept");
    }

    // download_update returns the path of the package it wrote.
    const auto package = fixture.updater()->download_update(fixture.update());
    ASSERT_TRUE(package) << package.error();
    auto names = left_beside(fixture.shell.executable);
    std::sort(names.begin(), names.end());
    // The folder should hold the kept files plus the new package; the half package is gone.
    std::vector<std::string> expected{".zelo.0123456789abc", ".zelo.notapackage",
                                      package->filename().string(), "notes", "zelo.0123456789ab"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(package->parent_path(), fixture.shell.executable.parent_path());
    EXPECT_NE(*package, fixture.shell.executable);
    EXPECT_EQ(test::file_bytes(*package), package_bytes);
    // Only the owner may read and write the package.
    EXPECT_EQ(mode_of(*package), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(test::file_bytes(fixture.shell.executable), "the running program");
    // Downloading alone does not hand the package to the installer.
    EXPECT_FALSE(fixture.shell_was_asked_to_install());
}

TEST(UpdaterDownload, AFailedDownloadLeavesNothingBesideTheProgram) {
    struct Case {
        const char* name;
        test::ScriptedReply reply;
        std::string error_start;
    };
    using Ending = test::ScriptedReply::Ending;
    // Builds a ScriptedReply. announced_length sets the length the reply claims; the cut-short
    // case claims 4096 for a four-byte body.
    auto reply = [](int status, std::string body, Ending ending, uint64_t announced_length) {
        test::ScriptedReply scripted;
        scripted.status = status;
        scripted.body = std::move(body);
        scripted.ending = ending;
        scripted.announced_length = announced_length;
        return scripted;
    };
    // Delays a reply by three seconds, past the one-second package limit set below.
    auto slow = [](test::ScriptedReply scripted) {
        scripted.delay = std::chrono::seconds{3};
        return scripted;
    };
    const std::vector<Case> cases = {
        {"not found", reply(404, "<h1>Not Found</h1>", Ending::Complete, 0),
         "Download request failed with status: 404"},
        {"server error", reply(503, "later", Ending::Complete, 0),
         "Download request failed with status: 503"},
        {"cut short", reply(200, "half", Ending::CutShort, 4096), "request failed: "},
        {"closed without a reply", reply(200, "", Ending::CloseWithoutReply, 0), "request failed: "},
        // Past the whole download's limit (a second here), however alive the connection looks.
        {"too slow", slow(reply(200, "late", Ending::Complete, 0)), "timed out: "},
    };
    UpdaterFixture fixture;
    // The package time-out is one second, which the slow case exceeds.
    auto updater = fixture.updater(std::chrono::seconds{30}, std::chrono::seconds{1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.server.on("GET", "/zelo-0.4.0").reply(c.reply);
        const auto package = updater->download_update(fixture.update());
        ASSERT_FALSE(package);
        // Status failures have fixed messages and are compared whole. The others carry the
        // client's detail after their prefix.
        if (c.error_start.starts_with("Download")) {
            EXPECT_EQ(package.error(), c.error_start);
        } else {
            EXPECT_TRUE(package.error().starts_with(c.error_start)) << package.error();
        }
        // After each failure the folder holds nothing but the program, so no partial download is
        // left.
        EXPECT_EQ(left_beside(fixture.shell.executable), std::vector<std::string>{});
    }
    EXPECT_FALSE(fixture.shell_was_asked_to_install());
}

TEST(UpdaterDownload, WithoutTheProgramsPathNothingIsFetched) {
    UpdaterFixture fixture;
    // With the executable path failing, there is no folder to write into. The download is refused
    // before any request is made, and the server records none.
    fixture.shell.failing_operations = {"executable_path"};
    const auto package = fixture.updater()->download_update(fixture.update());
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error(), "the program's own file is unknown: no executable path");
    EXPECT_TRUE(fixture.server.requests().empty());
}

// Signatures that cannot even be read are refused before any key is consulted.
TEST(UpdaterSignature, AnUnreadableSignatureDeletesThePackage) {
    struct Case {
        const char* name;
        std::string signature;
        const char* error_start;
    };
    // The manifest field must hold the base64 of the signature file. The file's raw text fails the
    // base64 decode. Decodable bytes that are not a signature fail when read.
    const std::vector<Case> cases = {
        {"not base64", "RWT9eJd/LNJl4 not base64!", "the package signature is not base64"},
        {"the .minisig file itself, not its base64", fixture_bytes("zelo-0.4.0-linux-x86_64.minisig"),
         "the package signature is not base64"},
        {"base64 of something else", base64_encode("untrusted comment: x\nnot a signature\n"),
         "the package signature cannot be read: "},
    };
    UpdaterFixture fixture;
    auto updater = fixture.updater();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The package is written again for each case, because a failed verification deletes it.
        const std::filesystem::path package = fixture.folder.path() / ".zelo.downloaded";
        test::write_file_bytes(package, fixture_bytes("zelo-0.4.0-linux-x86_64"));
        const auto verified = updater->verify_update_signature(fixture.update(c.signature), package);
        ASSERT_FALSE(verified);
        EXPECT_TRUE(verified.error().starts_with(c.error_start)) << verified.error();
        // The file is gone after the refusal.
        EXPECT_FALSE(std::filesystem::exists(package));
    }
    EXPECT_FALSE(fixture.shell_was_asked_to_install());
}

TEST(UpdaterInstall, AnInstallerThatCannotStartDeletesThePackage) {
    UpdaterFixture fixture;
    const std::filesystem::path package = fixture.folder.path() / ".zelo.downloaded";
    test::write_file_bytes(package, fixture_bytes("zelo-0.4.0-linux-x86_64"));
    // The fake shell fails install_update, but the call is still recorded with the package's file
    // name and the configured mode.
    fixture.shell.failing_operations = {"install_update"};
    const auto installed = fixture.updater()->install_update(package);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the installer cannot start");
    EXPECT_EQ(fixture.shell.calls.back(), "install_update .zelo.downloaded passive");
    // When the installer cannot start, the downloaded package is deleted.
    EXPECT_FALSE(std::filesystem::exists(package));
}

// The whole path with the deployment's real key: the packages were signed by the minisign tool
// (tests/unit/update_fixtures): with the deployment's key as the release tool signs (its trusted comment
// names the file), with the same key and a trusted comment of its own, and with another key.
TEST(UpdaterDownloadAndInstall, OnlyAPackageSignedByTheConfiguredKeyReachesTheInstaller) {
    // The fixture signatures name a linux-x86_64 file, so on another platform every case would
    // fail; the test stops here instead.
    ASSERT_EQ(current_update_platform(), "linux-x86_64") << "the fixtures are signed for this platform";
    const std::string package_bytes = fixture_bytes("zelo-0.4.0-linux-x86_64");
    // The manifest carries the signature file base64-encoded, the form that verification decodes.
    const std::string good_signature = base64_encode(fixture_bytes("zelo-0.4.0-linux-x86_64.minisig"));
    struct Case {
        const char* name;
        std::string served;
        std::string signature;
        std::vector<std::string> failing;
        std::string error_start;        // empty: installs
        std::string version = "0.4.0";  // what the manifest offers the package as
    };
    // Flipping the lowest bit of the middle byte keeps the length but changes the content.
    std::string tampered = package_bytes;
    tampered[tampered.size() / 2] ^= 0x01;
    // The expected file name is built from the offered version and the platform. So 9.9.9 asks for
    // a name the signature does not carry, and a comment naming no file matches none.
    const std::vector<Case> cases = {
        {"signed by the deployment's key", package_bytes, good_signature, {}, ""},
        {"tampered package", tampered, good_signature, {}, "the package signature does not verify: "},
        {"package of another length",
         package_bytes + "\n",
         good_signature,
         {},
         "the package signature does not verify: "},
        {"signed by another key",
         package_bytes,
         base64_encode(fixture_bytes("zelo-0.4.0-linux-x86_64.other-key.minisig")),
         {},
         "the package signature does not verify: "},
        // A sound signature of the release 0.4.0, offered as another version: installed, it would be offered
        // again at every check, or pass an old release off as a new one.
        {"offered as another version",
         package_bytes,
         good_signature,
         {},
         "the package signature is not for zelo-9.9.9-linux-x86_64",
         "9.9.9"},
        // Signed with a trusted comment of its own, which names no file.
        {"signature naming no file",
         package_bytes,
         base64_encode(fixture_bytes("zelo-0.4.0-linux-x86_64.comment-only.minisig")),
         {},
         "the package signature is not for zelo-0.4.0-linux-x86_64"},
        {"installer cannot start",
         package_bytes,
         good_signature,
         {"install_update"},
         "the installer cannot start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case gives an empty folder, fresh shell calls and a fresh server.
        UpdaterFixture fixture;
        // The manifest offers the case's version at the package URL with the case's signature. The
        // package bytes are served separately, so they can be tampered with independently of the
        // signature.
        fixture.server.on("GET", "/manifest.json")
            .reply(200, manifest_text(c.version, current_update_platform(), fixture.server.url("/zelo-0.4.0"),
                                      c.signature));
        fixture.server.on("GET", "/zelo-0.4.0").reply(200, c.served, "application/octet-stream");
        fixture.shell.failing_operations = c.failing;

        // Unlike fixture.updater(), build_updater parses the configured key, so verification here
        // uses the deployment's real key.
        auto updater = build_updater(new_updater_builder(fixture.shell));
        ASSERT_TRUE(updater) << updater.error();
        const auto check = (*updater)->check_for_update();
        // The check must succeed and must offer an update; the message says which of the two
        // failed.
        ASSERT_TRUE(check && check->has_value()) << (check ? "no update" : check.error());
        // download_and_install downloads, verifies and installs in one call, stopping at the first
        // failure.
        const auto done = (*updater)->download_and_install(**check);

        if (!c.error_start.empty()) {
            ASSERT_FALSE(done);
            EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
            // Every failure leaves only the program in its folder, and no package reaches
            // installed_packages.
            EXPECT_EQ(left_beside(fixture.shell.executable), std::vector<std::string>{});
            EXPECT_TRUE(fixture.shell.installed_packages.empty());
            // The shell is asked to install only in the installer case, so every signature failure
            // stops before the installer.
            EXPECT_EQ(fixture.shell_was_asked_to_install(), !c.failing.empty());
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        // On success exactly one package is handed over, and the last shell call names it with the
        // passive mode. It stays beside the program with the served bytes and owner-only
        // permissions.
        ASSERT_EQ(fixture.shell.installed_packages.size(), 1u);
        const std::filesystem::path& package = fixture.shell.installed_packages.front();
        EXPECT_EQ(fixture.shell.calls.back(), "install_update " + package.filename().string() + " passive");
        EXPECT_EQ(left_beside(fixture.shell.executable),
                  std::vector<std::string>{package.filename().string()});
        EXPECT_EQ(test::file_bytes(package), package_bytes);
        EXPECT_EQ(mode_of(package), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

}  // namespace
}  // namespace zelo::update
