/*
 * Turns a module id into candidate paths, reads the first one that names a regular file inside the
 * listed folders, and gives scripts a native require that runs it and returns its exports.
 * NativeRequire passes the id and its own folder to Load, whose candidates go through
 * LoadCandidate to ReadInside, where module files are opened and checked. FileModuleExports then
 * looks the file up by real path in the host's registry, and RunModule runs it if it is new,
 * handing it a require bound to its own folder, so nested requires take the same way. Throughout
 * the loader an empty result means "keep looking", while an error ends the search.
 */
#include "service/script/internal/modules.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "service/base/posix.h"
#include "service/json/json.h"
#include "service/script/internal/convert.h"

namespace svc::script::internal {
namespace {

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". The root is its
// own parent, so a loop that climbs with this needs its own stop.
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
  // readlink neither terminates the text nor reports truncation, so a result that fills the buffer
  // may be cut short and counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Reads at most size bytes, so a file that grows after its size was taken still stays within the
// limit checked for it.
bool ReadAll(int fd, size_t size, std::string& out) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // The file may have shrunk since its size was taken; cutting to what was read keeps the zero
  // bytes of the first resize out of the text.
  out.resize(done);
  return true;
}

// A name that merely starts with a dot, such as ".x" or "..x", is not relative and is looked up
// like a bare name.
bool IsRelative(std::string_view id) {
  return id == "." || id == ".." || id.starts_with("./") || id.starts_with("../");
}

}  // namespace

std::string NormalisePath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." cancels the named part before it. In a relative path with nothing left to cancel it
      // is kept: "a/../../b" drops a, keeps the second "..", and gives "../b". In an absolute path
      // it is dropped, so "/../x" gives "/x".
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
  // Reached by a relative path whose parts all cancel out, such as "a/..", and by an empty path;
  // an absolute one still has its "/".
  if (out.empty()) out = ".";
  return out;
}

// Each usable folder adds one entry to roots_ and one to written_. The two differ when a folder is
// configured through a symbolic link: ids may use either spelling, but the opened file is compared
// with the real one.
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
    // A relative folder is completed with the working directory of this moment: "mods" under
    // "/srv/app" becomes "/srv/app/mods/". A later change of directory does not move it.
    if (written.front() != '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd)) written = std::string(cwd) + "/" + written;
    }
    written_.push_back(WithSlash(NormalisePath(written)));
  }
}

// The trailing slash of each root makes this a test of whole path parts: "/srv/mods/" does not
// hold "/srv/mods-old/x". A folder must therefore be passed with its own slash to match itself.
// Where listed folders overlap, the first listed wins.
const std::string* ModuleFolders::RootOf(std::string_view path) const {
  for (const std::string& root : roots_) {
    if (path.starts_with(root)) return &root;
  }
  return nullptr;
}

