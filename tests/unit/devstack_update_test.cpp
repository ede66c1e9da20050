// Tests of the update server among the service stand-ins, over real HTTP on loopback: signatures the real
// minisign tool accepts or refuses, the manifest and what it names, missing packages, switching releases
// (also while a package is being sent), the control route and scripted failures. The zelo-devstack program's
// own update options are tested beside its other options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "devstack/devstack.hpp"
#include "devstack/minisign.hpp"
#include "devstack/timestamps.hpp"
#include "net/http_client.hpp"
#include "support/child_process.hpp"
#include "support/json_post.hpp"
#include "support/temp_folder.hpp"
#include "support/text_lines.hpp"

namespace zelo::devstack {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPackageName = "zelo-0.4.0-linux-x86_64";

// Every byte value, so that a package read or sent as text would show.
std::string binary_package() {
    std::string bytes;
    // Three rounds of every value from 0 to 255 give 768 bytes, with NULs and bytes above 127
    // among them, so a copy cut at a NUL or converted as text would differ in length or content.
    for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 256; ++value)
            bytes += static_cast<char>(value);
    }
    return bytes;
}

// Exit code of `minisign -V` for the file and signature, with the public key file given.
int minisign_verify(const std::filesystem::path& file, const std::filesystem::path& signature,
                    const std::filesystem::path& public_key, const std::vector<std::string>& extra = {}) {
    // `-V` verifies, `-p` names the public key file, `-m` the signed file and `-x` the signature
    // file; `extra` goes after these.
    std::vector<std::string> argv{"minisign", "-V",          "-p", public_key.string(),
                                  "-m",       file.string(), "-x", signature.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto result = test::run_command(argv, test::current_environment(), 20s);
    // A command that cannot be run is recorded as a failure, and -1 is returned so it matches
    // neither expected exit code, 0 or 1.
    if (!result) {
        ADD_FAILURE() << result.error().message;
        return -1;
    }
    // A run that ends with no exit code also gives -1.
    return result->exit_code.value_or(-1);
}

// Each test gets a fresh temp folder, stack and client; members are destroyed in reverse order, so
// the stack stops before the folder is removed.
class DevstackUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // `m_client` is null when creating the client failed, and this stops the test before any
        // request dereferences it.
        ASSERT_NE(m_client, nullptr);
        // The package file is written anew for every test; tests that need other content overwrite
        // it before setting a release.
        test::write_file_bytes(package_path(), binary_package());
    }

    std::filesystem::path package_path() const { return m_folder.path() / "package"; }

    UpdateRelease release(std::string version = "0.4.0", UpdateSigning signing = UpdateSigning::Prehashed) {
        UpdateRelease offered;
        offered.version = std::move(version);
        offered.notes = "Faster start.";
        offered.pub_date = "2026-12-14T09:00:00Z";
        // The release points at the file and not at its bytes, so what is served depends on the
        // file's content at the time the release is set.
        offered.package_file = package_path();
        offered.signing = signing;
        return offered;
    }

    HttpResponse get(const std::string& url) {
        // A transport failure is recorded and gives a default response, so later status checks
        // fail instead of reading an empty optional.
        auto response = m_client->get(url).send();
        if (!response) {
            ADD_FAILURE() << url << ": " << response.error().message();
            return {};
        }
        return *response;
    }

    json manifest() {
        const HttpResponse response = get(m_stack.update_origin() + "/desktop/latest.json");
        EXPECT_EQ(response.status, 200);
        // Only the first 16 characters are compared, so a charset parameter after the media type
        // still passes.
        EXPECT_EQ(response.header("Content-Type").value_or("").substr(0, 16), "application/json");
        // Parsing with exceptions turned off returns a discarded value on bad JSON; the next line
        // reports it along with the body.
        json value = json::parse(response.body, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << response.body;
        return value;
    }

    std::string package_url(const std::string& name = kPackageName) const {
        // The signature lives at the same URL with `.minisig` added, which the tests build on top
        // of this.
        return m_stack.update_origin() + "/desktop/packages/" + name;
    }

    const test::TempFolder m_folder;
    Devstack m_stack;
    std::shared_ptr<HttpClient> m_client = [] {
        auto client = HttpClient::create({"ZeloTest/1.0"});
        // A failed create leaves a null pointer, which SetUp asserts against.
        return client ? *client : nullptr;
    }();
};

