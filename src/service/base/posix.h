// System call helpers: error texts, whole reads and writes, owned file
// descriptors.
//
// They report failures as the errno value (0 for success) rather than as an
// Error: this library sits below the error values so that the path engine
// can use it; callers make the Error, with ErrnoText for its text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace svc::base {

// The system's text for an errno value ("No such file or directory"), the
// same as strerror gives, but safe to call from any thread.
std::string ErrnoText(int err);

// Writes all of data to fd, retrying interrupted and partial writes (a
// write the kernel takes whole stays one write(2), so lines sharing a pipe
// do not interleave). Returns 0, or the errno of the write that failed.
[[nodiscard]] int WriteAll(int fd, std::string_view data);

// Reads the whole file at path into *out (replacing what it held). Returns
// 0, or the errno of the open or read that failed (*out then undefined).
[[nodiscard]] int ReadFile(const std::string& path, std::string* out);

// Owns one file descriptor and closes it on destruction. Move-only; -1
// means none. Not thread-safe: one owner at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Closes the descriptor held (if any) and takes fd instead.
  void Reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace svc::base
