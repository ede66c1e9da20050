/*
 * Serves the desktop update manifest, package and signature from one immutable UpdateOffer. set()
 * checks version and platform, then reads and signs the package, all before taking m_mutex. Under
 * the lock it only swaps the shared_ptr. Each route handler passes its answer to core.serve as a
 * callback, which reads current() and answers from that offer alone. The package bytes are shared
 * with the response's content provider, so a release that gets replaced still finishes streaming
 * to requests that had begun.
 */
#include "devstack/update_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "devstack/replies.hpp"

namespace zelo::devstack {
namespace {

using Clock = std::chrono::system_clock;

MinisignKey deployment_key() {
    auto key = read_minisign_secret_key(deployment_update_key_text());
    if (!key)
        throw std::logic_error("the compiled-in update key cannot be read: " + key.error());
    return *key;
}

// Both become part of the package's URL path, so they keep to characters that need no escaping there.
bool is_path_safe(std::string_view text) {
    // "." and ".." are refused because they are path segments of their own. "1.2.3" passes; "1 2"
    // fails on the space.
    if (text.empty() || text == "." || text == "..")
        return false;
    for (const char c : text) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '-' || c == '_' || c == '~' || c == '+';
        if (!safe)
            return false;
    }
    return true;
}

std::string rfc3339_seconds(Clock::time_point time) {
    const std::time_t seconds = Clock::to_time_t(time);
    std::tm utc{};
    // to_time_t drops the sub-second part, so pub_date carries whole seconds, and gmtime_r breaks
    // it down in UTC.
    gmtime_r(&seconds, &utc);
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text.data();
}

std::string system_reason(const std::filesystem::path& path) {
    // This reads errno, so it must be called straight after the failing system call, before
    // anything else can change it.
    return "cannot read " + path.string() + ": " + std::strerror(errno);
}

// The whole file, read with one allocation: packages run to tens of megabytes.
Expected<std::string, std::string> read_package(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from being inherited across exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return make_unexpected(system_reason(path));
    // The destructor closes fd on every return after a successful open, errors included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return make_unexpected(system_reason(path));
    // Directories and devices are refused, since only a regular file's st_size gives a length to
    // read.
    if (!S_ISREG(status.st_mode))
        return make_unexpected("cannot read " + path.string() + ": not a regular file");
    // The buffer is sized once from fstat. A file that grows meanwhile is cut at this size, and
    // one that shrinks is trimmed at the resize below.
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        // A read interrupted by a signal is retried rather than reported.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return make_unexpected(system_reason(path));
        if (got == 0)
            break;  // the file shrank while it was read
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

std::string sign_package(const MinisignKey& deployment_key, const MinisignKey& other_key,
                         UpdateSigning signing, const std::string& package, const std::string& name) {
    const Clock::time_point now = Clock::now();
    // Signing takes a list of pieces, so the tampered case can pass two without joining them.
    const std::array<std::string_view, 1> whole{package};
    switch (signing) {
        case UpdateSigning::Prehashed:
            return minisign_signature_file(deployment_key, MinisignForm::Prehashed, whole, name, now);
        case UpdateSigning::Legacy:
            return minisign_signature_file(deployment_key, MinisignForm::Legacy, whole, name, now);
        // The other key is made fresh in the constructor, apart from the deployment key.
        case UpdateSigning::OtherKey:
            return minisign_signature_file(other_key, MinisignForm::Prehashed, whole, name, now);
        case UpdateSigning::Tampered: {
            // The last byte flipped (an empty package becomes one byte): signed without copying the package.
            const std::string_view kept =
                std::string_view(package).substr(0, package.empty() ? 0 : package.size() - 1);
            // Package "ab" is signed as "a" followed by "c" ('b' ^ 0x01). An empty package is
            // signed as the single byte 0x01. The served package stays unchanged, so its signature
            // cannot match it.
            const std::string changed(1, static_cast<char>((package.empty() ? 0 : package.back()) ^ 0x01));
            const std::array<std::string_view, 2> pieces{kept, changed};
            return minisign_signature_file(deployment_key, MinisignForm::Prehashed, pieces, name, now);
        }
    }
    // Reached only for a value outside the four enumerators; it yields an empty signature file.
    return {};
}

void reply_not_found(httplib::Response& response) {
    response.status = 404;
    response.set_content("Not Found\n", "text/plain");
}

void answer_manifest(const UpdateOffer& offer, const std::string& origin, httplib::Response& response) {
    JsonValue platforms = JsonValue::object();
    // With no package, platforms stays an empty object, but the manifest still gives version,
    // notes and pub_date.
    if (!offer.package_name.empty()) {
        // The whole .minisig text goes into the manifest in standard base64.
        platforms[offer.platform] = JsonValue{{"url", origin + "/desktop/packages/" + offer.package_name},
                                              {"signature", base64_encode(offer.signature_file)}};
    }
    reply_json(response, 200,
               JsonValue{{"version", offer.version},
                         {"notes", offer.notes},
                         {"pub_date", offer.pub_date},
                         {"platforms", std::move(platforms)}});
}

enum class PackageFile { Package, Signature };

void answer_package_file(const UpdateOffer& offer, std::string_view name, PackageFile file,
                         httplib::Response& response) {
    const std::string expected =
        file == PackageFile::Signature ? offer.package_name + ".minisig" : offer.package_name;
    // package_missing keeps the package in the manifest but answers 404 to downloads. So does a
    // name from an earlier release after a replacement.
    if (offer.package_name.empty() || offer.package_missing || name != expected) {
        reply_not_found(response);
        return;
    }
    if (file == PackageFile::Signature) {
        response.set_content(offer.signature_file, "text/plain");
        return;
    }
    const std::shared_ptr<const std::string> bytes = offer.package;
    // An empty package is answered with empty content instead of a provider of length zero.
    if (bytes->empty()) {
        response.set_content("", "application/octet-stream");
        return;
    }
    // The provider keeps this release's bytes alive until the answer is sent, even if a new one replaces it.
    response.set_content_provider(bytes->size(), "application/octet-stream",
                                  [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      return sink.write(bytes->data() + offset, length);
                                  });
}

}  // namespace

UpdateReleases::UpdateReleases() : m_deployment_key(deployment_key()), m_other_key(new_minisign_key()) {
    // Setting a default release here gives m_current a value before any route can dereference
    // current(). A default that fails the checks throws.
    if (auto set_up = set(UpdateRelease{}); !set_up)
        throw std::logic_error(set_up.error());
}

Expected<void, std::string> UpdateReleases::set(UpdateRelease release) {
    if (!is_path_safe(release.version))
        return make_unexpected(std::string("version must be letters, digits and . - _ ~ +"));
    if (!is_path_safe(release.platform))
        return make_unexpected(std::string("platform must be letters, digits and . - _ ~ +"));
    auto offer = std::make_shared<UpdateOffer>();
    offer->version = std::move(release.version);
    offer->notes = std::move(release.notes);
    // An empty pub_date becomes the current time in whole-second RFC 3339.
    offer->pub_date = release.pub_date.empty() ? rfc3339_seconds(Clock::now()) : std::move(release.pub_date);
    offer->platform = std::move(release.platform);
    offer->package_missing = release.package_missing;
    // With no package_file, the manifest names no package and both download routes answer 404.
    if (!release.package_file.empty()) {
        Expected<std::string, std::string> bytes = read_package(release.package_file);
        if (!bytes)
            return make_unexpected(std::move(bytes.error()));
        // Version "1.2.0" and platform "linux-x86_64" give "zelo-1.2.0-linux-x86_64". Both parts
        // passed is_path_safe, so the name needs no escaping.
        offer->package_name = "zelo-" + offer->version + "-" + offer->platform;
        offer->package = std::make_shared<const std::string>(std::move(*bytes));
        offer->signature_file = sign_package(m_deployment_key, m_other_key, release.signing, *offer->package,
                                             offer->package_name);
    }
    // Only the pointer swap is locked, so a large read or signing never blocks current().
    const std::lock_guard lock(m_mutex);
    m_current = std::move(offer);
    return {};
}

std::shared_ptr<const UpdateOffer> UpdateReleases::current() const {
    const std::lock_guard lock(m_mutex);
    // Returning a copy of the pointer keeps the offer alive for the caller even if set() replaces
    // it.
    return m_current;
}

void add_update_routes(Listener& listener, Core& core, const UpdateReleases& releases) {
    listener.server().Get(
        "/desktop/latest.json",
        [&listener, &core, &releases](const httplib::Request& request, httplib::Response& response) {
            core.serve(kUpdateManifest, listener, request, response,
                       [&listener, &releases](const httplib::Request&, httplib::Response& own) {
                           answer_manifest(*releases.current(), listener.origin(), own);
                       });
        });
    listener.server().Get(
        R"(/desktop/packages/([^/]+))",
        [&listener, &core, &releases](const httplib::Request& request, httplib::Response& response) {
            // The [^/]+ capture holds no slash, so the name is a single path segment.
            const std::string name = request.matches[1];
            // The suffix only picks the route kind. answer_package_file then checks the full name
            // against package_name + ".minisig".
            const PackageFile file =
                name.ends_with(".minisig") ? PackageFile::Signature : PackageFile::Package;
            core.serve(file == PackageFile::Signature ? kUpdateSignature : kUpdatePackage, listener, request,
                       response, [&releases, &name, file](const httplib::Request&, httplib::Response& own) {
                           answer_package_file(*releases.current(), name, file, own);
                       });
        });
}

}  // namespace zelo::devstack
