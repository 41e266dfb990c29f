#include "service/script/engine.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "service/observe/observer.h"
#include "service/script/internal/convert.h"
#include "service/script/internal/default_format.h"
#include "service/script/internal/job_queue.h"
#include "service/script/internal/js_headers.h"
#include "service/script/internal/libraries.h"
#include "service/script/internal/lru_cache.h"
#include "service/script/internal/modules.h"
#include "service/script/internal/output.h"
#include "service/script/internal/watchdog.h"

namespace svc::script {
namespace {

using internal::Watchdog;

// ---- Process ---------------------------------------------------------------

std::once_flag gInitOnce;
bool gInitialized = false;
std::atomic<int> gLiveContexts{0};

// The runtime every thread's runtime is a child of. Children share its
// self-hosted code and permanent atoms instead of building their own, about
// 6 MB each. It is created on a thread of its own that ends right after, so
// no handler thread ever holds two contexts; it is never used again and
// lives until the process ends, since only its own thread may destroy it.
JSContext* gParent = nullptr;

bool StartParentRuntime() {
  std::thread([] {
    JSContext* cx = JS_NewContext(size_t{1} << 20);
    if (!cx) return;
    if (!JS::InitSelfHostedCode(cx)) {
      JS_DestroyContext(cx);
      return;
    }
    // Process-wide. Every evaluation runs its functions in a fresh global,
    // as new scripts whose warm-up counts start at zero, so the baseline
    // interpreter's per-function inline caches (allocated after 10 calls)
    // cost memory on every evaluation and are rarely used long enough to
    // pay back. Hot loops still reach the baseline compiler and Ion.
    JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_INTERPRETER_ENABLE, 0);
    gParent = cx;
  }).join();
  return gParent != nullptr;
}

// Shuts the engine down at exit, but only when no context is left: a thread
// still running at exit keeps its context, and shutting down under it would
// crash instead of exiting. The parent runtime is left as it is: nothing
// runs on it, and the engine's helper threads must still be stopped.
struct ProcessShutdown {
  ~ProcessShutdown() {
    if (gInitialized && gLiveContexts.load() == 0) JS_ShutDown();
  }
};

double ClockMicros(double now, JSContext* cx);

bool InitProcess() {
  std::call_once(gInitOnce, [] {
    gInitialized = JS_Init() && StartParentRuntime();
    // Date reads the clock through this hook only; an evaluation with a fixed
    // time answers with it, every other one with the clock unchanged.
    JS::SetReduceMicrosecondTimePrecisionCallback(&ClockMicros);
    static ProcessShutdown shutdown;
  });
  return gInitialized;
}

// Garbage collection for a runtime whose every evaluation leaves its whole
// global behind as garbage, with almost nothing live between evaluations.
// The engine's defaults suit a browser tab: a heap allowed to grow to tens of
// megabytes before the first collection and a nursery of up to 16 MB, which
// with four handler threads came to about 440 MB resident. Collecting every
// megabyte costs little because the live set is small.
void TuneCollector(JSContext* cx) {
  JS_SetGCParameter(cx, JSGC_ALLOCATION_THRESHOLD, 1);                // MB
  JS_SetGCParameter(cx, JSGC_HIGH_FREQUENCY_LARGE_HEAP_GROWTH, 120);  // percent
  JS_SetGCParameter(cx, JSGC_HIGH_FREQUENCY_SMALL_HEAP_GROWTH, 120);
  JS_SetGCParameter(cx, JSGC_LOW_FREQUENCY_HEAP_GROWTH, 120);
  JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, 256 * 1024);
  // Empty 1 MB chunks go back to the system rather than waiting for reuse.
  JS_SetGCParameter(cx, JSGC_MIN_EMPTY_CHUNK_COUNT, 0);
  JS_SetGCParameter(cx, JSGC_MAX_EMPTY_CHUNK_COUNT, 1);
}

// ---- Globals ---------------------------------------------------------------

// Reserved slots of every script global: the prelude's exports once
// `console` or a built-in module was first asked for, the registry of file
// modules loaded by this evaluation, Array.prototype's own toString and
// join as they were before the script ran (the result's text form joins an
// array itself only when the array still uses them), and the state of the
// lazy globals (LazyState).
constexpr uint32_t kPreludeSlot = JSCLASS_GLOBAL_SLOT_COUNT;
constexpr uint32_t kRegistrySlot = JSCLASS_GLOBAL_SLOT_COUNT + 1;
constexpr uint32_t kArrayToStringSlot = JSCLASS_GLOBAL_SLOT_COUNT + 2;
constexpr uint32_t kArrayJoinSlot = JSCLASS_GLOBAL_SLOT_COUNT + 3;
constexpr uint32_t kLazyStateSlot = JSCLASS_GLOBAL_SLOT_COUNT + 4;

// The lazy globals come into being through the global's resolve hook, the
// first time anything looks the name up, rather than as accessors defined on
// every fresh global: most scripts never touch them.
bool ResolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved);
bool MayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybeGlobal);
bool EnumerateGlobal(JSContext* cx, JS::HandleObject global, JS::MutableHandleIdVector properties, bool enumerableOnly);

