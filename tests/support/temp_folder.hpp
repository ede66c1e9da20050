// Throw-away folders and whole-file reads for tests that touch the file system. Used from the test's thread;
// the folder belongs to the object that made it.
#pragma once

#include <filesystem>
#include <string>

namespace zelo::test {

// A fresh folder under the system's temporary folder, removed with everything in it (read-only and
// immutable parts included) by the destructor. The constructor throws std::runtime_error when the folder
// cannot be made.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// Makes FOLDER immutable (nothing can be made or removed in it, by root either: permission bits do not stop
// root), or ordinary again. False where the file system or the process's privileges do not allow it.
bool set_folder_immutable(const std::filesystem::path& folder, bool immutable);

// The file's bytes; empty when it cannot be read.
std::string file_bytes(const std::filesystem::path& path);

// Creates the file's folder when needed and writes the bytes in place of any content.
void write_file_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace zelo::test
