// The devstack's state file on disk, as bytes: read whole, set aside when it makes no sense, replaced in one
// step (a new file beside it, then a rename) so a crash leaves the old state or the new one. Reports its own
// problems as one line each. Used by one thread at a time (Core takes turns); owned by Core.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "devstack/devstack.hpp"

namespace zelo::devstack {

// Where the zelo-devstack program keeps its state when told nothing:
// $XDG_STATE_HOME/zelo-devstack/state.json, or ~/.local/state/... when XDG_STATE_HOME is unset, empty or
// relative (the XDG base directory rules ignore a relative one). Empty when neither that nor HOME gives an
// absolute folder.
std::filesystem::path default_state_file();

class StateFile {
  public:
    // An empty path keeps nothing: read() finds nothing and write() does nothing.
    StateFile(std::filesystem::path path, StateReport report);

    bool enabled() const { return !m_path.empty(); }
    const std::filesystem::path& path() const { return m_path; }

    // The file's bytes; nullopt when it does not exist. A file that exists but cannot be read is set aside
    // (and reported), and then nullopt too.
    std::optional<std::string> read();
    // Renames the file to FILE.broken and reports, in one line, that it was set aside because of `why`.
    void set_aside(std::string_view why);
    // Replaces the file's content with `text` unless this object last wrote exactly that. Makes missing
    // folders (mode 0700); the file gets mode 0600. A failure is reported once, then again only after a
    // write succeeded in between.
    void write(const std::string& text);

  private:
    void report(const std::string& line) const;

    std::filesystem::path m_path;
    StateReport m_report;
    std::optional<std::string> m_written;  // what the file holds, as far as this object knows
    bool m_failing = false;                // the last write failed and was reported
};

}  // namespace zelo::devstack
