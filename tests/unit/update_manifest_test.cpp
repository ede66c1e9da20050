// Which versions count as newer, and what the update manifest reader accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/manifest.hpp"
#include "update/version_rule.hpp"

namespace zelo::update {
namespace {

// Parses a version written in a test case and throws when it does not parse, so a mistyped literal
// fails the test with the text shown instead of dereferencing an empty result.
SemVer version(std::string_view text) {
    auto parsed = parse_semver(text);
    if (!parsed) {
        throw std::runtime_error("test version does not parse: " + std::string(text));
    }
    return *parsed;
}

// A case expects true only when the offered precedence is strictly above the running one, so equal
// precedence stays false. For example, 0.10.0 against 0.9.0 is newer because minor 10 is greater
// than 9, although "1" sorts before "9" as text. 0.3.0+build.7 against 0.3.0 is not newer, because
// the two differ only in build metadata.
TEST(VersionRule, OnlyAStrictlyGreaterPrecedenceIsNewer) {
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    };
    const std::vector<Case> cases = {
        {"0.4.0", "0.3.0", true},
        {"0.3.1", "0.3.0", true},
        {"1.0.0", "0.3.0", true},
        {"0.3.0", "0.3.0", false},
        {"0.2.9", "0.3.0", false},
        // A pre-release sits below its own release, above the release before it.
        {"0.4.0-beta.1", "0.3.0", true},
        {"0.3.0-rc.1", "0.3.0", false},
        {"0.3.0", "0.3.0-rc.1", true},
        // Build metadata has no say in precedence.
        {"0.3.0+build.7", "0.3.0", false},
        {"0.3.0", "0.3.0+build.7", false},
        // Numbers compare as numbers, not as text.
        {"0.10.0", "0.9.0", true},
        {"0.9.0", "0.10.0", false},
        // Pre-release identifiers, semver.org 11.4: numeric ones numerically, below alphanumeric ones,
        // alphanumeric ones in ASCII order, and a longer list above its own prefix.
        {"1.0.0-alpha.1", "1.0.0-alpha", true},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
        {"1.0.0-beta", "1.0.0-alpha.beta", true},
        {"1.0.0-beta.11", "1.0.0-beta.2", true},
        {"1.0.0-beta.2", "1.0.0-beta.11", false},
        {"1.0.0-rc.1", "1.0.0-beta.11", true},
        {"1.0.0-Beta", "1.0.0-alpha", false},
        {"1.0.0", "1.0.0-rc.1", true},
    };
    // All cases run inside one test, so the trace names the pair in any failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.offered) + " vs running " + c.running);
        // Both sides go through version(), so a case fails on its own text before the comparison
        // is reached.
        EXPECT_EQ(is_newer_version(version(c.offered), version(c.running)), c.newer);
    }
}

// The document carries fields the reader has no place for: "channel", and a "size" inside a
// package. It parses anyway, which shows unknown keys are skipped. It also shows an http URL is
// accepted beside an https one.
TEST(UpdateManifest, ReadsWhatTheUpdaterUsesAndIgnoresTheRest) {
    const auto manifest = read_update_manifest(R"({
        "version": "0.4.0-beta.2+b7",
        "notes": "Faster start",
        "pub_date": "2026-12-14T09:00:00Z",
        "channel": {"anything": [1, 2, 3]},
        "platforms": {
            "linux-x86_64": {"url": "https://updates.example/zelo-0.4.0", "signature": "c2ln", "size": 5},
            "windows-x86_64": {"url": "http://updates.example/zelo-0.4.0.msi", "signature": "d2lu"}
        }
    })");
    // ASSERT ends the test here, because the lines below dereference the result. The streamed
    // error shows why the read failed.
    ASSERT_TRUE(manifest) << manifest.error();
    // version_text keeps the string as written, including "+b7". The parsed version holds the
    // pre-release "beta.2" without its hyphen or the build metadata.
    EXPECT_EQ(manifest->version_text, "0.4.0-beta.2+b7");
    EXPECT_EQ(manifest->version.minor, 4u);
    EXPECT_EQ(manifest->version.pre_release, "beta.2");
    EXPECT_EQ(manifest->notes, "Faster start");
    EXPECT_EQ(manifest->pub_date, "2026-12-14T09:00:00Z");
    // Exactly two platforms are read. The unknown "size" field neither adds an entry nor breaks
    // the one it sits in.
    ASSERT_EQ(manifest->platforms.size(), 2u);
    EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://updates.example/zelo-0.4.0");
    EXPECT_EQ(manifest->platforms.at("linux-x86_64").signature, "c2ln");
    EXPECT_EQ(manifest->platforms.at("windows-x86_64").url, "http://updates.example/zelo-0.4.0.msi");

    // Only "version" and "platforms" are needed. Notes and pub_date default to empty strings, and
    // an empty platforms object is accepted.
    const auto bare = read_update_manifest(R"({"version": "1.2.3", "platforms": {}})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->notes.empty());
    EXPECT_TRUE(bare->pub_date.empty());
    EXPECT_TRUE(bare->platforms.empty());
}

