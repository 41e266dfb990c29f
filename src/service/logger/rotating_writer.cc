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
#include <string_view>
#include <tuple>
#include <utility>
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

// Splits the part of a log file name after "<output>." into its period and
// its generation. The generation is the digits after the last dot, with
// leading zeros dropped so that the longer one is the larger; a name without
// one is generation 0 of its period (empty here), which comes before ".1".
std::pair<std::string_view, std::string_view> PeriodAndGeneration(std::string_view rest) {
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == rest.size()) return {rest, {}};
  std::string_view gen = rest.substr(dot + 1);
  if (!std::all_of(gen.begin(), gen.end(), [](char c) { return c >= '0' && c <= '9'; })) return {rest, {}};
  gen.remove_prefix(std::min(gen.find_first_not_of('0'), gen.size()));
  return {rest.substr(0, dot), gen};
}

// Oldest first: by period (fixed-width, so text order is time order), then by
// generation as a number. Plain name order would put ".10" before ".2" and
// make a count limit delete the newest files of a busy period.
bool WrittenBefore(std::string_view a, std::string_view b, size_t prefixLen) {
  auto [pa, ga] = PeriodAndGeneration(a.substr(prefixLen));
  auto [pb, gb] = PeriodAndGeneration(b.substr(prefixLen));
  // The whole name last, so that "x.1" and "x.01" still have an order.
  return std::tuple(pa, ga.size(), ga, a) < std::tuple(pb, gb.size(), gb, b);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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
  base::UniqueFd lockFd(::open(lockFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!lockFd) {
    ReportToStderr(fmt::format("failed to clean up old log files: open {}: {}", lockFile, ErrnoText(errno)));
    return;
  }
  auto lock = std::make_unique<CleanupLock>(std::move(lockFd), std::move(lockFile));

  std::string dir = DirOf(opt_.OutputFile);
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
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return WrittenBefore(a, b, prefix.size()); });

  // Whatever the limits say, the file about to be written and the one the
  // link shows are kept: deleting the first loses every later line, deleting
  // the second leaves the link dangling. Either can be older than the rest
  // when the clock went back, the link could not be moved or another process
  // writes under the same name.
  struct stat current {
  }, linked{};
  bool haveCurrent = ::stat(path.c_str(), &current) == 0;
  bool haveLinked = ::stat(opt_.OutputFile.c_str(), &linked) == 0;
  struct Candidate {
    std::string path;
    bool inUse;
  };

  auto cutoff = opt_.Now() - maxAge_;
  std::vector<Candidate> doomed;
  for (const auto& n : names) {
    std::string p = dirPrefix + n;
    struct stat st {
    }, lst{};
    if (::stat(p.c_str(), &st) != 0 || ::lstat(p.c_str(), &lst) != 0) continue;
    if (maxAge_.count() > 0) {
      auto mtime =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime > cutoff) continue;
    }
    if (opt_.RotationCount > 0 && S_ISLNK(lst.st_mode)) continue;
    bool inUse = (haveCurrent && SameFile(st, current)) || (haveLinked && SameFile(st, linked));
    doomed.push_back({std::move(p), inUse});
  }
  if (opt_.RotationCount > 0) {
    if (opt_.RotationCount >= doomed.size()) {
      doomed.clear();
    } else {
      doomed.resize(doomed.size() - opt_.RotationCount);
    }
  }
  // Files in use still take their place in the count above, so that the
  // newest RotationCount files remain when the file in use is the newest.
  std::erase_if(doomed, [](const Candidate& c) { return c.inUse; });
  if (doomed.empty()) return;

  if (cleaner_.joinable()) cleaner_.join();
  cleaner_ = std::thread([doomed = std::move(doomed), lock = std::move(lock)]() mutable {
    for (const auto& c : doomed) {
      if (::unlink(c.path.c_str()) != 0 && errno != ENOENT) {
        ReportToStderr(fmt::format("failed to remove old log file {}: {}", c.path, ErrnoText(errno)));
      }
    }
    lock.reset();
  });
}

}  // namespace svc::logger