TEST_F(DevstackUpdateTest, OnlyTheDeploymentKeysSignatureOverThePackageVerifiesWithMinisign) {
    struct Case {
        const char* name;
        UpdateSigning signing;
        const char* algorithm;  // the first two bytes of the signature line
        bool hashed;            // the trusted comment ends in "\thashed"
        bool verifies;
    };
    // Only the deployment key's signatures over the served bytes verify. Prehashed and legacy
    // differ in algorithm bytes and in the `hashed` marker.
    const std::vector<Case> cases = {
        {"prehashed", UpdateSigning::Prehashed, "ED", true, true},
        {"legacy", UpdateSigning::Legacy, "Ed", false, true},
        {"other key", UpdateSigning::OtherKey, "ED", true, false},
        {"tampered", UpdateSigning::Tampered, "ED", true, false},
    };
    const std::filesystem::path public_key = ZELO_DEVSTACK_UPDATE_PUBLIC_KEY_FILE;
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Taken before the release is set, because the signature's timestamp comes from when the
        // release was set; it must fall between this and the moment after the checks.
        const auto before = std::chrono::system_clock::now();
        // All cases share one stack, and each call replaces the release set by the previous case.
        ASSERT_TRUE(m_stack.set_update_release(release("0.4.0", test_case.signing)));

        // Exactly what a client gets: the package and .minisig as served, the signature as the manifest has
        // it.
        const HttpResponse package = get(package_url());
        const HttpResponse signature = get(package_url() + ".minisig");
        ASSERT_EQ(package.status, 200);
        ASSERT_EQ(signature.status, 200);
        EXPECT_EQ(package.body, binary_package());
        // The manifest's signature field is the base64 of the whole `.minisig` file as served, not
        // only the signature line.
        EXPECT_EQ(manifest()["platforms"]["linux-x86_64"].value("signature", ""),
                  base64_encode(signature.body));

        const std::filesystem::path folder = m_folder.path() / test_case.name;
        // The package is saved under its served name, which is the name its trusted comment gives
        // after `file:`.
        test::write_file_bytes(folder / kPackageName, package.body);
        test::write_file_bytes(folder / "package.minisig", signature.body);
        EXPECT_EQ(minisign_verify(folder / kPackageName, folder / "package.minisig", public_key),
                  test_case.verifies ? 0 : 1)
            << signature.body;

        // minisign 0.11's layout, line by line.
        EXPECT_TRUE(signature.body.ends_with("\n"));
        // Four lines in order: untrusted comment, signature, trusted comment, and the global
        // signature over the signature and trusted comment.
        const std::vector<std::string> lines = test::lines_of(signature.body);
        ASSERT_EQ(lines.size(), 4u) << signature.body;
        EXPECT_EQ(lines[0], "untrusted comment: signature from minisign secret key");
        // Base64 that will not decode gives an empty string, which fails the size check below
        // instead of throwing.
        const std::string signature_bytes = base64_decode(lines[1]).value_or("");
        ASSERT_EQ(signature_bytes.size(), 74u);
        // The first two bytes name the algorithm: "ED" for the prehashed form and "Ed" for legacy.
        EXPECT_EQ(signature_bytes.substr(0, 2), test_case.algorithm);
        const std::string comment_start = "trusted comment: timestamp:";
        const std::string comment_end =
            std::string("\tfile:") + kPackageName + (test_case.hashed ? "\thashed" : "");
        ASSERT_TRUE(lines[2].starts_with(comment_start) && lines[2].ends_with(comment_end)) << lines[2];
        // The timestamp is whatever lies between the fixed start and the expected end.
        const std::string seconds = lines[2].substr(
            comment_start.size(), lines[2].size() - comment_start.size() - comment_end.size());
        // Digits only, so the `stoll` below reads the whole value and cannot meet a sign or an
        // empty string.
        ASSERT_TRUE(!seconds.empty() && seconds.find_first_not_of("0123456789") == std::string::npos)
            << lines[2];
        EXPECT_EQ(base64_decode(lines[3]).value_or("").size(), 64u);
        const auto signed_at =
            std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(seconds)));
        // `before` is floored because the timestamp has whole seconds; a start at 100.7 s floors
        // to 100, so a signature stamped at second 100 passes.
        EXPECT_GE(signed_at, std::chrono::floor<std::chrono::seconds>(before));
        EXPECT_LE(signed_at, std::chrono::system_clock::now());
    }
}