// A cheap test of the spelling before anything is opened. The path must already be normalised,
// since a ".." left in it would pass the prefix comparison.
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
  // A NUL would end the path early at open, so the file opened would not be the one whose path was
  // checked; such an id counts as not found.
  if (roots_.empty() || id.empty() || id.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> candidates;
  if (id.front() == '/') {
    candidates.push_back(NormalisePath(id));
  } else if (IsRelative(id)) {
    if (!fromDir.empty()) {
      candidates.push_back(NormalisePath(std::string(fromDir) + "/" + std::string(id)));
    } else {
      // A script has no folder, so "./x" is tried in the listed folders in their configured order.
      for (const std::string& root : roots_) candidates.push_back(NormalisePath(root + std::string(id)));
    }
  } else {
    // With the listed folder "/srv/mods/", a module in "/srv/mods/a/b" and the id "x", the climb
    // yields a/b/node_modules/x, a/node_modules/x and node_modules/x below "/srv/mods"; the loop
    // over the roots then adds /srv/mods/x and /srv/mods/node_modules/x.
    if (const std::string* root = fromDir.empty() ? nullptr : RootOf(WithSlash(std::string(fromDir)))) {
      // node_modules folders from the module's folder up to its listed folder.
      const std::string top = root->size() > 1 ? root->substr(0, root->size() - 1) : *root;
      std::string dir(fromDir);
      for (;;) {
        // A folder that is itself a node_modules is not searched for another one inside it; the
        // climb just passes through.
        if (BaseName(dir) != "node_modules") {
          candidates.push_back(NormalisePath(dir + "/node_modules/" + std::string(id)));
        }
        // The length test ends the climb even if the two texts never become equal, because DirName
        // would otherwise stay at "/" for ever.
        if (dir == top || dir.size() <= top.size()) break;
        dir = DirName(dir);
      }
    }
    for (const std::string& root : roots_) {
      // A ".." inside the id can make a candidate that lies outside the folders; it is dropped
      // later, in LoadCandidate.
      candidates.push_back(NormalisePath(root + std::string(id)));
      candidates.push_back(NormalisePath(root + "node_modules/" + std::string(id)));
    }
  }
  for (const std::string& candidate : candidates) {
    auto found = LoadCandidate(candidate, id, maxBytes);
    // True for an error as well as for a file: an oversized or unreadable candidate is reported,
    // not skipped in favour of a later one.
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
  // The exact name comes first. When it is a folder, ReadInside refuses it as not regular and the
  // suffixes follow, so with both "x/" and "x.js" present, "x" loads "x.js".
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
    // The message names only the id, so nothing of the manifest's text reaches the script.
    if (!manifest || !manifest->is_object()) {
      return errors::Fail(fmt::format("Cannot parse package.json of module '{}'", id));
    }
    auto main = manifest->find("main");
    if (main != manifest->end() && main->is_string() && !main->get_ref<const std::string&>().empty()) {
      // For the folder "/srv/mods/p" and a main of "./lib/a", this is "/srv/mods/p/lib/a", tried
      // as a file, with the suffixes, and then as a folder's index. If main leads outside the
      // folders or names nothing, the package's own index is used.
      const std::string entry = NormalisePath(path + "/" + main->get<std::string>());
      if (LexicallyInside(entry)) {
        auto file = LoadAsFile(entry, id, maxBytes);
        if (!file || *file) return file;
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
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Whatever made the open fail, a missing file or a refused permission, the candidate counts as
  // absent.
  if (!fd.Valid()) return std::nullopt;
  struct stat st {};
  // The checks ask the open descriptor, not the path, so they concern the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto opened = OpenedPath(fd.Get());
  // Comes before the size check, so a large file outside the folders is reported as not found, not
  // as too large.
  if (!opened || !RootOf(*opened)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return errors::Fail(fmt::format("Cannot load module '{}': larger than {} bytes", id, maxBytes));
  }
  ModuleFile file;
  if (!ReadAll(fd.Get(), static_cast<size_t>(st.st_size), file.Text)) return std::nullopt;
  // Must precede the next line, which moves the path out of opened.
  file.Dir = DirName(*opened);
  file.Path = std::move(*opened);
  return file;
}

// ---- require ---------------------------------------------------------------

namespace {

// Reserved slots of every `require` function.
constexpr size_t kFromDirSlot = 0;  // the requiring module's folder; "" for a script
// The slot holds a bare pointer that the collector neither traces nor frees, so the function does
// not keep the host alive.
constexpr size_t kHostSlot = 1;     // the RequireHost, as a private value

// Sets an exception of the given kind with `text` as its message.
bool Throw(JSContext* cx, JSExnType kind, const std::string& text) {
  JS::RootedString message(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size())));
  JS::RootedString file(cx, JS_GetEmptyString(cx));
  // Each path returns false with an exception pending, the requested one or the engine's own, so a
  // native can end with "return Throw(...)".
  if (!message || !file) return false;
  JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx, mozilla::Nothing());
  JS::RootedValue error(cx);
  if (!JS::CreateError(cx, kind, nullptr, file, 0, 0, nullptr, message, cause, &error)) return false;
  JS_SetPendingException(cx, error);
  return false;
}

bool SetString(JSContext* cx, JS::HandleObject obj, const char* name, const std::string& text) {
  JS::RootedValue v(cx);
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  if (!s) return false;
  v.setString(s);
  return JS_DefineProperty(cx, obj, name, v, JSPROP_ENUMERATE);
}

// Runs a file module (JavaScript, or JSON for a ".json" file) into
// module.exports.
bool RunModule(JSContext* cx, RequireHost& host, const ModuleFile& file, JS::HandleObject module) {
  JS::RootedValue exports(cx);
  if (!JS_GetProperty(cx, module, "exports", &exports)) return false;
  // The real path decides: a link "a.js" that leads to "b.json" is parsed as JSON.
  if (file.Path.ends_with(".json")) {
    JS::RootedString text(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(file.Text.data(), file.Text.size())));
    if (!text) return false;
    JS::RootedValue parsed(cx);
    if (!JS_ParseJSON(cx, text, &parsed)) return false;
    return JS_SetProperty(cx, module, "exports", parsed);
  }
  // The order must match the argv slots filled below, and the length the count given to
  // CompileFunction.
  static const char* const kArgNames[] = {"exports", "require", "module", "__filename", "__dirname"};
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(file.Path.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  // Borrowed means the engine does not take over the text, so file must outlive the compilation;
  // the caller holds it for the whole call.
  if (!source.init(cx, file.Text.data(), file.Text.size(), JS::SourceOwnership::Borrowed)) return false;
  // Left empty: the module sees the global scope, while its own top-level variables are locals of
  // the compiled function.
  JS::RootedObjectVector envChain(cx);
  JS::RootedFunction fn(cx, JS::CompileFunction(cx, envChain, opts, nullptr, 5, kArgNames, source));
  if (!fn) return false;
  JS::RootedValueArray<5> argv(cx);
  argv[0].set(exports);
  JSObject* require = NewRequire(cx, host, file.Dir);
  if (!require) return false;
  argv[1].setObject(*require);
  argv[2].setObject(*module);
  JSString* filename = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(file.Path.data(), file.Path.size()));
  if (!filename) return false;
  argv[3].setString(filename);
  JSString* dirname = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(file.Dir.data(), file.Dir.size()));
  if (!dirname) return false;
  argv[4].setString(dirname);
  JS::RootedValue ignored(cx);
  JS::RootedValue fnValue(cx, JS::ObjectValue(*JS_GetFunctionObject(fn)));
  // The body runs with exports as its this value and its return value is dropped; results count
  // only through module.exports.
  return JS::Call(cx, exports, fnValue, argv, &ignored);
}