const JSClassOps kGlobalClassOps = {
    nullptr,          // addProperty
    nullptr,          // delProperty
    nullptr,          // enumerate
    EnumerateGlobal,  // newEnumerate
    ResolveGlobal,    // resolve
    MayResolveGlobal,
    nullptr,  // finalize
    nullptr,  // call
    nullptr,  // construct
    JS_GlobalObjectTraceHook,
};

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS_WITH_SLOTS(5), &kGlobalClassOps, nullptr, nullptr,
                              nullptr};

enum class Lazy { kLodash, kMoment, kConsole, kRequire };
constexpr Lazy kLazyGlobals[] = {Lazy::kLodash, Lazy::kMoment, Lazy::kConsole, Lazy::kRequire};

constexpr const char* LazyName(Lazy l) {
  switch (l) {
    case Lazy::kLodash:
      return "_";
    case Lazy::kMoment:
      return "moment";
    case Lazy::kConsole:
      return "console";
    case Lazy::kRequire:
      return "require";
  }
  return "";
}

// ---- Per-thread engine -----------------------------------------------------

// Native stack the engine may use on this thread: the thread's stack less a
// margin for the engine's own frames below its checks.
size_t NativeStackQuota() {
  size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  if (size == 0) size = size_t{1} << 20;
  constexpr size_t kMargin = 256 * 1024;
  return size > 2 * kMargin ? size - kMargin : size / 2;
}

class Engine {
 public:
  static errors::Result<Engine*> ForThisThread();

  ~Engine();

  errors::Result<ScriptValue> Run(std::string_view script, const std::vector<json::Value>& args,
                                  const Options& options);

  // Stencil of one embedded text, compiled on first need.
  JS::Stencil* StencilFor(Lazy l);
  static JS::CompileOptions& LibraryOptions(JS::CompileOptions& opts, Lazy l);
  // Stencil of a script's text, from the cache or compiled now (and then
  // kept unless it failed). Null with the error pending when it does not
  // compile.
  RefPtr<JS::Stencil> ScriptStencil(std::string_view script);
  static JS::CompileOptions& ScriptOptions(JS::CompileOptions& opts);

  internal::Output& Output() { return output_; }
  const internal::ModuleFolders& Modules() const { return modules_; }
  size_t ModuleMaxBytes() const { return memoryLimit_; }
  const std::optional<double>& FixedNowMicros() const { return fixedNowMicros_; }

 private:
  Engine() = default;
  errors::Status Start();

  std::string FailureReason();
  errors::Result<ScriptValue> RunInFreshGlobal(std::string_view script, const std::vector<json::Value>& args);
  size_t MallocBytes();
  bool Stopped() const { return slot_.fired.load(std::memory_order_relaxed) || outOfMemory_; }

  static bool OnInterrupt(JSContext* cx);
  static void OnOutOfMemory(JSContext* cx, void* data);

  JSContext* cx_ = nullptr;
  std::unique_ptr<JS::PersistentRootedObject> anchor_;
  // The collector's counters (js::gc::NewMemoryInfoObject), in the anchor's
  // realm.
  std::unique_ptr<JS::PersistentRootedObject> memoryInfo_;
  std::unique_ptr<internal::EvaluationJobs> jobs_;
  RefPtr<JS::Stencil> lodash_;
  RefPtr<JS::Stencil> moment_;
  RefPtr<JS::Stencil> prelude_;
  // Scripts by their text. A job's fragments come out as the same few texts
  // again and again; the bounds keep texts that never repeat (a placeholder
  // filled with a changing value) from piling up: 256 texts of typical
  // fragments take well under a megabyte.
  internal::LruCache<RefPtr<JS::Stencil>> scripts_{256, size_t{1} << 20};
  Watchdog::Slot slot_;
  internal::Output output_;
  internal::ModuleFolders modules_;
  bool outOfMemory_ = false;
  size_t memoryLimit_ = 0;
  // MallocBytes() when the running evaluation began.
  size_t mallocBaseline_ = 0;
  // Consecutive memory checks that found the malloc'd bytes over the limit.
  unsigned overLimitChecks_ = 0;
  std::chrono::milliseconds timeLimit_{0};
  size_t resultLimit_ = 0;
  bool resultTooLarge_ = false;
  // Options::Now of the running evaluation, in microseconds since the epoch.
  std::optional<double> fixedNowMicros_;
};

thread_local std::unique_ptr<Engine> tEngine;

errors::Result<Engine*> Engine::ForThisThread() {
  if (tEngine) return tEngine.get();
  if (!InitProcess()) return errors::Fail(std::string("script engine failed to initialise"));
  std::unique_ptr<Engine> e(new Engine());
  if (auto started = e->Start(); !started) return errors::Fail(started.error());
  tEngine = std::move(e);
  return tEngine.get();
}

