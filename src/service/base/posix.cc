#include "service/base/posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace svc::base {

namespace {

// strerror_r comes in two forms: the GNU one returns the text (which may or
// may not be buf), the POSIX one fills buf and returns a status.
[[maybe_unused]] const char* ErrnoTextOf(char* result, const char* /*buf*/) { return result; }
[[maybe_unused]] const char* ErrnoTextOf(int status, const char* buf) { return status == 0 ? buf : nullptr; }

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  buf[0] = '\0';
  const char* text = ErrnoTextOf(strerror_r(err, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(err);
  return text;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int ReadFile(const std::string& path, std::string* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  out->clear();
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace svc::base