// The exports of the file module `file`: the registered module's, or those
// of a new module run now.
bool FileModuleExports(JSContext* cx, RequireHost& host, const ModuleFile& file, JS::MutableHandleValue rval) {
  JS::RootedObject registry(cx, host.LoadedModules(cx));
  if (!registry) return false;
  JS::RootedValue pathValue(cx);
  JSString* path = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(file.Path.data(), file.Path.size()));
  if (!path) return false;
  pathValue.setString(path);
  JS::RootedId key(cx);
  if (!JS_ValueToId(cx, pathValue, &key)) return false;
  JS::RootedValue cached(cx);
  if (!JS_GetPropertyById(cx, registry, key, &cached)) return false;
  // An absent path reads as undefined. The keys are absolute paths, so they do not meet names
  // inherited from Object.prototype, such as "toString".
  if (cached.isObject()) {
    JS::RootedObject module(cx, &cached.toObject());
    // In a cycle this module may still be running. If it later replaces module.exports, the
    // requirer keeps the object it got here.
    return JS_GetProperty(cx, module, "exports", rval);
  }

  JS::RootedObject module(cx, JS_NewPlainObject(cx));
  JS::RootedObject exports(cx, JS_NewPlainObject(cx));
  if (!module || !exports) return false;
  JS::RootedValue exportsValue(cx, JS::ObjectValue(*exports));
  if (!SetString(cx, module, "id", file.Path) || !SetString(cx, module, "filename", file.Path) ||
      !JS_DefineProperty(cx, module, "exports", exportsValue, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, module, "loaded", JS::FalseHandleValue, JSPROP_ENUMERATE)) {
    return false;
  }
  JS::RootedValue moduleValue(cx, JS::ObjectValue(*module));
  // Registered before it runs, so that a cycle of requires sees the exports
  // as they stand instead of loading the module again.
  if (!JS_SetPropertyById(cx, registry, key, moduleValue)) return false;
  if (!RunModule(cx, host, file, module)) {
    // The module's own exception is what the caller sees, whatever the
    // clean-up meets.
    JS::ObjectOpResult ignored;
    JS::RootedValue pending(cx);
    // False when the module was stopped by an uncatchable interrupt. Nothing is put back then, and
    // returning false without an exception keeps the stop uncatchable.
    const bool hadException = JS_GetPendingException(cx, &pending);
    JS_ClearPendingException(cx);
    if (!JS_DeletePropertyById(cx, registry, key, ignored)) JS_ClearPendingException(cx);
    if (hadException) JS_SetPendingException(cx, pending);
    return false;
  }
  if (!JS_SetProperty(cx, module, "loaded", JS::TrueHandleValue)) return false;
  // Read again because the module may have replaced module.exports, as the JSON branch of
  // RunModule does.
  return JS_GetProperty(cx, module, "exports", rval);
}

