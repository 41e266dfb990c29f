/*
 * Finds the file a module id stands for and reads it, as long as it lies in one of the configured
 * folders. Load turns the id into an ordered list of candidate paths, and each is tried first as a
 * file, then as a directory. All reads end in ReadInside, which checks where the opened file
 * really is. Along the whole path an empty optional means "not here, try the next", while an error
 * ends the search at once. The folder lists are filled by the constructor and only read
 * afterwards.
 */
#include "service/script/internal/modules.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "service/json/json.h"

namespace svc::script::internal {
namespace {

// Owns one open file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The closing slash makes prefix tests end at a folder boundary: "/srv/js/" is not a prefix of
// "/srv/js-old/x", but "/srv/js" would be.
std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The path of the file an open descriptor refers to, as the kernel resolved
// it when opening (symbolic links and ".." followed).
std::optional<std::string> OpenedPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long path without saying so, so a result that fills the whole buffer is
  // treated as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool ReadAll(int fd, size_t size, std::string& out) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The file became shorter after its size was taken; the text is trimmed to what was read.
    // Bytes added since then are not read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

bool IsRelative(std::string_view id) {
  return id == "." || id == ".." || id.starts_with("./") || id.starts_with("../");
}

}  // namespace

// Resolves "." and ".." in the text without asking the file system: "/a/./b//../c" becomes "/a/c".
std::string NormalisePath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop also runs with start equal to the size, where the last part is empty and skipped;
  // that covers an empty path and a trailing slash.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." removes a real name before it. With none left it is kept in a relative path
      // ("../../a" stays) and dropped in an absolute one ("/../a" becomes "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// Keeps each usable folder in two forms, resolved and as written, so that an absolute id spelled
// through a symbolic link still passes LexicallyInside. Folders that are empty, missing or not
// directories are left out of both lists.
ModuleFolders::ModuleFolders(const std::vector<std::string>& folders) : configured_(folders) {
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real) continue;
    const std::string resolved(real);
    std::free(real);
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    roots_.push_back(WithSlash(resolved));
    std::string written = folder;
    if (written.front() != '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd)) written = std::string(cwd) + "/" + written;
    }
    written_.push_back(WithSlash(NormalisePath(written)));
  }
}

// Expects a resolved path, because it compares with roots_ only. The first match in configured
// order wins, and the pointer refers into roots_. A folder's own path matches only with its
// trailing slash.
const std::string* ModuleFolders::RootOf(std::string_view path) const {
  for (const std::string& root : roots_) {
    if (path.starts_with(root)) return &root;
  }
  return nullptr;
}

bool ModuleFolders::LexicallyInside(std::string_view path) const {
  for (const auto* list : {&roots_, &written_}) {
    for (const std::string& root : *list) {
      if (path.starts_with(root)) return true;
    }
  }
  return false;
}