errors::Status Engine::Start() {
  cx_ = JS_NewContext(JS::DefaultHeapMaxBytes, JS_GetRuntime(gParent));
  if (!cx_) return errors::Fail(std::string("script engine context could not be created"));
  gLiveContexts.fetch_add(1);
  JS_SetContextPrivate(cx_, this);
  JS_SetNativeStackQuota(cx_, NativeStackQuota());
  // The job queue must exist before the self-hosted code is set up.
  jobs_ = std::make_unique<internal::EvaluationJobs>(cx_);
  JS::SetJobQueue(cx_, jobs_.get());
  if (!JS::InitSelfHostedCode(cx_)) return errors::Fail(std::string("script engine self-hosted code failed"));
  TuneCollector(cx_);
  // A WebAssembly memory is mapped by the engine itself, outside both the
  // collected heap and the C library's allocator, so no limit of ours would
  // see it; fragments have no use for it.
  JS::ContextOptionsRef(cx_).setWasm(false);
  JS_AddInterruptCallback(cx_, &Engine::OnInterrupt);
  JS::SetOutOfMemoryCallback(cx_, &Engine::OnOutOfMemory, this);

  // Every script global joins the anchor's zone: with a zone per global the
  // collector never runs on its own and memory grows without bound.
  JS::RealmOptions options;
  JSObject* anchor = JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
  if (!anchor) return errors::Fail(std::string("script engine anchor global could not be created"));
  anchor_ = std::make_unique<JS::PersistentRootedObject>(cx_, anchor);
  {
    JSAutoRealm realm(cx_, anchor);
    JSObject* info = ::js::gc::NewMemoryInfoObject(cx_);
    if (!info) return errors::Fail(std::string("script engine memory counters could not be read"));
    memoryInfo_ = std::make_unique<JS::PersistentRootedObject>(cx_, info);
  }

  slot_.cx = cx_;
  Watchdog::Instance().Register(&slot_);
  return errors::Ok();
}

Engine::~Engine() {
  if (!cx_) return;
  if (slot_.cx) Watchdog::Instance().Unregister(&slot_);
  lodash_ = nullptr;
  moment_ = nullptr;
  prelude_ = nullptr;
  scripts_.Clear();
  memoryInfo_.reset();
  anchor_.reset();
  jobs_.reset();
  JS_DestroyContext(cx_);
  gLiveContexts.fetch_sub(1);
}

bool Engine::OnInterrupt(JSContext* cx) {
  auto* self = static_cast<Engine*>(JS_GetContextPrivate(cx));
  // The deadline first, and for good: once it has passed, every check of
  // this evaluation fails, whatever code (a promise job, a getter) runs next.
  if (self->Stopped()) return false;
  // Near the heap limit every allocation makes the collector run again, and a
  // script holding on to its memory would churn until the time limit. Fail it
  // as soon as a full collection leaves the heap that close to the limit.
  const uint64_t nearLimit = uint64_t{self->memoryLimit_} / 10 * 9;
  if (nearLimit > 0 && JS_GetGCParameter(cx, JSGC_BYTES) >= nearLimit) {
    JS_GC(cx);
    if (JS_GetGCParameter(cx, JSGC_BYTES) >= nearLimit) {
      self->outOfMemory_ = true;
      return false;
    }
  }
  // Buffers owned by cells live outside that heap; the collector counts
  // them per runtime, so this thread's evaluation is charged for its own
  // only. Over the limit, collect (garbage may hold them; string characters
  // are freed on a helper thread, so the effect shows at the next check) and
  // fail when the next check still finds them over the limit.
  const size_t inUse = self->MallocBytes();
  if (self->memoryLimit_ > 0 && inUse > self->mallocBaseline_ && inUse - self->mallocBaseline_ > self->memoryLimit_) {
    if (++self->overLimitChecks_ >= 2) {
      self->outOfMemory_ = true;
      return false;
    }
    JS_GC(cx);
  } else {
    self->overLimitChecks_ = 0;
  }
  return true;
}

double ClockMicros(double now, JSContext* cx) {
  auto* engine = static_cast<Engine*>(JS_GetContextPrivate(cx));
  return engine != nullptr && engine->FixedNowMicros() ? *engine->FixedNowMicros() : now;
}

void Engine::OnOutOfMemory(JSContext*, void* data) { static_cast<Engine*>(data)->outOfMemory_ = true; }

size_t Engine::MallocBytes() {
  JSAutoRealm realm(cx_, *memoryInfo_);
  JS::RootedValue bytes(cx_);
  if (!JS_GetProperty(cx_, *memoryInfo_, "mallocBytes", &bytes) || !bytes.isNumber()) {
    JS_ClearPendingException(cx_);
    return 0;
  }
  return static_cast<size_t>(bytes.toNumber());
}

JS::CompileOptions& Engine::LibraryOptions(JS::CompileOptions& opts, Lazy l) {
  const char* file = l == Lazy::kLodash ? "lodash.min.js" : l == Lazy::kMoment ? "moment.js" : "prelude.js";
  // Parsing every function up front makes each instantiation cheaper: lazy
  // functions would be re-parsed in every global that calls them.
  opts.setFileAndLine(file, 1).setForceFullParse();
  return opts;
}

