// CommonJS `require` for scripts, and where it may load file modules from:
// the folders an operator listed, and nothing else.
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
// `require` itself is native and does all of its work here: no file-system
// primitive is ever handed to code a script can reach, so no hooked built-in
// (String.prototype.slice, JSON.parse) sees a path or a file's content.
// "console" and "util" (also as "node:console", "node:util") are the
// built-in modules; every other id is a file module. A file module runs once
// per evaluation, however its id is written: it is registered by its real
// path before it runs, so a cycle of requires sees the exports as they
// stand, and unregistered again if it throws, so the next require runs it
// anew.
//
// Failures never carry the content of a file. ModuleFolders is immutable once
// built and safe to share between threads; `require` runs on its engine
// context's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/script/internal/js_headers.h"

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

// What `require` needs from the evaluation it runs in. The engine implements
// it and must outlive every `require` made with it (they live in its
// context's globals).
class RequireHost {
 public:
  // Where file modules may come from.
  virtual const ModuleFolders& Folders() const = 0;
  // The largest file (module or package.json) read.
  virtual size_t MaxModuleBytes() const = 0;
  // An object whose members "console" and "util" are the built-in modules of
  // the current global; null with an exception pending.
  virtual JSObject* BuiltinModules(JSContext* cx) = 0;
  // An object of the current global, empty at first, where `require` keeps
  // the modules this evaluation has loaded; null with an exception pending.
  virtual JSObject* LoadedModules(JSContext* cx) = 0;

 protected:
  ~RequireHost() = default;
};

// A `require` function for a script (`fromDir` empty) or for a file module in
// `fromDir` (a real path, ModuleFile::Dir), in the current realm. Null with
// an exception pending. Calling it throws a TypeError for an id that is not a
// string, and an Error "Cannot find module '<id>'" for a module not found
// inside the folders (or the loader's own error, see ModuleFolders::Load).
JSObject* NewRequire(JSContext* cx, RequireHost& host, std::string_view fromDir);

}  // namespace svc::script::internal
