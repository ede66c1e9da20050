// The update server, on a listener of its own: GET /desktop/latest.json (the manifest of the release
// offered), GET /desktop/packages/zelo-{version}-{platform} (its package) and the same name with ".minisig"
// (the package's signature file). UpdateReleases keeps the release offered, thread-safe: a new one is read
// and signed in full before it replaces the old one at once, so a manifest always names the package and
// signature served beside it. Owned by Devstack; routes are added before its servers start; answers run on
// the server's threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/expected.hpp"
#include "devstack/core.hpp"
#include "devstack/devstack.hpp"
#include "devstack/listener.hpp"
#include "devstack/minisign.hpp"

namespace zelo::devstack {

// A release as served: fixed once made, shared by the answers still sending it.
struct UpdateOffer {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string platform;
    std::string package_name;  // zelo-{version}-{platform}; empty when the manifest names no package
    bool package_missing = false;
    // Read once; answers send from it without a copy of their own.
    std::shared_ptr<const std::string> package;
    std::string signature_file;  // the .minisig text
};

class UpdateReleases {
  public:
    // Reads the deployment's key and makes the other key. Throws std::logic_error when the compiled-in key
    // cannot be read (a broken build).
    UpdateReleases();

    // See Devstack::set_update_release.
    Expected<void, std::string> set(UpdateRelease release);
    std::shared_ptr<const UpdateOffer> current() const;

  private:
    const MinisignKey m_deployment_key;
    const MinisignKey m_other_key;
    mutable std::mutex m_mutex;
    std::shared_ptr<const UpdateOffer> m_current;
};

void add_update_routes(Listener& listener, Core& core, const UpdateReleases& releases);

}  // namespace zelo::devstack
