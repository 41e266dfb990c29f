// Locating and reading the file, environment overrides, the fatal exit.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "service/base/posix.h"
#include "service/base/text.h"
#include "service/config/config.h"

namespace svc::config {
namespace {

// Tried in this order in every place; the first that exists wins, so
// app.json shadows app.yaml in the same directory.
constexpr std::string_view kExtensions[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                            "prop", "hcl",  "dotenv", "env", "ini"};

// Symbolic links are followed, and a path whose status cannot be read counts as absent. Whatever
// exists and is not a directory passes, including devices and pipes.
bool IsFile(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

Result<std::string> ReadAll(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; the read is simply repeated.
      if (errno == EINTR) continue;
      return Fail(fmt::format("read {}: {}", path, base::ErrnoText(errno)));
    }
    // Zero bytes mark the end of the file. A short read does not, so the loop goes on after one.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Only keys already present in the tree can be overridden, since the names to look up are built
// from it. Key "host" inside "redis" is looked up as REDIS.HOST and then as REDIS_HOST.
void ApplyEnvAt(Tree& obj, const std::string& prefix) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object()) {
      ApplyEnvAt(*it, path);
      continue;
    }
    std::string name = base::AsciiUpper(path);
    const char* value = std::getenv(name.c_str());
    // The same name with underscores for dots, for environments that refuse
    // dots in names (a systemd EnvironmentFile drops such lines); the dotted
    // name wins when both are set.
    if ((value == nullptr || *value == '\0') && name.find('.') != std::string::npos) {
      std::replace(name.begin(), name.end(), '.', '_');
      value = std::getenv(name.c_str());
    }
    // An empty variable counts as unset, so it cannot blank a value. The replacement is text
    // whatever was there before; the decoder converts it to the field's type, and a list becomes
    // one comma-separated text that Field splits again.
    if (value != nullptr && *value != '\0') *it = std::string(value);
  }
}

}  // namespace

// "conf/app.yaml" adds the place "conf/" and sets Name to "app" and Type to "yaml". Over several
// calls the places add up, while the last non-empty name and type win.
Status AddPath(Source& src, std::string_view path) {
  const auto slash = path.rfind('/');
  // The slash stays on the directory because Find joins place and name without adding one.
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos) {
    return Fail(fmt::format(
        "configuration path \"{}\" has no file type: its file name must end in .json, .yaml, .yml or .toml", path));
  }
  const std::string_view baseName = file.substr(0, dot);
  const std::string_view type = file.substr(dot + 1);
  if (!baseName.empty()) src.Name = std::string(baseName);
  if (!type.empty()) src.Type = std::string(type);
  if (!dir.empty()) src.Places.emplace_back(dir);
  return {};
}

// Within one place the known extensions come first and the bare name last; a later place is tried
// only when the earlier one has neither. The extension found does not change src.Type, by which
// ReadTree picks the parser.
Result<std::string> Find(const Source& src) {
  for (const auto& place : src.Places) {
    for (auto ext : kExtensions) {
      std::string candidate = fmt::format("{}{}.{}", place, src.Name, ext);
      if (IsFile(candidate)) return candidate;
    }
    std::string bare = place + src.Name;
    if (IsFile(bare)) return bare;
  }
  return Fail(fmt::format("Config File \"{}\" Not Found in \"[{}]\"", src.Name, fmt::join(src.Places, " ")));
}

void ApplyEnv(Tree& root) {
  // A tree that is not an object has no keys to build variable names from.
  if (root.is_object()) ApplyEnvAt(root, "");
}

const Error ErrFile = Error::Sentinel("the configuration file cannot be used");
const Error ErrDecode = Error::Sentinel("the configuration does not fit its record");

std::string_view FatalPrefix(const Error& err) {
  // Anything not marked ErrDecode gets the file prefix, including errors that carry neither mark.
  return err.Is(ErrDecode) ? "unable to decode into struct: " : "Fatal error config file: ";
}

Result<Tree> ReadTree(const std::vector<std::string>& paths) {
  // Keeps the message of the failed step and marks it with ErrFile, so callers can tell the kind
  // of failure without reading the text.
  auto fail = [](const Error& e) { return Fail(Error::Wrap(e.Text(), ErrFile)); };
  Source src;
  for (const auto& p : paths) {
    if (auto st = AddPath(src, p); !st) return fail(st.error());
  }
  auto file = Find(src);
  if (!file) return fail(file.error());
  auto text = ReadAll(*file);
  if (!text) return fail(text.error());
  auto tree = Parse(*text, src.Type);
  if (!tree) return fail(tree.error());
  // The overrides come after parsing, so they take precedence over the file, and before decoding,
  // so they pass the same conversions and range checks.
  ApplyEnv(*tree);
  // *tree is not a local variable's name, so without std::move the whole tree would be copied into
  // the result.
  return std::move(*tree);
}

void Fatal(std::string_view prefix, std::string_view reason) {
  // The stamp takes 20 characters and a terminator, which fits the 32 bytes.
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
  // The process ends either way; a failed write has nowhere to be reported.
  (void)base::WriteAll(STDERR_FILENO, line);
  // _Exit runs no exit handlers or static destructors and flushes no stdio buffers. The message
  // does not depend on that, as it has already gone to the descriptor.
  std::_Exit(1);
}

}  // namespace svc::config