// Each wrong signature is wrong for the reason it stands for, not merely unreadable: the tampered one is the
// deployment key's signature over the package with one byte changed, and a new key's own signatures verify
// under its public key.
TEST_F(DevstackUpdateTest, TheWrongSignaturesAreSoundSignaturesOfSomethingElse) {
    const std::filesystem::path public_key = ZELO_DEVSTACK_UPDATE_PUBLIC_KEY_FILE;
    ASSERT_TRUE(m_stack.set_update_release(release("0.4.0", UpdateSigning::Tampered)));
    std::string changed = binary_package();
    // Flips the low bit of the last byte, which is 255 from the third round, so the copy ends in
    // 254.
    changed.back() = static_cast<char>(changed.back() ^ 0x01);
    test::write_file_bytes(m_folder.path() / "changed", changed);
    // The tampered release's served signature verifies over the changed copy, so it is a sound
    // signature over other bytes.
    test::write_file_bytes(m_folder.path() / "changed.minisig", get(package_url() + ".minisig").body);
    EXPECT_EQ(minisign_verify(m_folder.path() / "changed", m_folder.path() / "changed.minisig", public_key),
              0);

    // A fresh key that the deployment never used, so its signatures must fail under the
    // deployment's public key.
    const MinisignKey key = new_minisign_key();
    test::write_file_bytes(m_folder.path() / "new.pub", minisign_public_key_file(key));
    for (const MinisignForm form : {MinisignForm::Prehashed, MinisignForm::Legacy}) {
        // The signed content is given in two pieces whose joined text equals the file, so the
        // signature must cover the concatenation.
        const std::vector<std::string_view> pieces{"a package in ", "two pieces"};
        test::write_file_bytes(m_folder.path() / "pieces", "a package in two pieces");
        test::write_file_bytes(
            m_folder.path() / "pieces.minisig",
            minisign_signature_file(key, form, pieces, "pieces", std::chrono::system_clock::now()));
        EXPECT_EQ(minisign_verify(m_folder.path() / "pieces", m_folder.path() / "pieces.minisig",
                                  m_folder.path() / "new.pub"),
                  0);
        // Never by the deployment's key.
        EXPECT_EQ(minisign_verify(m_folder.path() / "pieces", m_folder.path() / "pieces.minisig", public_key),
                  1);
    }
}

TEST_F(DevstackUpdateTest, TheCompiledInKeyIsTheDeploymentsAndBrokenKeyFilesAreRefused) {
    // The key text built into the program must parse, and its public key file must match, byte for
    // byte, the file the build names.
    const auto key = read_minisign_secret_key(deployment_update_key_text());
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(minisign_public_key_file(*key), test::file_bytes(ZELO_DEVSTACK_UPDATE_PUBLIC_KEY_FILE));

    // The binary line with one byte changed at `offset`.
    const auto changed_at = [](std::size_t offset) {
        // The key text's second line holds the base64 key bytes; one bit at `offset` is flipped,
        // the line is re-encoded, and the first line is kept.
        const std::string text(deployment_update_key_text());
        const std::size_t line = text.find('\n') + 1;
        std::string bytes = base64_decode(text.substr(line, text.find('\n', line) - line)).value();
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
        return text.substr(0, line) + base64_encode(bytes) + "\n";
    };
    struct Case {
        std::string text;
        const char* reason;
    };
    // Each case flips a byte in the field its reason names, and the error text must match the
    // reason exactly, so each check has to be the first that fails.
    const std::vector<Case> cases = {
        {"untrusted comment: nothing\n", "not a minisign secret key file"},
        {changed_at(0), "not an Ed25519 key with a BLAKE2b checksum"},
        {changed_at(2), "the key is encrypted with a password"},
        {changed_at(62), "the secret key does not match its public key"},  // in the seed
        {changed_at(150), "the key's checksum does not match"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        const auto refused = read_minisign_secret_key(test_case.text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), test_case.reason);
    }
}

