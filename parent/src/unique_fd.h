// A descriptor of ours, closed when it goes (POSIX).
#ifndef RELAY_PARENT_UNIQUE_FD_H
#define RELAY_PARENT_UNIQUE_FD_H

#include <utility>

#include <unistd.h>

namespace relay::detail {

// Holds one descriptor with a single owner: moves hand it over and leave -1 behind, which the
// destructor's reset() skips.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        // The source is emptied before reset() runs, so moving 5 onto itself closes nothing and
        // stores 5 again.
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    // Gives up ownership without closing: the caller must close what it gets.
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace relay::detail

#endif
