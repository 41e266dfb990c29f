// UniqueFd: sole owner of one file descriptor, closed when the owner is
// destroyed or given another descriptor. Movable, not copyable. -1 means
// "none". Not thread-safe (like any value).
#pragma once

#include <unistd.h>

#include <utility>

namespace svc::redisdb {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Closes the descriptor held (if any) and takes `fd`.
  void Reset(int fd = -1) {
    // Closed once whatever close() reports: on Linux the descriptor is
    // released even when close() fails, so retrying could close another's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace svc::redisdb