TEST_F(DevstackUpdateTest, TheManifestNamesThePackageAndItsSignatureOnTheUpdateOrigin) {
    // From the start: the program's own version, no package.
    const json first = manifest();
    // Before any release is set, the manifest offers the program's own version and no platforms.
    EXPECT_EQ(first["version"], "0.3.0");
    EXPECT_EQ(first["platforms"], json::object());
    // The moment it was set, to the second.
    const std::string pub_date = first.value("pub_date", "");
    // Twenty characters is the length of a UTC timestamp with seconds and a trailing "Z", with no
    // fractional part.
    EXPECT_EQ(pub_date.size(), 20u) << pub_date;
    const auto published = parse_timestamp(pub_date);
    ASSERT_TRUE(published) << pub_date;
    EXPECT_LE(std::chrono::abs(*published - std::chrono::system_clock::now()), 60s) << pub_date;
    // This request gets a 404 but is still recorded on the package route, which the count below
    // relies on.
    EXPECT_EQ(get(package_url("zelo-0.3.0-linux-x86_64")).status, 404);

    ASSERT_TRUE(m_stack.set_update_release(release()));
    const json offered = manifest();
    EXPECT_EQ(offered.value("version", ""), "0.4.0");
    EXPECT_EQ(offered.value("notes", ""), "Faster start.");
    EXPECT_EQ(offered.value("pub_date", ""), "2026-12-14T09:00:00Z");
    // `release()` sets no platform, so exactly one entry appears, under the default linux-x86_64.
    ASSERT_EQ(offered["platforms"].size(), 1u) << offered;
    EXPECT_EQ(offered["platforms"]["linux-x86_64"].value("url", ""), package_url());
    EXPECT_TRUE(m_stack.update_origin().starts_with("http://127.0.0.1:"));

    const HttpResponse package = get(package_url());
    EXPECT_EQ(package.body, binary_package());
    EXPECT_EQ(package.header("Content-Type"), "application/octet-stream");
    const HttpResponse signature = get(package_url() + ".minisig");
    EXPECT_EQ(offered["platforms"]["linux-x86_64"].value("signature", ""), base64_encode(signature.body));
    EXPECT_EQ(signature.header("Content-Type").value_or("").substr(0, 10), "text/plain");

    // Requests are seen under the routes' names, with the client's User-Agent.
    const std::vector<SeenRequest> seen = m_stack.requests(kUpdatePackage);
    ASSERT_EQ(seen.size(), 2u);  // the one not found counts too
    // Index 1 is the 0.4.0 fetch; index 0 is the earlier 0.3.0 request that was not found.
    EXPECT_EQ(seen[1].path, "/desktop/packages/zelo-0.4.0-linux-x86_64");
    EXPECT_EQ(seen[1].user_agent, "ZeloTest/1.0");
    EXPECT_EQ(m_stack.requests(kUpdateSignature).size(), 1u);
    // The two manifest reads are the one before and the one after the release was set.
    EXPECT_EQ(m_stack.requests(kUpdateManifest).size(), 2u);
}