errors::Result<std::optional<ModuleFile>> ModuleFolders::Load(std::string_view id, std::string_view fromDir,
                                                              size_t maxBytes) const {
  // A NUL byte would end the path early in open, so the path checked and the path opened would
  // differ.
  if (roots_.empty() || id.empty() || id.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> candidates;
  if (id.front() == '/') {
    candidates.push_back(NormalisePath(id));
  } else if (IsRelative(id)) {
    if (!fromDir.empty()) {
      candidates.push_back(NormalisePath(std::string(fromDir) + "/" + std::string(id)));
    } else {
      // Without a folder to start from, a relative id is tried against each root in turn.
      for (const std::string& root : roots_) candidates.push_back(NormalisePath(root + std::string(id)));
    }
  } else {
    if (const std::string* root = fromDir.empty() ? nullptr : RootOf(WithSlash(std::string(fromDir)))) {
      // node_modules folders from the module's folder up to its listed folder.
      const std::string top = root->size() > 1 ? root->substr(0, root->size() - 1) : *root;
      std::string dir(fromDir);
      // With the root "/srv/js/" and fromDir "/srv/js/a", the id "x" gives
      // "/srv/js/a/node_modules/x" and then "/srv/js/node_modules/x".
      for (;;) {
        if (BaseName(dir) != "node_modules") {
          candidates.push_back(NormalisePath(dir + "/node_modules/" + std::string(id)));
        }
        // The length test ends the climb even when dir never equals top exactly.
        if (dir == top || dir.size() <= top.size()) break;
        dir = DirName(dir);
      }
    }
    for (const std::string& root : roots_) {
      candidates.push_back(NormalisePath(root + std::string(id)));
      candidates.push_back(NormalisePath(root + "node_modules/" + std::string(id)));
    }
  }
  for (const std::string& candidate : candidates) {
    auto found = LoadCandidate(candidate, id, maxBytes);
    // Stops on an error as well as on a hit, so a module that is too large is reported and not
    // replaced by a later candidate.
    if (!found || *found) return found;
  }
  return std::nullopt;
}

errors::Result<std::optional<ModuleFile>> ModuleFolders::LoadCandidate(const std::string& path, std::string_view id,
                                                                       size_t maxBytes) const {
  // Nothing outside the folders is even opened; a symbolic link inside
  // that leads out is caught by the opened file's path.
  if (!LexicallyInside(path)) return std::nullopt;
  auto file = LoadAsFile(path, id, maxBytes);
  if (!file || *file) return file;
  return LoadAsDirectory(path, id, maxBytes);
}

errors::Result<std::optional<ModuleFile>> ModuleFolders::LoadAsFile(const std::string& path, std::string_view id,
                                                                    size_t maxBytes) const {
  // The exact name goes first, so an id that already has its extension is found without a second
  // suffix.
  for (const char* suffix : {"", ".js", ".json"}) {
    auto file = ReadInside(path + suffix, id, maxBytes);
    if (!file || *file) return file;
  }
  return std::nullopt;
}

errors::Result<std::optional<ModuleFile>> ModuleFolders::LoadAsDirectory(const std::string& path, std::string_view id,
                                                                         size_t maxBytes) const {
  auto package = ReadInside(path + "/package.json", id, maxBytes);
  if (!package) return package;
  if (*package) {
    auto manifest = json::Unmarshal((*package)->Text);
    // A manifest that is present but is not a JSON object fails the load; there is no fall back to
    // the index file.
    if (!manifest || !manifest->is_object()) {
      return errors::Fail(fmt::format("Cannot parse package.json of module '{}'", id));
    }
    auto main = manifest->find("main");
    if (main != manifest->end() && main->is_string() && !main->get_ref<const std::string&>().empty()) {
      const std::string entry = NormalisePath(path + "/" + main->get<std::string>());
      // A "main" that climbs out of the folders is ignored, and the package's index is tried
      // instead.
      if (LexicallyInside(entry)) {
        auto file = LoadAsFile(entry, id, maxBytes);
        if (!file || *file) return file;
        // "main" may name a directory: "lib" is tried as lib, lib.js and lib.json, then as
        // lib/index with the same suffixes.
        file = LoadAsFile(entry + "/index", id, maxBytes);
        if (!file || *file) return file;
      }
    }
  }
  return LoadAsFile(path + "/index", id, maxBytes);
}

errors::Result<std::optional<ModuleFile>> ModuleFolders::ReadInside(const std::string& path, std::string_view id,
                                                                    size_t maxBytes) const {
  // Non-blocking, so that a FIFO in a folder cannot hold the thread.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return std::nullopt;
  struct stat st {};
  // Type and size come from the descriptor, so they belong to the very file that is read. A
  // directory can be opened read-only too; it is turned away here, which lets LoadAsDirectory have
  // its turn.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto opened = OpenedPath(fd.Get());
  if (!opened || !RootOf(*opened)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return errors::Fail(fmt::format("Cannot load module '{}': larger than {} bytes", id, maxBytes));
  }
  ModuleFile file;
  if (!ReadAll(fd.Get(), static_cast<size_t>(st.st_size), file.Text)) return std::nullopt;
  // Dir comes from the resolved path, the form RootOf needs when it is passed back as fromDir. It
  // must be taken before the next line moves the string away.
  file.Dir = DirName(*opened);
  file.Path = std::move(*opened);
  return file;
}

}  // namespace svc::script::internal