JS::Stencil* Engine::StencilFor(Lazy l) {
  RefPtr<JS::Stencil>& slot = l == Lazy::kLodash ? lodash_ : l == Lazy::kMoment ? moment_ : prelude_;
  if (slot) return slot.get();
  const std::string_view text = l == Lazy::kLodash ? js::Lodash : l == Lazy::kMoment ? js::Moment : js::Prelude;
  JS::CompileOptions opts(cx_);
  LibraryOptions(opts, l);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx_, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return nullptr;
  slot = JS::CompileGlobalScriptToStencil(cx_, opts, source);
  return slot.get();
}

JS::CompileOptions& Engine::ScriptOptions(JS::CompileOptions& opts) {
  // Every script is compiled once and then run many times, and its handler
  // is always called: parsing it fully up front keeps each run from parsing
  // the handler again.
  opts.setFileAndLine("", 1).setForceFullParse();
  return opts;
}

RefPtr<JS::Stencil> Engine::ScriptStencil(std::string_view script) {
  if (RefPtr<JS::Stencil>* cached = scripts_.Find(script)) return *cached;
  JS::CompileOptions opts(cx_);
  ScriptOptions(opts);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx_, script.data(), script.size(), JS::SourceOwnership::Borrowed)) return nullptr;
  RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx_, opts, source);
  if (stencil) scripts_.Put(std::string(script), stencil, script.size());
  return stencil;
}

Engine& EngineOf(JSContext* cx) { return *static_cast<Engine*>(JS_GetContextPrivate(cx)); }

// Runs an embedded text's stencil in the current global; rval is its
// completion value.
bool RunEmbedded(JSContext* cx, Lazy l, JS::MutableHandleValue rval) {
  JS::Stencil* stencil = EngineOf(cx).StencilFor(l);
  if (!stencil) return false;
  JS::CompileOptions opts(cx);
  Engine::LibraryOptions(opts, l);
  JS::InstantiateOptions instantiate(opts);
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil));
  if (!script) return false;
  return JS_ExecuteScript(cx, script, rval);
}

// Sets an exception of the given kind with `text` as its message.
bool Throw(JSContext* cx, JSExnType kind, const std::string& text) {
  JS::RootedString message(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size())));
  JS::RootedString file(cx, JS_GetEmptyString(cx));
  if (!message || !file) return false;
  JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx, mozilla::Nothing());
  JS::RootedValue error(cx);
  if (!JS::CreateError(cx, kind, nullptr, file, 0, 0, nullptr, message, cause, &error)) return false;
  JS_SetPendingException(cx, error);
  return false;
}

// ---- Natives handed to the prelude -----------------------------------------

bool NativeWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedString text(cx, JS::ToString(cx, args.get(0)));
  if (!text) return false;
  // Only what the output limit lets through is copied out of the engine.
  internal::Output& output = EngineOf(cx).Output();
  std::string line;
  size_t read = 0;
  if (!internal::Utf8Prefix(cx, text, output.Left(), line, read)) return false;
  output.Line(stderr, internal::ConsoleTimestamp(), line, JS_GetStringLength(text) - read);
  args.rval().setUndefined();
  return true;
}

const JSFunctionSpec kNatives[] = {
    JS_FN("write", NativeWrite, 1, 0),
    JS_FS_END,
};

// The prelude's exports for the current global, evaluated on first need.
JSObject* PreludeExports(JSContext* cx, JS::HandleObject global) {
  JS::Value cached = JS::GetReservedSlot(global, kPreludeSlot);
  if (cached.isObject()) return &cached.toObject();
  JS::RootedValue factory(cx);
  if (!RunEmbedded(cx, Lazy::kConsole, &factory)) return nullptr;
  JS::RootedObject natives(cx, JS_NewPlainObject(cx));
  if (!natives || !JS_DefineFunctions(cx, natives, kNatives)) return nullptr;
  JS::RootedValue nativesValue(cx, JS::ObjectValue(*natives));
  JS::RootedValue exports(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, factory, JS::HandleValueArray(nativesValue), &exports)) return nullptr;
  if (!exports.isObject()) {
    JS_ReportErrorASCII(cx, "prelude did not return its exports");
    return nullptr;
  }
  JS::SetReservedSlot(global, kPreludeSlot, exports);
  return &exports.toObject();
}

// ---- require -----------------------------------------------------------------

// `require` for a script (reserved slot 0: the empty string) or for a file
// module (slot 0: the module's folder, a real path). Built entirely here:
// no file-system primitive is ever handed to code that a script can reach,
// so no hooked built-in (String.prototype.slice, JSON.parse) can see a path
// or a file's content.
bool NativeRequire(JSContext* cx, unsigned argc, JS::Value* vp);

JSObject* NewRequire(JSContext* cx, const std::string& fromDir) {
  JSFunction* fn = ::js::NewFunctionWithReserved(cx, NativeRequire, 1, 0, "require");
  if (!fn) return nullptr;
  JSObject* obj = JS_GetFunctionObject(fn);
  JSString* dir = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(fromDir.data(), fromDir.size()));
  if (!dir) return nullptr;
  ::js::SetFunctionNativeReserved(obj, 0, JS::StringValue(dir));
  return obj;
}

