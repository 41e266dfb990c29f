// Where `require` may load file modules from: the folders an operator listed,
// and nothing else.
//
// A module id is resolved the way the common server-side runtime resolves it
// (the file itself, then with ".js" or ".json", then a folder's package.json
// "main" or its index), but only inside the folders:
//   - "./x", "../x": against the requiring module's folder; from a script
//     (which has no folder of its own) against each listed folder in turn;
//   - "/abs/x": taken as written, when it lies inside a listed folder;
//   - "x": in the node_modules folders from the requiring module's folder up
//     to its listed folder, then as listed-folder/x and
//     listed-folder/node_modules/x for each listed folder.
// A candidate is opened and then checked by the path of the file actually
// opened, so neither ".." nor a symbolic link leads out of the folders, and
// nothing outside them is ever read. Only regular files are read.
//
// Failures never carry the content of a file. Immutable once built; safe to
// share between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"

namespace svc::script::internal {

struct ModuleFile {
  std::string Path;  // the real path of the file read
  std::string Dir;   // the real path of its folder
  std::string Text;  // its content
};

class ModuleFolders {
 public:
  ModuleFolders() = default;
  // Folders that cannot be resolved (missing, not a folder) are left out.
  explicit ModuleFolders(const std::vector<std::string>& folders);

  // The folders as configured, to tell whether a new list differs.
  const std::vector<std::string>& Configured() const { return configured_; }
  bool Empty() const { return roots_.empty(); }

  // The file `id` names when required from a module in `fromDir` (a real
  // path from an earlier ModuleFile::Dir; empty: from the script), read
  // whole. Empty when no such file lies inside the folders. Errors: a file
  // larger than `maxBytes`, or a package.json that cannot be read as JSON.
  errors::Result<std::optional<ModuleFile>> Load(std::string_view id, std::string_view fromDir, size_t maxBytes) const;

 private:
  // The listed folder (as real path, with a trailing '/') that holds `path`.
  const std::string* RootOf(std::string_view path) const;
  bool LexicallyInside(std::string_view path) const;

  errors::Result<std::optional<ModuleFile>> LoadAsFile(const std::string& path, std::string_view id,
                                                       size_t maxBytes) const;
  errors::Result<std::optional<ModuleFile>> LoadAsDirectory(const std::string& path, std::string_view id,
                                                            size_t maxBytes) const;
  errors::Result<std::optional<ModuleFile>> LoadCandidate(const std::string& path, std::string_view id,
                                                          size_t maxBytes) const;
  errors::Result<std::optional<ModuleFile>> ReadInside(const std::string& path, std::string_view id,
                                                       size_t maxBytes) const;

  std::vector<std::string> configured_;
  std::vector<std::string> roots_;    // real paths, each ending in '/'
  std::vector<std::string> written_;  // the configured paths, normalised, each ending in '/'
};

// "/a/./b/../c" → "/a/c"; ".." above the root stays at the root.
std::string NormalisePath(std::string_view path);

}  // namespace svc::script::internal