bool NativeRequire(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // A call without arguments lands here too, since get(0) then yields undefined.
  if (!args.get(0).isString()) return Throw(cx, JSEXN_TYPEERR, "The \"id\" argument must be of type string");
  std::string id;
  if (!StringToUtf8(cx, args[0].toString(), id)) return false;
  auto& host = *static_cast<RequireHost*>(::js::GetFunctionNativeReserved(&args.callee(), kHostSlot).toPrivate());

  // The prefix is removed for this test only; Load receives the id as written, so "node:x" is
  // looked for as a file of that name.
  const std::string_view name = std::string_view(id).starts_with("node:") ? std::string_view(id).substr(5) : id;
  // Checked before the folders, so a file module called util is reached by a path such as
  // "./util", not by its bare name.
  if (name == "console" || name == "util") {
    JS::RootedObject builtins(cx, host.BuiltinModules(cx));
    if (!builtins) return false;
    return JS_GetProperty(cx, builtins, std::string(name).c_str(), args.rval());
  }

  std::string fromDir;
  const JS::Value& dirValue = ::js::GetFunctionNativeReserved(&args.callee(), kFromDirSlot);
  if (dirValue.isString() && !StringToUtf8(cx, dirValue.toString(), fromDir)) return false;
  auto file = host.Folders().Load(id, fromDir, host.MaxModuleBytes());
  if (!file) return Throw(cx, JSEXN_ERR, file.error().Text());
  if (!*file) return Throw(cx, JSEXN_ERR, fmt::format("Cannot find module '{}'", id));
  return FileModuleExports(cx, host, **file, args.rval());
}

}  // namespace

// The folder is copied into an engine string in the function's reserved slot, which scripts cannot
// read or change, so relative ids keep resolving from there wherever the function is passed.
JSObject* NewRequire(JSContext* cx, RequireHost& host, std::string_view fromDir) {
  JSFunction* fn = ::js::NewFunctionWithReserved(cx, NativeRequire, 1, 0, "require");
  if (!fn) return nullptr;
  JSObject* obj = JS_GetFunctionObject(fn);
  JSString* dir = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(fromDir.data(), fromDir.size()));
  if (!dir) return nullptr;
  ::js::SetFunctionNativeReserved(obj, kFromDirSlot, JS::StringValue(dir));
  ::js::SetFunctionNativeReserved(obj, kHostSlot, JS::PrivateValue(&host));
  return obj;
}

}  // namespace svc::script::internal