// Every rejected document carries the marker SECRET somewhere: a manifest may hold anything, and the error
// (which ends up in a diagnostic line) must not repeat it.
TEST(UpdateManifest, RejectsWhatTheUpdaterCannotRelyOnWithoutQuotingIt) {
    struct Case {
        const char* name;
        std::string text;
        const char* error_part;
    };
    // A complete package entry with the marker in both fields. It is reused to build platform maps
    // that are otherwise valid, so each case fails only on its named defect.
    const std::string package = R"({"url": "https://u.example/SECRET", "signature": "SECRET"})";
    // Duplicate keys, trailing text and invalid UTF-8 all report "not JSON", so a repeated
    // "version" is rejected rather than one of its values winning. A failure in any platform entry
    // rejects the whole manifest. The "too large" notes alone hold kManifestLimitBytes characters,
    // so with the surrounding JSON the document exceeds the limit.
    const std::vector<Case> cases = {
        {"not JSON", "{\"version\": \"SECRET", "not JSON"},
        {"trailing text", R"({"version": "1.0.0", "platforms": {}} SECRET)", "not JSON"},
        {"invalid UTF-8", "{\"version\": \"1.0.0\", \"notes\": \"SECRET\xff\", \"platforms\": {}}",
         "not JSON"},
        {"an array", R"(["SECRET"])", "not a JSON object"},
        {"duplicate version",
         R"({"version": "1.0.0", "version": "9.9.9", "notes": "SECRET", "platforms": {}})", "not JSON"},
        {"duplicate platform",
         R"({"version": "1.0.0", "platforms": {"linux-x86_64": )" + package + R"(, "linux-x86_64": )" +
             package + "}}",
         "not JSON"},
        {"no version", R"({"notes": "SECRET", "platforms": {}})", "no \"version\""},
        {"numeric version", R"({"version": 1, "notes": "SECRET", "platforms": {}})", "no \"version\""},
        {"version with a v", R"({"version": "v1.0.0-SECRET", "platforms": {}})", "not a semantic version"},
        {"version with a leading zero", R"({"version": "01.0.0-SECRET", "platforms": {}})",
         "not a semantic version"},
        {"two-part version", R"({"version": "1.0", "notes": "SECRET", "platforms": {}})",
         "not a semantic version"},
        {"notes not a string", R"({"version": "1.0.0", "notes": ["SECRET"], "platforms": {}})", "\"notes\""},
        {"pub_date not a string",
         R"({"version": "1.0.0", "pub_date": 20261214, "notes": "SECRET", "platforms": {}})", "\"pub_date\""},
        {"no platforms", R"({"version": "1.0.0", "notes": "SECRET"})", "no \"platforms\""},
        {"platforms an array", R"({"version": "1.0.0", "platforms": [)" + package + "]}", "no \"platforms\""},
        {"platform not an object", R"({"version": "1.0.0", "platforms": {"linux-x86_64": "SECRET"}})",
         "not an object"},
        {"no url", R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": "SECRET"}}})",
         "\"url\""},
        {"relative url",
         R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "/SECRET", "signature": "s"}}})",
         "\"url\""},
        {"file url",
         R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "file:///SECRET", "signature": "s"}}})",
         "\"url\""},
        {"ftp url",
         R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "ftp://h/SECRET", "signature": "s"}}})",
         "\"url\""},
        {"url not a string",
         R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": ["SECRET"], "signature": "s"}}})",
         "\"url\""},
        {"no signature",
         R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://u.example/SECRET"}}})",
         "\"signature\""},
        {"empty signature",
         R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://u.example/SECRET", "signature": ""}}})",
         "\"signature\""},
        // A broken entry for another platform still makes the whole manifest suspect.
        {"bad entry of another platform",
         R"({"version": "1.0.0", "platforms": {"linux-x86_64": )" + package +
             R"(, "windows-x86_64": {"url": "SECRET", "signature": "s"}}})",
         "\"url\""},
        {"too large",
         R"({"version": "1.0.0", "notes": "SECRET)" + std::string(kManifestLimitBytes, 'x') +
             R"(", "platforms": {}})",
         "too large"},
    };
    // Each case checks two things: the error names what is wrong, and the error never contains the
    // marker. An error may say which field failed but must not echo the field's value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto manifest = read_update_manifest(c.text);
        // ASSERT ends the case before error() is read from a result that might have succeeded.
        ASSERT_FALSE(manifest);
        EXPECT_NE(manifest.error().find(c.error_part), std::string::npos) << manifest.error();
        EXPECT_EQ(manifest.error().find("SECRET"), std::string::npos) << manifest.error();
    }
}

}  // namespace
}  // namespace zelo::update