TEST_F(DevstackUpdateTest, AMissingPackageAndUnknownNamesAreNotFound) {
    UpdateRelease missing = release();
    // The manifest still lists the package, but neither it nor its signature is served.
    missing.package_missing = true;
    missing.platform = "windows-x86_64";
    ASSERT_TRUE(m_stack.set_update_release(missing));
    // The manifest still names it.
    EXPECT_EQ(manifest()["platforms"]["windows-x86_64"].value("url", ""),
              package_url("zelo-0.4.0-windows-x86_64"));

    ASSERT_TRUE(m_stack.set_update_release(release()));
    // Names that must not match: another version, another platform, a wrong suffix, a doubled
    // suffix, the local file name, and the missing package's name once another release replaces
    // it.
    for (const char* name :
         {"zelo-0.4.1-linux-x86_64", "zelo-0.4.0-linux-aarch64", "zelo-0.4.0-linux-x86_64.sig",
          "zelo-0.4.0-linux-x86_64.minisig.minisig", "package", "zelo-0.4.0-windows-x86_64"}) {
        SCOPED_TRACE(name);
        const HttpResponse response = get(package_url(name));
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.header("Content-Type").value_or("").substr(0, 10), "text/plain");
        // Not-found replies carry a non-empty plain-text body, not an empty one.
        EXPECT_FALSE(response.body.empty());
    }
    // Both files of the package that is missing.
    ASSERT_TRUE(m_stack.set_update_release(missing));
    EXPECT_EQ(get(package_url("zelo-0.4.0-windows-x86_64")).status, 404);
    EXPECT_EQ(get(package_url("zelo-0.4.0-windows-x86_64.minisig")).status, 404);
}

TEST_F(DevstackUpdateTest, ANewReleaseReplacesTheWholeOfferAndARefusedOneChangesNothing) {
    ASSERT_TRUE(m_stack.set_update_release(release()));
    // Read when the release is set, not when it is fetched.
    test::write_file_bytes(package_path(), "version 0.5.0");
    ASSERT_TRUE(m_stack.set_update_release(release("0.5.0-beta.1+build.7")));
    test::write_file_bytes(package_path(), "changed afterwards");

    const json offered = manifest();
    // Pre-release and build parts, including "+", are accepted in a version and kept as given.
    EXPECT_EQ(offered["version"], "0.5.0-beta.1+build.7");
    EXPECT_EQ(get(package_url("zelo-0.5.0-beta.1+build.7-linux-x86_64")).body, "version 0.5.0");
    // The 0.4.0 package is gone: a new release replaces the previous offer and does not add to it.
    EXPECT_EQ(get(package_url()).status, 404);

    struct Case {
        const char* name;
        UpdateRelease release;
        const char* error_start;
    };
    UpdateRelease unreadable = release("0.6.0");
    unreadable.package_file = m_folder.path() / "no such file";
    UpdateRelease folder = release("0.6.0");
    folder.package_file = m_folder.path();
    UpdateRelease slash_platform = release("0.6.0");
    slash_platform.platform = "linux/x86_64";
    const std::vector<Case> cases = {
        {"unreadable", unreadable, "cannot read "},
        {"a folder", folder, "cannot read "},
        {"empty version", release(""), "version must be"},
        {"version with a slash", release("0.6.0/../x"), "version must be"},
        {"version ..", release(".."), "version must be"},
        {"version with a space", release("0.6 0"), "version must be"},
        {"platform with a slash", slash_platform, "platform must be"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const auto refused = m_stack.set_update_release(test_case.release);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with(test_case.error_start)) << refused.error();
        // Every refusal leaves the last accepted release in place.
        EXPECT_EQ(manifest()["version"], "0.5.0-beta.1+build.7");
    }

    // Back to a release without a package.
    UpdateRelease bare;
    bare.version = "0.4.0";
    ASSERT_TRUE(m_stack.set_update_release(bare));
    EXPECT_EQ(manifest()["platforms"], json::object());
    EXPECT_EQ(get(package_url("zelo-0.4.0-linux-x86_64.minisig")).status, 404);
}