// The module objects of this evaluation, by real path.
JSObject* Registry(JSContext* cx, JS::HandleObject global) {
  JS::Value cached = JS::GetReservedSlot(global, kRegistrySlot);
  if (cached.isObject()) return &cached.toObject();
  JSObject* registry = JS_NewObjectWithGivenProto(cx, nullptr, nullptr);
  if (!registry) return nullptr;
  JS::SetReservedSlot(global, kRegistrySlot, JS::ObjectValue(*registry));
  return registry;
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
bool RunModule(JSContext* cx, const internal::ModuleFile& file, JS::HandleObject module) {
  JS::RootedValue exports(cx);
  if (!JS_GetProperty(cx, module, "exports", &exports)) return false;
  if (file.Path.ends_with(".json")) {
    JS::RootedString text(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(file.Text.data(), file.Text.size())));
    if (!text) return false;
    JS::RootedValue parsed(cx);
    if (!JS_ParseJSON(cx, text, &parsed)) return false;
    return JS_SetProperty(cx, module, "exports", parsed);
  }
  static const char* const kArgNames[] = {"exports", "require", "module", "__filename", "__dirname"};
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(file.Path.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, file.Text.data(), file.Text.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedObjectVector envChain(cx);
  JS::RootedFunction fn(cx, JS::CompileFunction(cx, envChain, opts, nullptr, 5, kArgNames, source));
  if (!fn) return false;
  JS::RootedValueArray<5> argv(cx);
  argv[0].set(exports);
  JSObject* require = NewRequire(cx, file.Dir);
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
  return JS::Call(cx, exports, fnValue, argv, &ignored);
}

bool NativeRequire(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.get(0).isString()) return Throw(cx, JSEXN_TYPEERR, "The \"id\" argument must be of type string");
  std::string id;
  if (!internal::StringToUtf8(cx, args[0].toString(), id)) return false;
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));

  const std::string_view name = std::string_view(id).starts_with("node:") ? std::string_view(id).substr(5) : id;
  if (name == "console" || name == "util") {
    JS::RootedObject exports(cx, PreludeExports(cx, global));
    if (!exports) return false;
    return JS_GetProperty(cx, exports, std::string(name).c_str(), args.rval());
  }

  std::string fromDir;
  const JS::Value& dirValue = ::js::GetFunctionNativeReserved(&args.callee(), 0);
  if (dirValue.isString() && !internal::StringToUtf8(cx, dirValue.toString(), fromDir)) return false;
  Engine& engine = EngineOf(cx);
  auto file = engine.Modules().Load(id, fromDir, engine.ModuleMaxBytes());
  if (!file) return Throw(cx, JSEXN_ERR, file.error().Text());
  if (!*file) return Throw(cx, JSEXN_ERR, fmt::format("Cannot find module '{}'", id));

  JS::RootedObject registry(cx, Registry(cx, global));
  if (!registry) return false;
  JS::RootedValue pathValue(cx);
  JSString* path = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars((*file)->Path.data(), (*file)->Path.size()));
  if (!path) return false;
  pathValue.setString(path);
  JS::RootedId key(cx);
  if (!JS_ValueToId(cx, pathValue, &key)) return false;
  JS::RootedValue cached(cx);
  if (!JS_GetPropertyById(cx, registry, key, &cached)) return false;
  if (cached.isObject()) {
    JS::RootedObject module(cx, &cached.toObject());
    return JS_GetProperty(cx, module, "exports", args.rval());
  }

  JS::RootedObject module(cx, JS_NewPlainObject(cx));
  JS::RootedObject exports(cx, JS_NewPlainObject(cx));
  if (!module || !exports) return false;
  JS::RootedValue exportsValue(cx, JS::ObjectValue(*exports));
  if (!SetString(cx, module, "id", (*file)->Path) || !SetString(cx, module, "filename", (*file)->Path) ||
      !JS_DefineProperty(cx, module, "exports", exportsValue, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, module, "loaded", JS::FalseHandleValue, JSPROP_ENUMERATE)) {
    return false;
  }
  JS::RootedValue moduleValue(cx, JS::ObjectValue(*module));
  // Registered before it runs, so that a cycle of requires sees the
  // exports as they stand instead of loading the module again.
  if (!JS_SetPropertyById(cx, registry, key, moduleValue)) return false;
  if (!RunModule(cx, **file, module)) {
    JS::ObjectOpResult ignored;
    JS::RootedValue pending(cx);
    const bool hadException = JS_GetPendingException(cx, &pending);
    JS_ClearPendingException(cx);
    if (!JS_DeletePropertyById(cx, registry, key, ignored)) JS_ClearPendingException(cx);
    if (hadException) JS_SetPendingException(cx, pending);
    return false;
  }
  if (!JS_SetProperty(cx, module, "loaded", JS::TrueHandleValue)) return false;
  return JS_GetProperty(cx, module, "exports", args.rval());
}

// ---- Lazy globals ----------------------------------------------------------

