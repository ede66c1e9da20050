// Owns one file descriptor and closes it once. Plain value; the owner's thread.
#pragma once

#include <unistd.h>

#include <utility>

namespace zelo {

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    // Closes now so that the caller sees close()'s verdict (NFS and friends report write errors here).
    int close_checked() { return ::close(release()); }

  private:
    int m_fd;
};

}  // namespace zelo
