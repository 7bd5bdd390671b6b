/*
 * Holds at most one descriptor, with -1 meaning none; moving hands it over and leaves the source
 * at -1, so only one object closes a given descriptor, and move-assignment closes the old one
 * first.
 */
#pragma once
// An owned file descriptor, closed on destruction; move-only.
#include <utility>

namespace zephra_desktop::support {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Without the self check, reset() would close the very descriptor that is then taken back
        // from the same object.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership.
    int release() { return std::exchange(fd_, -1); }
    void reset();

  private:
    int fd_ = -1;
};

}  // namespace zephra_desktop::support
