/*
 * Checks the update module's minisign support against files made by the minisign command-line
 * tool: reading a base64-wrapped public key, reading a four-line signature file, and verifying
 * content both in memory and from a file on disk. The fixture helpers load those files, rebuild
 * them with other line ends, or alter one line or one decoded byte. outcome turns every read or
 * check into one string, so each table of cases compares expected error text directly. Key ids are
 * compared with the id the tool wrote at the end of the key file's first line, and only the
 * configured deployment key's id is written out as a fixed value.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "support/temp_folder.hpp"
#include "support/text_lines.hpp"

namespace zelo::update {
namespace {

// Made by the real minisign CLI; make.sh in that folder says how.
const std::filesystem::path kData = std::filesystem::path(ZELO_SOURCE_DIR) / "tests/unit/data/minisign";

std::string fixture(const std::string& name) {
    const std::string bytes = test::file_bytes(kData / name);
    // An empty result counts as a missing fixture; the test is marked failed but goes on, so
    // callers' own checks report what follows.
    if (bytes.empty()) {
        ADD_FAILURE() << "missing fixture " << name;
    }
    return bytes;
}

// Every line gets the ending, the last one included: {"a", "b"} gives "a\nb\n".
std::string joined(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string text;
    for (const std::string& line : lines) {
        text += line + end;
    }
    return text;
}

// The line with the bytes it encodes changed by `edit`, encoded again (canonically).
std::string reencoded(const std::string& line, const std::function<void(std::string&)>& edit) {
    // Only lines known to decode are passed here, since value() needs a decoded result; the edited
    // bytes are then encoded afresh.
    std::string bytes = base64_decode(line).value();
    edit(bytes);
    return base64_encode(bytes);
}

// The line with its first '/' replaced by a byte that libsodium's decoder would read as '/'.
std::string with_high_byte_for_slash(std::string line) {
    // Callers must pass a line containing '/'; the check marks the test failed otherwise.
    const std::size_t slash = line.find('/');
    EXPECT_NE(slash, std::string::npos);
    // 0xFF is outside ASCII, so a reader that accepts only the base64 alphabet refuses the line
    // though every other character is unchanged.
    line[slash] = '\xff';
    return line;
}

// What a reader or check said: its error, or "accepted", so that a table goes on past a wrong answer.
constexpr const char* kAccepted = "accepted";
template <class Result>
std::string outcome(const Result& result) {
    // Result needs only a boolean test and error(), so the same template serves key reads,
    // signature reads and both checks.
    return result ? std::string(kAccepted) : result.error();
}

MinisignPublicKey key_from_file(const std::string& name) {
    // read_minisign_public_key takes the whole key file as base64, so the fixture is encoded
    // first; passing the file itself is refused as not base64.
    auto key = read_minisign_public_key(base64_encode(fixture(name)));
    EXPECT_TRUE(key.has_value()) << name << ": " << key.error();
    // On failure a default key is returned, so later checks fail on their own instead of the test
    // stopping here.
    return key.value_or(MinisignPublicKey{});
}

MinisignSignature signature_from_file(const std::string& name) {
    auto signature = read_minisign_signature(fixture(name));
    EXPECT_TRUE(signature.has_value()) << name << ": " << signature.error();
    return signature.value_or(MinisignSignature{});
}

// The id the CLI wrote into the key file's untrusted comment, most significant digit first.
std::string id_in_comment(const std::string& key_file) {
    // The first line ends with the 16 hex digits of the id, hence the last 16 characters; at(0)
    // throws on a fixture with no lines.
    const std::string comment = test::lines_of(fixture(key_file)).at(0);
    return comment.substr(comment.size() - 16);
}

TEST(MinisignPublicKey, ConfiguredDeploymentKeyHasTheDevstackKeyId) {
    // The deployment key comes from the build as a macro, and its id as text is pinned to a fixed
    // value.
    const auto key = read_minisign_public_key(ZELO_TEST_UPDATE_PUBLIC_KEY);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(minisign_key_id_text(key->key_id), "E165D22C7F9778FD");
}

TEST(MinisignPublicKey, AcceptsTheKeyFileWithAnyLineEnd) {
    const std::vector<std::string> lines = test::lines_of(fixture("test.pub"));
    // Four forms: LF-ended, CRLF-ended, and each of those without a final line end; all must read
    // to the same id.
    const std::string variants[] = {joined(lines), joined(lines, "\r\n"), lines[0] + "\n" + lines[1],
                                    lines[0] + "\r\n" + lines[1]};
    for (const std::string& file : variants) {
        SCOPED_TRACE(file);
        const auto key = read_minisign_public_key(base64_encode(file));
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(minisign_key_id_text(key->key_id), id_in_comment("test.pub"));
    }
    // The two fixture keys differ, so the id above cannot match by accident of a constant.
    EXPECT_NE(id_in_comment("test.pub"), id_in_comment("other.pub"));
}

// An input a reader must refuse, and the error it must give.
struct Rejection {
    // Names the case in SCOPED_TRACE so a failing row is identifiable.
    const char* name;
    std::string input;
    // The exact expected sentence, compared whole.
    std::string error;
};

// Every expected error is a fixed sentence, so equality also shows the input is never echoed back.
TEST(MinisignPublicKey, RejectsAnythingElseWithoutQuotingIt) {
    const std::vector<std::string> lines = test::lines_of(fixture("test.pub"));
    const std::string comment = lines[0];
    const std::string key_line = lines[1];
    const auto encoded = [](const std::string& file) { return base64_encode(file); };
    // Errors come in layers: the outer base64, then the file shape (exactly two lines, one end
    // each, the first with the untrusted comment prefix), then the key line's own base64 and
    // length, then its algorithm bytes. Cutting four characters from the key line still leaves
    // valid base64 three bytes shorter, so only the length refuses it; a signature line decodes to
    // more bytes than a key line and fails the same way; changing the second algorithm byte keeps
    // the length, so only the algorithm check can refuse it.
    const Rejection cases[] = {
        {"empty", "", "the update key is not a minisign public key"},
        {"the file itself, not its base64", joined(lines), "the update key is not base64"},
        {"base64 with a line break", encoded(joined(lines)) + "\n", "the update key is not base64"},
        // "???" at a multiple of three puts "Pz8/" into the encoding, so there is a '/' to replace.
        {"base64 with non-ASCII",
         with_high_byte_for_slash(encoded("untrusted comment: ab???\n" + key_line + "\n")),
         "the update key is not base64"},
        {"key line only", encoded(key_line + "\n"), "the update key is not a minisign public key"},
        {"no untrusted comment prefix", encoded("comment: x\n" + key_line + "\n"),
         "the update key is not a minisign public key"},
        {"blank line between", encoded(comment + "\n\n" + key_line + "\n"),
         "the update key is not a minisign public key"},
        {"two line ends at the end", encoded(joined(lines) + "\n"),
         "the update key is not a minisign public key"},
        {"third line", encoded(joined(lines) + key_line + "\n"),
         "the update key is not a minisign public key"},
        {"key line truncated", encoded(comment + "\n" + key_line.substr(0, key_line.size() - 4) + "\n"),
         "the update key's key line is damaged"},
        {"key line with a space", encoded(comment + "\n" + key_line + " \n"),
         "the update key's key line is damaged"},
        {"key line with non-ASCII", encoded(comment + "\n" + with_high_byte_for_slash(key_line) + "\n"),
         "the update key's key line is damaged"},
        {"key line of a signature",
         encoded(comment + "\n" + test::lines_of(fixture("message.txt.minisig"))[1] + "\n"),
         "the update key's key line is damaged"},
        {"not an Ed key",
         encoded(comment + "\n" + reencoded(key_line, [](std::string& b) { b[1] = 'D'; }) + "\n"),
         "the update key is not an Ed25519 minisign key"},
    };
    for (const Rejection& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(read_minisign_public_key(c.input)), c.error);
    }
}

// One signature fixture with its expected algorithm, the key file whose comment holds its key id,
// and its trusted comment without the prefix.
struct ReadSignature {
    const char* file;
    MinisignAlgorithm algorithm;
    const char* key_file;
    std::string trusted_comment;
};

TEST(MinisignSignature, ReadsTheCliSignaturesWithAnyLineEnd) {
    // The first comment holds a non-ASCII dash, so reading must keep UTF-8 bytes intact.
    const ReadSignature cases[] = {
        {"message.txt.minisig", MinisignAlgorithm::Prehashed, "test.pub", "zelo 0.4.0 — signed for tests"},
        {"message.txt.legacy.minisig", MinisignAlgorithm::Legacy, "test.pub", "zelo 0.4.0 legacy"},
        {"message.txt.other.minisig", MinisignAlgorithm::Prehashed, "other.pub", "zelo 0.4.0 other key"},
    };
    for (const ReadSignature& c : cases) {
        const std::vector<std::string> lines = test::lines_of(fixture(c.file));
        // Untrusted comment, signature line, trusted comment, global signature line; the variants
        // below rebuild exactly these four.
        ASSERT_EQ(lines.size(), 4u);
        const std::string texts[] = {joined(lines), joined(lines, "\r\n"),
                                     lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3]};
        for (const std::string& text : texts) {
            SCOPED_TRACE(std::string(c.file) + ": " + text);
            const auto signature = read_minisign_signature(text);
            ASSERT_TRUE(signature.has_value()) << signature.error();
            EXPECT_EQ(signature->algorithm, c.algorithm);
            EXPECT_EQ(minisign_key_id_text(signature->key_id), id_in_comment(c.key_file));
            EXPECT_EQ(signature->trusted_comment, c.trusted_comment);
        }
    }
}

TEST(MinisignSignature, RejectsDamagedFiles) {
    const std::vector<std::string> lines = test::lines_of(fixture("message.txt.minisig"));
    // Copies the fixture's lines, replaces one, and rejoins them with LF endings.
    const auto with_line = [&](std::size_t index, const std::string& line) {
        std::vector<std::string> changed = lines;
        changed[index] = line;
        return joined(changed);
    };
    const std::string& signature_line = lines[1];
    const std::string& global_line = lines[3];
    const std::string not_minisign = "the update signature is not a minisign signature";
    const std::string damaged_signature = "the update signature's signature line is damaged";
    const std::string damaged_global = "the update signature's global signature line is damaged";
    // The character before the padding carries two bits that must be zero.
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The signature line ends in one '=', so the character before it carries two unused bits;
    // ORing its alphabet index with 1 sets one of them, e.g. 'A' (0) becomes 'B' (1). The bytes a
    // lax decoder yields are unchanged, so only a canonical check refuses it.
    std::string noncanonical = signature_line;
    char& last = noncanonical[noncanonical.size() - 2];
    last = kAlphabet[kAlphabet.find(last) | 1];
    const Rejection cases[] = {
        {"empty", "", not_minisign},
        {"three lines", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", not_minisign},
        {"blank line at the end", joined(lines) + "\n", not_minisign},
        {"blank line between", lines[0] + "\n" + lines[1] + "\n\n" + lines[2] + "\n" + lines[3] + "\n",
         not_minisign},
        {"lone CR as line end", lines[0] + "\r" + lines[1] + "\r" + lines[2] + "\r" + lines[3] + "\r",
         not_minisign},
        {"no untrusted comment prefix", with_line(0, "comment: x"), not_minisign},
        {"trusted comment prefix without its space", with_line(2, "trusted comment:x"), not_minisign},
        {"lines swapped", joined({lines[0], lines[2], lines[1], lines[3]}), not_minisign},
        {"signature line truncated", with_line(1, signature_line.substr(0, signature_line.size() - 4)),
         damaged_signature},
        {"signature line missing its padding",
         with_line(1, signature_line.substr(0, signature_line.size() - 1)), damaged_signature},
        {"signature line with unused bits set", with_line(1, noncanonical), damaged_signature},
        {"signature line with a space", with_line(1, " " + signature_line), damaged_signature},
        {"signature line with non-ASCII", with_line(1, with_high_byte_for_slash(signature_line)),
         damaged_signature},
        {"signature and global lines swapped", joined({lines[0], global_line, lines[2], signature_line}),
         damaged_signature},
        {"global line truncated", with_line(3, global_line.substr(0, global_line.size() - 4)),
         damaged_global},
        {"global line with non-ASCII", with_line(3, with_high_byte_for_slash(global_line)), damaged_global},
        {"unknown algorithm", with_line(1, reencoded(signature_line, [](std::string& b) { b[1] = 'X'; })),
         "the update signature uses an unknown algorithm"},
    };
    for (const Rejection& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(read_minisign_signature(c.input)), c.error);
    }
}

// Two edit hooks let one table change either the content or the parsed signature; error is the
// expected text or kAccepted.
struct VerifyCase {
    const char* name;
    const char* signature_file;
    const char* key_file;
    std::function<void(std::string&)> edit_content;
    std::function<void(MinisignSignature&)> edit_signature;
    std::string error;
};

const std::string kMismatch = "the package's signature does not match its content";
const std::string kCommentNotSigned = "the signature's trusted comment is not signed by the update key";

// Every case runs through both the in-memory and the file check, which must agree.
TEST(MinisignVerify, ChecksKeyIdSignatureAndTrustedComment) {
    // The good cases change nothing, so only the fixtures decide them.
    const auto keep_content = [](std::string&) {};
    const auto keep_signature = [](MinisignSignature&) {};
    // Toggles the low bit of the middle byte, e.g. byte 5 of a 10-byte content.
    const auto flip_one_byte = [](std::string& content) { content[content.size() / 2] ^= 0x01; };
    // Read once so one case can borrow its genuine trusted comment and global signature.
    const MinisignSignature legacy = signature_from_file("message.txt.legacy.minisig");
    const MinisignKeyId test_id = key_from_file("test.pub").key_id;
    // The errors show the order of checks: a differing key id is reported with both ids before any
    // signature check; an id edited to match passes that step and then fails as a content
    // mismatch; forcing the other algorithm hashes the content differently and so mismatches too;
    // comment changes leave the content signature valid but fail the trusted comment check.
    const VerifyCase cases[] = {
        {"good prehashed", "message.txt.minisig", "test.pub", keep_content, keep_signature, kAccepted},
        {"good legacy", "message.txt.legacy.minisig", "test.pub", keep_content, keep_signature, kAccepted},
        {"good prehashed by the other key", "message.txt.other.minisig", "other.pub", keep_content,
         keep_signature, kAccepted},
        {"prehashed, file tampered", "message.txt.minisig", "test.pub", flip_one_byte, keep_signature,
         kMismatch},
        {"legacy, file tampered", "message.txt.legacy.minisig", "test.pub", flip_one_byte, keep_signature,
         kMismatch},
        {"prehashed, one byte appended", "message.txt.minisig", "test.pub", [](std::string& c) { c += '\n'; },
         keep_signature, kMismatch},
        {"prehashed signature read as legacy", "message.txt.minisig", "test.pub", keep_content,
         [](MinisignSignature& s) { s.algorithm = MinisignAlgorithm::Legacy; }, kMismatch},
        {"legacy signature read as prehashed", "message.txt.legacy.minisig", "test.pub", keep_content,
         [](MinisignSignature& s) { s.algorithm = MinisignAlgorithm::Prehashed; }, kMismatch},
        {"trusted comment tampered", "message.txt.minisig", "test.pub", keep_content,
         [](MinisignSignature& s) { s.trusted_comment.back() = 'S'; }, kCommentNotSigned},
        {"trusted comment emptied", "message.txt.minisig", "test.pub", keep_content,
         [](MinisignSignature& s) { s.trusted_comment.clear(); }, kCommentNotSigned},
        // A trusted comment and global signature that are genuine, but were made for another signature.
        {"trusted comment of another signature", "message.txt.minisig", "test.pub", keep_content,
         [&](MinisignSignature& s) {
             // The global signature covers the signature bytes together with the comment, so a
             // genuine pair made for another signature still fails here.
             s.trusted_comment = legacy.trusted_comment;
             s.global_signature = legacy.global_signature;
         },
         kCommentNotSigned},
        {"signed by another key", "message.txt.other.minisig", "test.pub", keep_content, keep_signature,
         "the package was signed with key " + id_in_comment("other.pub") + " but the update key is " +
             id_in_comment("test.pub")},
        {"another key's signature with its key id edited", "message.txt.other.minisig", "test.pub",
         keep_content, [&](MinisignSignature& s) { s.key_id = test_id; }, kMismatch},
    };
    // One folder serves every case; the package file is overwritten each time.
    const test::TempFolder folder;
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = fixture("message.txt");
        c.edit_content(content);
        // Each case reads fresh copies, so one case's edits never reach the next.
        MinisignSignature signature = signature_from_file(c.signature_file);
        c.edit_signature(signature);
        const MinisignPublicKey key = key_from_file(c.key_file);

        EXPECT_EQ(outcome(verify_minisign(key, signature, content)), c.error);
        const std::filesystem::path package = folder.path() / "package";
        test::write_file_bytes(package, content);
        // The file check reads the same bytes back from disk, so a differing outcome points at how
        // the file is read or hashed.
        EXPECT_EQ(outcome(verify_minisign_file(key, signature, package)), c.error);
    }
}

// The same numbered lines make.sh signed: a few MB, which the file check hashes in many pieces.
std::string numbered_lines() {
    std::string text;
    // 400000 lines of eight bytes, "0000001\n" to "0400000\n", make exactly 3,200,000 bytes.
    text.reserve(400000 * 8);
    char line[16];
    for (int i = 1; i <= 400000; ++i) {
        // The 16-byte buffer holds seven digits, the newline and the terminating NUL.
        std::snprintf(line, sizeof line, "%07d\n", i);
        text += line;
    }
    return text;
}

TEST(MinisignVerify, HashesALargeFileAsItReadsIt) {
    const MinisignPublicKey key = key_from_file("test.pub");
    const MinisignSignature signature = signature_from_file("numbers.minisig");
    // The fixture must be prehashed; a legacy signature on a file of this kind is bounded by size,
    // as the next test shows.
    ASSERT_EQ(signature.algorithm, MinisignAlgorithm::Prehashed);
    const test::TempFolder folder;
    const std::filesystem::path package = folder.path() / "package";
    std::string content = numbered_lines();
    test::write_file_bytes(package, content);

    EXPECT_EQ(outcome(verify_minisign_file(key, signature, package)), kAccepted);

    // One byte changed far past the first read: a check that stopped early would miss it.
    content[content.size() - 100] = 'x';
    test::write_file_bytes(package, content);
    EXPECT_EQ(outcome(verify_minisign_file(key, signature, package)), kMismatch);
}

TEST(MinisignVerify, ALegacySignatureIsNotCheckedForAFileTooLargeToHold) {
    // Sparse: the size is there without the bytes. Reading it whole before the check would cost the memory.
    const test::TempFolder folder;
    const std::filesystem::path package = folder.path() / "package";
    test::write_file_bytes(package, "");
    // The size is one byte past kLegacyLimitBytes, so the refusal comes at the first size above
    // the limit and must rest on the size alone.
    std::filesystem::resize_file(package, kLegacyLimitBytes + 1);
    const MinisignSignature legacy = signature_from_file("message.txt.legacy.minisig");
    ASSERT_EQ(legacy.algorithm, MinisignAlgorithm::Legacy);
    EXPECT_EQ(outcome(verify_minisign_file(key_from_file("test.pub"), legacy, package)),
              "the package is too large for a legacy signature");
}

TEST(MinisignVerify, NamesWhyAPackageCannotBeRead) {
    const test::TempFolder folder;
    struct Unreadable {
        const char* signature_file;
        std::filesystem::path path;
        std::string error;
    };
    // The error is a fixed prefix plus the system's reason; both algorithms report a missing file
    // alike, and a directory gets its own reason.
    const Unreadable cases[] = {
        {"message.txt.minisig", folder.path() / "missing",
         "the package could not be read: no such file or directory"},
        {"message.txt.legacy.minisig", folder.path() / "missing",
         "the package could not be read: no such file or directory"},
        {"message.txt.minisig", folder.path(), "the package could not be read: is a directory"},
    };
    const MinisignPublicKey key = key_from_file("test.pub");
    for (const Unreadable& c : cases) {
        SCOPED_TRACE(std::string(c.signature_file) + " " + c.path.string());
        EXPECT_EQ(outcome(verify_minisign_file(key, signature_from_file(c.signature_file), c.path)), c.error);
    }
}

}  // namespace
}  // namespace zelo::update