// A package being sent when a new release replaces it is sent to its end, unchanged.
TEST_F(DevstackUpdateTest, APackageBeingSentOutlivesTheReleaseThatOfferedIt) {
    // 24 MiB of varying bytes, so the response cannot fit in the socket buffers. For example, i=1
    // gives 7919>>5=247 and i=2 gives 15838>>5=494, stored as 238.
    std::string large(24 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 7919) >> 5);
    test::write_file_bytes(package_path(), large);
    ASSERT_TRUE(m_stack.set_update_release(release()));

    const std::string origin = m_stack.update_origin();
    // A raw socket is used so the test can read only the first chunk and switch the release while
    // the response is still being sent.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A 20 s receive timeout makes a stalled server end the read loop with a failing comparison
    // instead of hanging the test.
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = std::string("GET /desktop/packages/") + kPackageName +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL makes sending on a closed connection return an error instead of raising
    // SIGPIPE.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

    std::string response;
    char buffer[65536];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    response.append(buffer, static_cast<std::size_t>(got));
    // The server is now blocked partway: the rest does not fit in the sockets' buffers.
    test::write_file_bytes(package_path(), "the next version");
    // The switch happens while the old response is incomplete; the old bytes must still arrive in
    // full.
    ASSERT_TRUE(m_stack.set_update_release(release("0.5.0")));
    // Reads until the server closes the connection, as requested with `Connection: close`, or the
    // timeout ends the read.
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        response.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);

    const std::size_t body_start = response.find("\r\n\r\n");
    ASSERT_NE(body_start, std::string::npos);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 "));
    // Compared inside EXPECT_TRUE so a failure does not print 24 MiB of body; the message gives
    // only the size.
    EXPECT_TRUE(response.substr(body_start + 4) == large)
        << "the body differs; " << response.size() << " bytes";
    // The new release serves the content that was in the file when it was set.
    EXPECT_EQ(get(package_url("zelo-0.5.0-linux-x86_64")).body, "the next version");
}

