// Locating and reading the file, environment overrides, the fatal exit.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "service/config/config.h"

namespace svc::config {
namespace {

// Tried in this order in every place; the first that exists wins, so
// app.json shadows app.yaml in the same directory.
constexpr std::string_view kExtensions[] = {"json", "toml",   "yaml", "yml", "properties", "props",
                                            "prop", "hcl",    "dotenv", "env", "ini"};

bool IsFile(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void ApplyEnvAt(Tree& obj, const std::string& prefix) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object()) {
      ApplyEnvAt(*it, path);
      continue;
    }
    const char* value = std::getenv(Upper(path).c_str());
    if (value != nullptr && *value != '\0') *it = std::string(value);
  }
}

}  // namespace

Status AddPath(Source& src, std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos) {
    return Fail(fmt::format(
        "configuration path \"{}\" has no file type: its file name must end in .json, .yaml, .yml or .toml",
        path));
  }
  const std::string_view base = file.substr(0, dot);
  const std::string_view type = file.substr(dot + 1);
  if (!base.empty()) src.name = std::string(base);
  if (!type.empty()) src.type = std::string(type);
  if (!dir.empty()) src.places.emplace_back(dir);
  return {};
}

Result<std::string> Find(const Source& src) {
  for (const auto& place : src.places) {
    for (auto ext : kExtensions) {
      std::string candidate = fmt::format("{}{}.{}", place, src.name, ext);
      if (IsFile(candidate)) return candidate;
    }
    std::string bare = place + src.name;
    if (IsFile(bare)) return bare;
  }
  return Fail(fmt::format("Config File \"{}\" Not Found in \"[{}]\"", src.name, fmt::join(src.places, " ")));
}

void ApplyEnv(Tree& root) {
  if (root.is_object()) ApplyEnvAt(root, "");
}

std::string_view LoadError::Prefix() const {
  return kind == Kind::File ? "Fatal error config file: " : "unable to decode into struct: ";
}

std::expected<Tree, LoadError> ReadTree(const std::vector<std::string>& paths) {
  auto fail = [](const Error& e) { return std::unexpected(LoadError{LoadError::Kind::File, e}); };
  Source src;
  for (const auto& p : paths) {
    if (auto st = AddPath(src, p); !st) return fail(st.error());
  }
  auto file = Find(src);
  if (!file) return fail(file.error());
  auto text = ReadAll(*file);
  if (!text) return fail(text.error());
  auto tree = Parse(*text, src.type);
  if (!tree) return fail(tree.error());
  ApplyEnv(*tree);
  return std::move(*tree);
}

void Fatal(std::string_view prefix, std::string_view reason) {
  char stamp[32] = {0};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = fmt::format("{}{} {}", stamp, prefix, reason);
  // One line, whatever the reason holds.
  for (std::size_t i = std::strlen(stamp); i < line.size(); ++i) {
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  std::_Exit(1);
}

}  // namespace svc::config