// Bits of a global's kLazyStateSlot, two for each lazy global: whether the
// resolve hook has defined its accessors (once per global, so that a name the
// script deleted stays deleted), and whether its getter has run and replaced
// them by the plain value.
constexpr int32_t DefinedBit(Lazy l) { return int32_t{1} << (2 * static_cast<int>(l)); }
constexpr int32_t LoadedBit(Lazy l) { return int32_t{2} << (2 * static_cast<int>(l)); }

int32_t LazyState(JSObject* global) {
  const JS::Value& v = JS::GetReservedSlot(global, kLazyStateSlot);
  return v.isInt32() ? v.toInt32() : 0;
}

void AddLazyState(JSObject* global, int32_t bits) {
  JS::SetReservedSlot(global, kLazyStateSlot, JS::Int32Value(LazyState(global) | bits));
}

std::optional<Lazy> LazyOf(jsid id) {
  if (!id.isAtom()) return std::nullopt;
  JSLinearString* name = id.toLinearString();
  for (Lazy l : kLazyGlobals) {
    if (JS_LinearStringEqualsAscii(name, LazyName(l))) return l;
  }
  return std::nullopt;
}

// First read of a lazy global: replace the accessor by the plain value and
// return it. The libraries install themselves as globals when run.
template <Lazy L>
bool LazyGetter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  const char* name = LazyName(L);
  AddLazyState(global, LoadedBit(L));
  if (!JS_DeleteProperty(cx, global, name)) return false;
  JS::RootedValue value(cx);
  if constexpr (L == Lazy::kLodash || L == Lazy::kMoment) {
    JS::RootedValue ignored(cx);
    if (!RunEmbedded(cx, L, &ignored)) return false;
    if (!JS_GetProperty(cx, global, name, &value)) return false;
  } else {
    if constexpr (L == Lazy::kRequire) {
      JSObject* require = NewRequire(cx, "");
      if (!require) return false;
      value.setObject(*require);
    } else {
      JS::RootedObject exports(cx, PreludeExports(cx, global));
      if (!exports) return false;
      if (!JS_GetProperty(cx, exports, name, &value)) return false;
    }
    if (!JS_DefineProperty(cx, global, name, value, JSPROP_ENUMERATE)) return false;
  }
  args.rval().set(value);
  return true;
}

// Assignment before the first read: the global becomes a plain value, as it
// would be had the library been loaded eagerly.
template <Lazy L>
bool LazySetter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  if (!JS_DefineProperty(cx, global, LazyName(L), args.get(0), JSPROP_ENUMERATE)) return false;
  args.rval().setUndefined();
  return true;
}

struct LazyAccessors {
  JSNative Getter;
  JSNative Setter;
};

constexpr LazyAccessors kLazyAccessors[] = {
    {LazyGetter<Lazy::kLodash>, LazySetter<Lazy::kLodash>},
    {LazyGetter<Lazy::kMoment>, LazySetter<Lazy::kMoment>},
    {LazyGetter<Lazy::kConsole>, LazySetter<Lazy::kConsole>},
    {LazyGetter<Lazy::kRequire>, LazySetter<Lazy::kRequire>},
};

bool DefineLazy(JSContext* cx, JS::HandleObject global, Lazy l) {
  // Marked first: defining the property looks the name up again.
  AddLazyState(global, DefinedBit(l));
  const LazyAccessors& a = kLazyAccessors[static_cast<int>(l)];
  return JS_DefineProperty(cx, global, LazyName(l), a.Getter, a.Setter, JSPROP_ENUMERATE);
}

bool ResolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
  if (const std::optional<Lazy> lazy = LazyOf(id)) {
    *resolved = false;
    if (LazyState(global) & DefinedBit(*lazy)) return true;
    if (!DefineLazy(cx, global, *lazy)) return false;
    *resolved = true;
    return true;
  }
  return JS_ResolveStandardClass(cx, global, id, resolved);
}

bool MayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybeGlobal) {
  return LazyOf(id).has_value() || JS_MayResolveStandardClass(names, id, maybeGlobal);
}

// Lists the lazy globals first, in their fixed order, as long as they are
// still the accessors or a value assigned over them; one that has been read
// was redefined by its getter and comes where that put it, and one the script
// deleted is gone. This is the order the names had when every global was
// created with them already defined.
bool EnumerateGlobal(JSContext* cx, JS::HandleObject global, JS::MutableHandleIdVector properties,
                     bool enumerableOnly) {
  for (Lazy l : kLazyGlobals) {
    if (!(LazyState(global) & DefinedBit(l)) && !DefineLazy(cx, global, l)) return false;
    if (LazyState(global) & LoadedBit(l)) continue;
    bool present = false;
    if (!JS_AlreadyHasOwnProperty(cx, global, LazyName(l), &present)) return false;
    if (!present) continue;
    JS::RootedString name(cx, JS_AtomizeString(cx, LazyName(l)));
    JS::RootedId id(cx);
    if (!name || !JS_StringToId(cx, name, &id) || !properties.append(id)) return false;
  }
  return JS_NewEnumerateStandardClasses(cx, global, properties, enumerableOnly);
}

