/*
 * Appends log lines to a file whose name follows the clock, choosing the file afresh on each
 * write. Write works out the period name and the current size under mu_, and when either calls for
 * a switch it goes through OpenFile, which opens the new file, repoints the link and starts the
 * clean-up before the old descriptor is given up. The clean-up picks its victims on the writing
 * thread and leaves only the unlinking to cleaner_, which touches no member and so needs no lock.
 */
#include "service/logger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <vector>

namespace svc::logger {

namespace {

using base::ErrnoText;
using errors::Fail;
using errors::Status;

// Standard error is the last resort: a failure to write there is dropped.
void ReportToStderr(const std::string& msg) { (void)base::WriteAll(STDERR_FILENO, msg + "\n"); }

// The directory part as the link rules use it: "." for a bare name.
std::string DirOf(const std::string& path) {
  std::string d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// Creates dir and its missing parents with mode 0755.
Status MkdirAll(const std::string& dir) {
  // stat follows links, so a symbolic link to a directory is accepted as the directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(fmt::format("failed to create directory {}: mkdir {}: {}", dir, dir, ErrnoText(ENOTDIR)));
  }
  // Each prefix ending before a "/", then the whole path.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string partial = pos == std::string::npos ? dir : dir.substr(0, pos);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(fmt::format("failed to create directory {}: mkdir {}: {}", dir, partial, ErrnoText(errno)));
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

// lstat does not follow links, so a dangling symbolic link still counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The age limit the options ask for: MaxAge when set, a week when neither
// limit is set.
std::chrono::minutes AgeLimit(const RotationOptions& o) {
  if (o.MaxAge > 0) return std::chrono::minutes(o.MaxAge);
  if (o.MaxAge == 0 && o.RotationCount == 0) return std::chrono::hours(24 * 7);
  return std::chrono::minutes(0);
}

// The exclusively created "<file>_lock" that keeps two clean-ups apart;
// closed and removed when the clean-up is over.
class CleanupLock {
 public:
  CleanupLock(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~CleanupLock() {
    fd_.Reset();
    ::unlink(path_.c_str());
  }
  CleanupLock(const CleanupLock&) = delete;
  CleanupLock& operator=(const CleanupLock&) = delete;

 private:
  base::UniqueFd fd_;
  std::string path_;
};

}  // namespace

errors::Result<std::unique_ptr<RotatingWriter>> RotatingWriter::New(RotationOptions options) {
  if (options.MaxAge > 0 && options.RotationCount > 0) {
    return Fail("options MaxAge and RotationCount cannot be both set");
  }
  // Filled in here so that the later calls of opt_.Now need no test for an empty function.
  if (!options.Now) options.Now = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<RotatingWriter>(new RotatingWriter(std::move(options)));
}

// maxAge_ is computed from opt_, as the parameter has been moved from; this relies on opt_ being
// declared before maxAge_.
RotatingWriter::RotatingWriter(RotationOptions options) : opt_(std::move(options)), maxAge_(AgeLimit(opt_)) {}

RotatingWriter::~RotatingWriter() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (cleaner_.joinable()) cleaner_.join();
}

std::string RotatingWriter::PeriodFileName(std::chrono::system_clock::time_point t) const {
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // Wall-clock seconds since the epoch, so that periods line up with the
  // local clock (local midnight for one day) rather than with UTC.
  int64_t local = secs + tm.tm_gmtoff;
  // At least one minute, so the division below never sees zero; the upper bound keeps minutes * 60
  // within int64_t.
  int64_t minutes = std::clamp<int64_t>(opt_.RotationTime, 1, INT64_MAX / 60);
  int64_t period = minutes * 60;
  // With RotationTime 60, a local time of 14:37 on the first day is 52620 s; 52620 / 3600 * 3600 =
  // 50400, which is 14:00. Division truncates towards zero, so times before the epoch need one
  // more step down: -10 with a period of 60 gives 0, then -60.
  int64_t start = local / period * period;
  if (local % period < 0) start -= period;
  time_t st = static_cast<time_t>(start);
  struct tm b {};
  // start already includes the local offset; localtime_r would add it a second time.
  gmtime_r(&st, &b);
  return fmt::format("{}.{:04d}{:02d}{:02d}{:02d}{:02d}", opt_.OutputFile, b.tm_year + 1900, b.tm_mon + 1, b.tm_mday,
                     b.tm_hour, b.tm_min);
}

std::string RotatingWriter::CurrentFile() const {
  std::lock_guard lock(mu_);
  return curFile_;
}

void RotatingWriter::WaitCleanup() {
  std::lock_guard lock(mu_);
  // Joining under mu_ cannot deadlock because the clean-up thread never takes it, but writers wait
  // until it is done.
  if (cleaner_.joinable()) cleaner_.join();
}

Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  std::string periodBase = PeriodFileName(opt_.Now());

  bool sizeReached = false;
  // The size is asked of the file itself, so bytes present before it was opened count too. It is
  // tested before writing, so a file may pass the limit by one write.
  if (fd_ && opt_.RotationSize > 0) {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) == 0 && st.st_size >= opt_.RotationSize) sizeReached = true;
  }

  // curBase_ starts empty and a period name never is, so the first write always opens a file
  // before fd_ is used. A new period starts at the plain name, appending if that file exists.
  if (periodBase != curBase_ || sizeReached) {
    std::string name = periodBase;
    int generation = 0;
    if (periodBase == curBase_) {
      // Same period, file full: the next generation that does not exist.
      generation = generation_ + 1;
      while (Exists(name = fmt::format("{}.{}", periodBase, generation))) ++generation;
    }
    // On failure curBase_ and generation_ stay unchanged, so the next write tries the switch
    // again; this one returns the error without writing.
    if (auto s = OpenFile(name); !s) return Fail(s.error());
    curBase_ = periodBase;
    generation_ = generation;
  }

  if (int err = base::WriteAll(fd_.Get(), data); err != 0) {
    return Fail(fmt::format("write {}: {}", curFile_, ErrnoText(err)));
  }
  return {};
}