TEST_F(DevstackUpdateTest, TheControlRouteSetsTheReleaseAndScriptsItsRoutes) {
    // Control routes are served on the dashboard origin, not on the update origin.
    const std::string control = m_stack.dashboard_origin() + "/_devstack/";
    const HttpResponse set = test::post_json(*m_client, control + "update-release",
                                             {{"version", "0.4.0"},
                                              {"package_path", package_path().string()},
                                              {"signing", "legacy"},
                                              {"platform", "linux-aarch64"}});
    EXPECT_EQ(set.status, 204) << set.body;
    const json offered = manifest();
    EXPECT_EQ(offered["version"], "0.4.0");
    // No notes were posted, so the route fills in its default notes.
    EXPECT_EQ(offered["notes"], "Bug fixes and improvements.");
    const std::string signature = get(package_url("zelo-0.4.0-linux-aarch64.minisig")).body;
    EXPECT_EQ(offered["platforms"]["linux-aarch64"]["signature"], base64_encode(signature));
    // The trusted comment names the file for the posted platform, so a signature moved to another
    // platform's name would show.
    EXPECT_NE(signature.find("\tfile:zelo-0.4.0-linux-aarch64\n"), std::string::npos) << signature;

    const HttpResponse missing = test::post_json(*m_client, control + "update-release",
                                                 {{"version", "0.4.1"},
                                                  {"notes", "n"},
                                                  {"pub_date", "2027-01-01T00:00:00Z"},
                                                  {"package_path", package_path().string()},
                                                  {"package_missing", true},
                                                  {"signing", "tampered"}});
    EXPECT_EQ(missing.status, 204) << missing.body;
    EXPECT_EQ(manifest()["pub_date"], "2027-01-01T00:00:00Z");
    // No platform was posted, so the missing package is looked for under linux-x86_64.
    EXPECT_EQ(get(package_url("zelo-0.4.1-linux-x86_64")).status, 404);

    struct Case {
        json body;
        const char* error;
    };
    // Each bad body is refused with 400 and a JSON object holding exactly the one error.
    const std::vector<Case> refused = {
        {json::object(), "version is required"},
        {{{"version", 4}}, "version must be a string"},
        {{{"version", "0.5.0"}, {"signing", "none"}},
         "signing must be prehashed, legacy, other-key or tampered"},
        {{{"version", "0.5.0"}, {"package_missing", "yes"}}, "package_missing must be true or false"},
        {{{"version", "0.5/0"}}, "version must be letters, digits and . - _ ~ +"},
    };
    for (const Case& test_case : refused) {
        SCOPED_TRACE(test_case.error);
        const HttpResponse response = test::post_json(*m_client, control + "update-release", test_case.body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(json::parse(response.body, nullptr, false), json({{"error", test_case.error}}));
    }
    const HttpResponse unreadable = test::post_json(
        *m_client, control + "update-release", {{"version", "0.5.0"}, {"package_path", "/no/such/package"}});
    EXPECT_EQ(unreadable.status, 400);
    // The unreadable-path error includes the system's message for the failed read.
    EXPECT_NE(unreadable.body.find("cannot read /no/such/package: No such file or directory"),
              std::string::npos)
        << unreadable.body;
    // None of the refused posts changed the release from the last accepted one.
    EXPECT_EQ(manifest()["version"], "0.4.1");

    // The update routes are names the control routes take; a scripted failure lasts one request.
    for (const char* route : {kUpdateManifest, kUpdatePackage, kUpdateSignature}) {
        SCOPED_TRACE(route);
        const HttpResponse scripted = test::post_json(*m_client, control + "fail-next",
                                                      {{"route", route}, {"status", 503}, {"body", "busy"}});
        EXPECT_EQ(scripted.status, 204) << scripted.body;
    }
    // Setting a release after the failures are scripted does not clear them; each one is still
    // served to the next request on its route.
    ASSERT_TRUE(m_stack.set_update_release(release()));
    for (const std::string& url :
         {m_stack.update_origin() + "/desktop/latest.json", package_url(), package_url() + ".minisig"}) {
        SCOPED_TRACE(url);
        const HttpResponse failed = get(url);
        EXPECT_EQ(failed.status, 503);
        EXPECT_EQ(failed.body, "busy");
        // The scripted failure is used up by one request, so the same URL works right after.
        EXPECT_EQ(get(url).status, 200);
    }
}

TEST_F(DevstackUpdateTest, AScriptedManifestFailureAndAReleaseGivenAtStart) {
    // Two scripted replies for the manifest route are served in the order they were queued, one
    // per request.
    m_stack.fail_next(kUpdateManifest, Reply{500, "{}", "application/json", 0ms, false});
    m_stack.fail_next(kUpdateManifest, Reply{200, "not json", "application/json", 0ms, false});
    EXPECT_EQ(get(m_stack.update_origin() + "/desktop/latest.json").status, 500);
    EXPECT_EQ(get(m_stack.update_origin() + "/desktop/latest.json").body, "not json");
    // Once the queue is empty, the real manifest comes back.
    EXPECT_EQ(manifest()["version"], "0.3.0");

    Options options;
    options.update_release = release("1.0.0", UpdateSigning::Legacy);
    // A release given in the options is offered from the start, without calling
    // set_update_release.
    Devstack started(options);
    const HttpResponse response = get(started.update_origin() + "/desktop/latest.json");
    EXPECT_EQ(json::parse(response.body, nullptr, false)["version"], "1.0.0");
    EXPECT_EQ(get(started.update_origin() + "/desktop/packages/zelo-1.0.0-linux-x86_64").body,
              binary_package());

    // A package that cannot be read stops the start, and says why.
    options.update_release.package_file = m_folder.path() / "none";
    // `start` reports the failure as a value naming the update service, rather than starting
    // without the release.
    const auto failed = Devstack::start(options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().service, "update");
    EXPECT_NE(failed.error().reason.find("cannot read "), std::string::npos) << failed.error().reason;
}

}  // namespace
}  // namespace zelo::devstack