// Keeps Array.prototype's toString and join as the fresh global has them.
bool KeepArrayMethods(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject proto(cx, JS::GetRealmArrayPrototype(cx));
  if (!proto) return false;
  JS::RootedValue method(cx);
  if (!JS_GetProperty(cx, proto, "toString", &method)) return false;
  JS::SetReservedSlot(global, kArrayToStringSlot, method);
  if (!JS_GetProperty(cx, proto, "join", &method)) return false;
  JS::SetReservedSlot(global, kArrayJoinSlot, method);
  return true;
}

// ---- Errors ----------------------------------------------------------------

// Characters of a thrown text that a failure reason keeps. A script can
// throw a string of a billion characters, and the reason is logged and sent
// to the workflow engine.
constexpr size_t kMaxReasonChars = 8192;

// The first kMaxReasonChars characters of s and an ellipsis, read without
// flattening s.
JSString* Shortened(JSContext* cx, JS::HandleString s) {
  std::string head;
  size_t read = 0;
  if (!internal::Utf8Prefix(cx, s, kMaxReasonChars, head, read)) return nullptr;
  head += "…";
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(head.data(), head.size()));
}

// The exception with its text cut to kMaxReasonChars: a thrown string, or
// the message of an error object (re-made as an error of the same kind).
// Anything else, or anything short enough, is returned as it is.
JS::Value ShortenedException(JSContext* cx, JS::HandleValue exception) {
  if (exception.isString()) {
    JS::RootedString text(cx, exception.toString());
    if (JS_GetStringLength(text) <= kMaxReasonChars) return exception;
    JSString* cut = Shortened(cx, text);
    return cut ? JS::StringValue(cut) : exception.get();
  }
  const mozilla::Maybe<JSExnType> kind = JS_GetErrorType(exception);
  if (kind.isNothing()) return exception;
  JS::RootedObject error(cx, &exception.toObject());
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> message(cx);
  if (!JS_GetOwnPropertyDescriptor(cx, error, "message", &message)) {
    JS_ClearPendingException(cx);
    return exception;
  }
  if (message.isNothing() || !message->hasValue() || !message->value().isString()) return exception;
  JS::RootedString text(cx, message->value().toString());
  if (JS_GetStringLength(text) <= kMaxReasonChars) return exception;
  JS::RootedString cut(cx, Shortened(cx, text));
  JS::RootedString file(cx, JS_GetEmptyString(cx));
  JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx, mozilla::Nothing());
  JS::RootedValue shortened(cx);
  if (!cut || !JS::CreateError(cx, *kind, nullptr, file, 0, 0, nullptr, cut, cause, &shortened)) {
    JS_ClearPendingException(cx);
    return exception;
  }
  return shortened;
}

std::string DescribeException(JSContext* cx) {
  JS::ExceptionStack thrown(cx);
  if (!JS::StealPendingExceptionStack(cx, &thrown)) return "unknown error";
  JS::RootedValue exception(cx, ShortenedException(cx, thrown.exception()));
  JS::ExceptionStack stack(cx, exception, thrown.stack());
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    return "unknown error";
  }
  std::string text = report.toStringResult() ? report.toStringResult().c_str() : "unknown error";
  if (const JSErrorReport* r = report.report(); r && r->lineno > 0) {
    text += fmt::format(" (line {}, column {})", r->lineno, r->column + 1);
  }
  return text;
}

std::string Engine::FailureReason() {
  std::string reason;
  if (slot_.fired.load(std::memory_order_relaxed)) {
    reason = fmt::format("script timed out after {} ms", timeLimit_.count());
  } else if (outOfMemory_) {
    reason = "script exceeded memory limit";
  } else if (resultTooLarge_) {
    reason = fmt::format("script result is larger than {} bytes", resultLimit_);
  } else if (JS_IsExceptionPending(cx_)) {
    reason = DescribeException(cx_);
  } else {
    reason = "script terminated";
  }
  JS_ClearPendingException(cx_);
  return reason;
}

void WriteTrace(internal::Output& output, std::string_view script, const std::vector<json::Value>& args) {
  output.Line(stdout, "脚本处理的值 ", FormatDefault(args));
  output.Line(stdout, "脚本 ", script);
  std::fflush(stdout);
}

