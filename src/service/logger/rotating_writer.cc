#include "service/logger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace svc::logger {

namespace {

using errors::Fail;
using errors::Status;

std::string Errno(int err) { return std::strerror(err); }

void ReportToStderr(const std::string& msg) {
  std::string line = msg + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// The directory part as the link rules use it: "." for a bare name.
std::string DirOf(const std::string& path) {
  std::string d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// Creates dir and its missing parents with mode 0755.
Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(fmt::format("failed to create directory {}: mkdir {}: {}", dir, dir, Errno(ENOTDIR)));
  }
  // Each prefix ending before a "/", then the whole path.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string partial = pos == std::string::npos ? dir : dir.substr(0, pos);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(fmt::format("failed to create directory {}: mkdir {}: {}", dir, partial, Errno(errno)));
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

errors::Result<std::unique_ptr<RotatingWriter>> RotatingWriter::New(RotationOptions options) {
  if (options.max_age > 0 && options.rotation_count > 0) {
    return Fail("options MaxAge and RotationCount cannot be both set");
  }
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<RotatingWriter>(new RotatingWriter(std::move(options)));
}

RotatingWriter::RotatingWriter(RotationOptions options) : opt_(std::move(options)) {
  if (opt_.max_age > 0) {
    max_age_ = std::chrono::minutes(opt_.max_age);
  } else if (opt_.max_age == 0 && opt_.rotation_count == 0) {
    max_age_ = std::chrono::hours(24 * 7);
  }
}

RotatingWriter::~RotatingWriter() {
  if (cleaner_.joinable()) cleaner_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::PeriodFileName(std::chrono::system_clock::time_point t) const {
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // Wall-clock seconds since the epoch, so that periods line up with the
  // local clock (local midnight for one day) rather than with UTC.
  int64_t local = secs + tm.tm_gmtoff;
  int64_t minutes = std::clamp<int64_t>(opt_.rotation_time, 1, INT64_MAX / 60);
  int64_t period = minutes * 60;
  int64_t start = local / period * period;
  if (local % period < 0) start -= period;
  time_t st = static_cast<time_t>(start);
  struct tm b {};
  gmtime_r(&st, &b);
  return fmt::format("{}.{:04d}{:02d}{:02d}{:02d}{:02d}", opt_.output_file, b.tm_year + 1900, b.tm_mon + 1, b.tm_mday,
                     b.tm_hour, b.tm_min);
}

std::string RotatingWriter::CurrentFile() const {
  std::lock_guard lock(mu_);
  return cur_file_;
}

void RotatingWriter::WaitCleanup() {
  std::lock_guard lock(mu_);
  if (cleaner_.joinable()) cleaner_.join();
}

Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  std::string base = PeriodFileName(opt_.now());

  bool size_reached = false;
  if (fd_ >= 0 && opt_.rotation_size > 0) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size >= opt_.rotation_size) size_reached = true;
  }

  if (base != cur_base_ || size_reached) {
    std::string name = base;
    int generation = 0;
    if (base == cur_base_) {
      // Same period, file full: the next generation that does not exist.
      generation = generation_ + 1;
      while (Exists(name = fmt::format("{}.{}", base, generation))) ++generation;
    }
    if (auto s = OpenFile(name); !s) return s;
    cur_base_ = base;
    generation_ = generation;
  }

  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write {}: {}", cur_file_, Errno(errno)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status RotatingWriter::OpenFile(const std::string& path) {
  if (auto s = MkdirAll(DirOf(path)); !s) return s;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Fail(fmt::format("failed to open file {}: open {}: {}", path, path, Errno(errno)));
  }
  Link(path);
  Cleanup(path);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  cur_file_ = path;
  return {};
}

void RotatingWriter::Link(const std::string& path) {
  const std::string& link = opt_.output_file;
  std::string tmp = link + "_symlink";
  std::string link_dir = DirOf(link);
  std::string target = path;
  if (link.find(DirOf(path)) != std::string::npos) {
    std::filesystem::path rel = std::filesystem::path(path).lexically_relative(link_dir);
    if (!rel.empty()) target = rel.string();
  }
  // A leftover from an interrupted switch would block every later one.
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    ReportToStderr(fmt::format("failed to create new symlink: symlink {} {}: {}", target, tmp, Errno(errno)));
    return;
  }
  if (auto s = MkdirAll(link_dir); !s) {
    ReportToStderr(s.error().Text());
    return;
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    ReportToStderr(fmt::format("failed to rename new symlink: rename {} {}: {}", tmp, link, Errno(errno)));
    ::unlink(tmp.c_str());
  }
}

void RotatingWriter::Cleanup(const std::string& path) {
  if (max_age_.count() <= 0 && opt_.rotation_count == 0) return;

  std::string lock_file = path + "_lock";
  int lock_fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    ReportToStderr(fmt::format("failed to clean up old log files: open {}: {}", lock_file, Errno(errno)));
    return;
  }
  auto release = [lock_fd, lock_file] {
    ::close(lock_fd);
    ::unlink(lock_file.c_str());
  };

  std::string dir = DirOf(opt_.output_file);
  std::string prefix = std::filesystem::path(opt_.output_file).filename().string() + ".";
  std::string dir_prefix = std::filesystem::path(opt_.output_file).parent_path().string();
  if (!dir_prefix.empty() && dir_prefix.back() != '/') dir_prefix += '/';
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.substr(0, prefix.size()) != prefix || n.size() == prefix.size()) continue;
      if (EndsWith(n, "_lock") || EndsWith(n, "_symlink")) continue;
      names.emplace_back(n);
    }
    ::closedir(d);
  } else {
    ReportToStderr(fmt::format("failed to clean up old log files: open {}: {}", dir, Errno(errno)));
    release();
    return;
  }
  std::sort(names.begin(), names.end());

  auto cutoff = opt_.now() - max_age_;
  std::vector<std::string> doomed;
  for (const auto& n : names) {
    std::string p = dir_prefix + n;
    struct stat st {}, lst {};
    if (::stat(p.c_str(), &st) != 0 || ::lstat(p.c_str(), &lst) != 0) continue;
    if (max_age_.count() > 0) {
      auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime > cutoff) continue;
    }
    if (opt_.rotation_count > 0 && S_ISLNK(lst.st_mode)) continue;
    doomed.push_back(std::move(p));
  }
  if (opt_.rotation_count > 0) {
    if (opt_.rotation_count >= doomed.size()) {
      doomed.clear();
    } else {
      doomed.resize(doomed.size() - opt_.rotation_count);
    }
  }
  if (doomed.empty()) {
    release();
    return;
  }

  if (cleaner_.joinable()) cleaner_.join();
  cleaner_ = std::thread([doomed = std::move(doomed), release] {
    for (const auto& p : doomed) {
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        ReportToStderr(fmt::format("failed to remove old log file {}: {}", p, Errno(errno)));
      }
    }
    release();
  });
}

}  // namespace svc::logger