Status RotatingWriter::OpenFile(const std::string& path) {
  if (auto s = MkdirAll(DirOf(path)); !s) return Fail(s.error());
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!file) {
    return Fail(fmt::format("failed to open file {}: open {}: {}", path, path, ErrnoText(errno)));
  }
  // The file must exist before the link points to it and before Cleanup lists the directory, where
  // it counts as one of the RotationCount files kept.
  Link(path);
  Cleanup(path);
  fd_ = std::move(file);
  curFile_ = path;
  return {};
}

void RotatingWriter::Link(const std::string& path) {
  const std::string& link = opt_.OutputFile;
  std::string tmp = link + "_symlink";
  std::string linkDir = DirOf(link);
  std::string target = path;
  // A relative link target is resolved from the link's own directory. For "logs/app.log" the
  // target "logs/app.log.202401011400" is therefore shortened to "app.log.202401011400".
  if (link.find(DirOf(path)) != std::string::npos) {
    std::filesystem::path rel = std::filesystem::path(path).lexically_relative(linkDir);
    if (!rel.empty()) target = rel.string();
  }
  // A leftover from an interrupted switch would block every later one.
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    ReportToStderr(fmt::format("failed to create new symlink: symlink {} {}: {}", target, tmp, ErrnoText(errno)));
    return;
  }
  if (auto s = MkdirAll(linkDir); !s) {
    ReportToStderr(s.error().Text());
    return;
  }
  // rename replaces the old link in one step, so a reader following it never finds it missing.
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    ReportToStderr(fmt::format("failed to rename new symlink: rename {} {}: {}", tmp, link, ErrnoText(errno)));
    ::unlink(tmp.c_str());
  }
}

void RotatingWriter::Cleanup(const std::string& path) {
  if (maxAge_.count() <= 0 && opt_.RotationCount == 0) return;

  std::string lockFile = path + "_lock";
  // O_EXCL makes creation fail when the lock file exists; this clean-up is then skipped and
  // writing goes on.
  base::UniqueFd lockFd(::open(lockFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!lockFd) {
    ReportToStderr(fmt::format("failed to clean up old log files: open {}: {}", lockFile, ErrnoText(errno)));
    return;
  }
  auto lock = std::make_unique<CleanupLock>(std::move(lockFd), std::move(lockFile));

  std::string dir = DirOf(opt_.OutputFile);
  // The trailing dot keeps the link itself, which has the bare name, out of the candidates.
  std::string prefix = std::filesystem::path(opt_.OutputFile).filename().string() + ".";
  std::string dirPrefix = std::filesystem::path(opt_.OutputFile).parent_path().string();
  if (!dirPrefix.empty() && dirPrefix.back() != '/') dirPrefix += '/';
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.substr(0, prefix.size()) != prefix || n.size() == prefix.size()) continue;
      if (n.ends_with("_lock") || n.ends_with("_symlink")) continue;
      names.emplace_back(n);
    }
    ::closedir(d);
  } else {
    ReportToStderr(fmt::format("failed to clean up old log files: open {}: {}", dir, ErrnoText(errno)));
    return;
  }
  // readdir gives no useful order. The zero-padded timestamps make name order follow the periods,
  // which the count limit below depends on.
  std::sort(names.begin(), names.end());

  auto cutoff = opt_.Now() - maxAge_;
  std::vector<std::string> doomed;
  for (const auto& n : names) {
    std::string p = dirPrefix + n;
    struct stat st {
    }, lst{};
    // stat supplies the target's modification time, lstat tells whether the entry is itself a
    // link. Entries that vanished meanwhile and dangling links are passed over.
    if (::stat(p.c_str(), &st) != 0 || ::lstat(p.c_str(), &lst) != 0) continue;
    if (maxAge_.count() > 0) {
      auto mtime =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // With MaxAge 60 at 15:00 the cutoff is 14:00: a file modified at 14:01 stays, one from
      // 13:59 goes.
      if (mtime > cutoff) continue;
    }
    if (opt_.RotationCount > 0 && S_ISLNK(lst.st_mode)) continue;
    doomed.push_back(std::move(p));
  }
  if (opt_.RotationCount > 0) {
    // The names to keep are at the end, so the list is cut to its front: 5 candidates with
    // RotationCount 3 leave the first 2 for deletion. Testing the count first keeps the unsigned
    // subtraction from wrapping.
    if (opt_.RotationCount >= doomed.size()) {
      doomed.clear();
    } else {
      doomed.resize(doomed.size() - opt_.RotationCount);
    }
  }
  // Returning here destroys the lock object, which removes the lock file.
  if (doomed.empty()) return;

  // Assigning to a joinable std::thread would terminate the process, so an earlier clean-up is
  // waited for, and the current write with it.
  if (cleaner_.joinable()) cleaner_.join();
  // The lock moves into the thread so that its file outlasts the deletions rather than this call.
  cleaner_ = std::thread([doomed = std::move(doomed), lock = std::move(lock)]() mutable {
    for (const auto& p : doomed) {
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        ReportToStderr(fmt::format("failed to remove old log file {}: {}", p, ErrnoText(errno)));
      }
    }
    lock.reset();
  });
}

}  // namespace svc::logger