errors::Result<ScriptValue> Engine::Run(std::string_view script, const std::vector<json::Value>& args,
                                        const Options& options) {
  if (options.MemoryLimitBytes != memoryLimit_) {
    // The engine's parameter is 32 bits wide.
    const size_t bytes = std::min<size_t>(options.MemoryLimitBytes, 0xffffffffu);
    JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<uint32_t>(bytes));
    memoryLimit_ = options.MemoryLimitBytes;
  }
  if (options.ModulePaths != modules_.Configured()) modules_ = internal::ModuleFolders(options.ModulePaths);
  timeLimit_ = options.TimeLimit;
  resultLimit_ = options.ResultLimitBytes;
  resultTooLarge_ = false;
  outOfMemory_ = false;
  overLimitChecks_ = 0;
  fixedNowMicros_.reset();
  if (options.Now) {
    fixedNowMicros_ = static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(options.Now->time_since_epoch()).count());
  }
  mallocBaseline_ = MallocBytes();
  output_.Start(options.OutputLimitBytes);
  if (options.Trace) WriteTrace(output_, script, args);

  const auto started = std::chrono::steady_clock::now();
  Watchdog::Instance().Arm(&slot_, Watchdog::Clock::now() + options.TimeLimit);
  auto result = RunInFreshGlobal(script, args);
  // Whatever the script or its result's getters left queued dies with the
  // evaluation.
  jobs_->Discard();
  JS::ClearKeptObjects(cx_);
  const bool fired = Watchdog::Instance().Disarm(&slot_);
  JS_ClearPendingException(cx_);
  output_.Finish();
  if (fired || outOfMemory_) {
    // Give the memory of the failed script back now rather than at the next
    // collection the heap growth would trigger.
    JS_GC(cx_);
  }
  observe::ScriptResult outcome = observe::ScriptResult::kOk;
  if (fired) {
    outcome = observe::ScriptResult::kTimeout;
  } else if (outOfMemory_) {
    outcome = observe::ScriptResult::kMemoryLimit;
  } else if (!result) {
    outcome = observe::ScriptResult::kError;
  }
  observe::Get().ScriptEvaluated(outcome, std::chrono::steady_clock::now() - started);
  outOfMemory_ = false;
  return result;
}

errors::Result<ScriptValue> Engine::RunInFreshGlobal(std::string_view script, const std::vector<json::Value>& args) {
  JSContext* cx = cx_;
  JS::RealmOptions realmOptions;
  realmOptions.creationOptions().setNewCompartmentInExistingZone(*anchor_);
  JS::RootedObject global(cx,
                          JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, realmOptions));
  if (!global) return errors::Fail(fmt::format("脚本执行错误,{}", FailureReason()));
  JSAutoRealm realm(cx, global);
  JS_FireOnNewGlobalObject(cx, global);
  if (!KeepArrayMethods(cx, global)) return errors::Fail(fmt::format("脚本执行错误,{}", FailureReason()));

  // Compiled in the fresh global's realm, so that a syntax error is reported
  // there like any other exception of the script.
  RefPtr<JS::Stencil> stencil = ScriptStencil(script);
  JS::RootedValue completion(cx);
  if (!stencil) return errors::Fail(fmt::format("脚本执行错误,{}", FailureReason()));
  JS::CompileOptions compileOptions(cx);
  JS::InstantiateOptions instantiate(ScriptOptions(compileOptions));
  JS::RootedScript compiled(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil.get()));
  if (!compiled || !JS_ExecuteScript(cx, compiled, &completion)) {
    return errors::Fail(fmt::format("脚本执行错误,{}", FailureReason()));
  }

  JS::RootedValue handler(cx);
  if (!JS_GetProperty(cx, global, "handler", &handler) || !handler.isObject() || !JS::IsCallable(&handler.toObject())) {
    JS_ClearPendingException(cx);
    return errors::Fail(std::string("脚本函数获取错误"));
  }

  JS::RootedValueVector argv(cx);
  JS::RootedValue arg(cx);
  for (const auto& v : args) {
    if (!internal::ToJs(cx, v, &arg) || !argv.append(arg)) {
      return errors::Fail(fmt::format("脚本函数执行错误,{}", FailureReason()));
    }
  }
  JS::RootedValue rval(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, handler, argv, &rval)) {
    return errors::Fail(fmt::format("脚本函数执行错误,{}", FailureReason()));
  }
  // Promise jobs the script queued run now, still under the limits; the
  // first one that runs out of time or memory ends the evaluation.
  if (!jobs_->Drain(cx, [this] { return Stopped(); })) {
    return errors::Fail(fmt::format("脚本函数执行错误,{}", FailureReason()));
  }

  ScriptValue out;
  internal::Budget nativeBudget{resultLimit_, &slot_.fired};
  internal::Budget textBudget{resultLimit_, &slot_.fired};
  JS::RootedValue arrayToString(cx, JS::GetReservedSlot(global, kArrayToStringSlot));
  JS::RootedValue arrayJoin(cx, JS::GetReservedSlot(global, kArrayJoinSlot));
  if (!internal::FromJs(cx, rval, out.Native, nativeBudget) ||
      !internal::TextForm(cx, rval, out.Text, textBudget, arrayToString, arrayJoin)) {
    resultTooLarge_ = nativeBudget.Exceeded || textBudget.Exceeded;
    return errors::Fail(fmt::format("脚本函数执行错误,{}", FailureReason()));
  }
  if (Stopped()) return errors::Fail(fmt::format("脚本函数执行错误,{}", FailureReason()));
  return out;
}

}  // namespace

void Init() { InitProcess(); }

errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& value,
                                     const Options& options) {
  auto engine = Engine::ForThisThread();
  if (!engine) return errors::Fail(fmt::format("脚本执行错误,{}", engine.error().Text()));
  return (*engine)->Run(script, value, options);
}

}  // namespace svc::script
