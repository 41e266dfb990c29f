#include "service/script/engine.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "service/script/internal/convert.h"
#include "service/script/internal/default_format.h"
#include "service/script/internal/js_headers.h"
#include "service/script/internal/libraries.h"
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

bool InitProcess() {
  std::call_once(gInitOnce, [] {
    gInitialized = JS_Init() && StartParentRuntime();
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
  JS_SetGCParameter(cx, JSGC_ALLOCATION_THRESHOLD, 1);  // MB
  JS_SetGCParameter(cx, JSGC_HIGH_FREQUENCY_LARGE_HEAP_GROWTH, 120);  // percent
  JS_SetGCParameter(cx, JSGC_HIGH_FREQUENCY_SMALL_HEAP_GROWTH, 120);
  JS_SetGCParameter(cx, JSGC_LOW_FREQUENCY_HEAP_GROWTH, 120);
  JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, 256 * 1024);
  // Empty 1 MB chunks go back to the system rather than waiting for reuse.
  JS_SetGCParameter(cx, JSGC_MIN_EMPTY_CHUNK_COUNT, 0);
  JS_SetGCParameter(cx, JSGC_MAX_EMPTY_CHUNK_COUNT, 1);
}

// ---- Globals ---------------------------------------------------------------

// Reserved slot of every script global holding the prelude's exports once
// `console` or `require` was first read.
constexpr uint32_t kPreludeSlot = JSCLASS_GLOBAL_SLOT_COUNT;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS_WITH_SLOTS(1), &JS::DefaultGlobalClassOps,
                               nullptr, nullptr, nullptr};

enum class Lazy { kLodash, kMoment, kConsole, kRequire };

constexpr const char* LazyName(Lazy l) {
  switch (l) {
    case Lazy::kLodash: return "_";
    case Lazy::kMoment: return "moment";
    case Lazy::kConsole: return "console";
    case Lazy::kRequire: return "require";
  }
  return "";
}

// ---- Per-thread engine -----------------------------------------------------

std::string LocalTimestamp(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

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

// Bytes resident in the process, from /proc; 0 when unknown.
size_t ProcessResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

size_t MallocSize(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

struct RuntimeCensus : JS::RuntimeStats {
  RuntimeCensus() : JS::RuntimeStats(&MallocSize) {}
  void initExtraRealmStats(JS::Realm*, JS::RealmStats*, const JS::AutoRequireNoGC&) override {}
  void initExtraZoneStats(JS::Zone*, JS::ZoneStats*, const JS::AutoRequireNoGC&) override {}
};

// Everything this thread's engine holds for scripts: cells and the buffers
// they own (array elements, string characters), which the heap limit alone
// does not count. Walks the heap, so it is only taken on suspicion.
size_t ScriptMemory(JSContext* cx) {
  RuntimeCensus census;
  if (!JS::CollectRuntimeStats(cx, &census, nullptr, false)) return 0;
  JS::TabSizes sizes;
  census.zTotals.addToTabSizes(&sizes);
  census.realmTotals.addToTabSizes(&sizes);
  return sizes.objects_ + sizes.strings_ + sizes.private_ + sizes.other_;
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

 private:
  Engine() = default;
  errors::Status Start();

  std::string FailureReason();
  errors::Result<ScriptValue> RunInFreshGlobal(std::string_view script, const std::vector<json::Value>& args);

  static bool OnInterrupt(JSContext* cx);
  static void OnOutOfMemory(JSContext* cx, void* data);

  JSContext* cx_ = nullptr;
  std::unique_ptr<JS::PersistentRootedObject> anchor_;
  RefPtr<JS::Stencil> lodash_;
  RefPtr<JS::Stencil> moment_;
  RefPtr<JS::Stencil> prelude_;
  Watchdog::Slot slot_;
  bool outOfMemory_ = false;
  size_t memoryLimit_ = 0;
  // Process resident set when the running evaluation was first checked.
  size_t residentBaseline_ = 0;
  // Memory checks of the running evaluation so far.
  unsigned checks_ = 0;
  std::chrono::milliseconds timeLimit_{0};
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
  if (!::js::UseInternalJobQueues(cx_)) return errors::Fail(std::string("script engine job queue failed"));
  if (!JS::InitSelfHostedCode(cx_)) return errors::Fail(std::string("script engine self-hosted code failed"));
  TuneCollector(cx_);
  JS_AddInterruptCallback(cx_, &Engine::OnInterrupt);
  JS::SetOutOfMemoryCallback(cx_, &Engine::OnOutOfMemory, this);

  // Every script global joins the anchor's zone: with a zone per global the
  // collector never runs on its own and memory grows without bound.
  JS::RealmOptions options;
  JSObject* anchor = JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
  if (!anchor) return errors::Fail(std::string("script engine anchor global could not be created"));
  anchor_ = std::make_unique<JS::PersistentRootedObject>(cx_, anchor);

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
  anchor_.reset();
  JS_DestroyContext(cx_);
  gLiveContexts.fetch_sub(1);
}

bool Engine::OnInterrupt(JSContext* cx) {
  auto* self = static_cast<Engine*>(JS_GetContextPrivate(cx));
  if (self->slot_.fired.load(std::memory_order_relaxed)) return false;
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
  // Buffers owned by cells (large array elements, string characters) live
  // outside that heap. Count what this engine holds when the process has
  // grown by half the limit since this evaluation was last counted, and in
  // any case once a second: a script churning the collector grows slowly.
  const size_t resident = ProcessResidentBytes();
  ++self->checks_;
  if (self->residentBaseline_ == 0) {
    self->residentBaseline_ = resident;
  } else if (self->memoryLimit_ > 0 &&
             (resident > self->residentBaseline_ + self->memoryLimit_ / 2 || self->checks_ % 10 == 0)) {
    JS_GC(cx);
    if (ScriptMemory(cx) >= self->memoryLimit_) {
      self->outOfMemory_ = true;
      return false;
    }
    self->residentBaseline_ = resident;
  }
  return true;
}

void Engine::OnOutOfMemory(JSContext*, void* data) { static_cast<Engine*>(data)->outOfMemory_ = true; }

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

// Runs an embedded text's stencil in the current global; rval is its
// completion value.
bool RunEmbedded(JSContext* cx, Lazy l, JS::MutableHandleValue rval) {
  auto* engine = static_cast<Engine*>(JS_GetContextPrivate(cx));
  JS::Stencil* stencil = engine->StencilFor(l);
  if (!stencil) return false;
  JS::CompileOptions opts(cx);
  Engine::LibraryOptions(opts, l);
  JS::InstantiateOptions instantiate(opts);
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil));
  if (!script) return false;
  return JS_ExecuteScript(cx, script, rval);
}

// ---- Natives handed to the prelude -----------------------------------------

bool ArgToUtf8(JSContext* cx, const JS::CallArgs& args, unsigned i, std::string& out) {
  JSString* s = JS::ToString(cx, args.get(i));
  return s && internal::StringToUtf8(cx, s, out);
}

bool NativeWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string text;
  if (!ArgToUtf8(cx, args, 0, text)) return false;
  std::string line = LocalTimestamp("%Y/%m/%d %H:%M:%S ");
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  args.rval().setUndefined();
  return true;
}

bool NativeReadFile(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string path;
  if (!ArgToUtf8(cx, args, 0, path)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    args.rval().setNull();
    return true;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

bool NativeFileKind(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string path;
  if (!ArgToUtf8(cx, args, 0, path)) return false;
  struct stat st{};
  const char* kind = nullptr;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) kind = "file";
    if (S_ISDIR(st.st_mode)) kind = "dir";
  }
  if (!kind) {
    args.rval().setNull();
    return true;
  }
  JSString* s = JS_NewStringCopyZ(cx, kind);
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

bool NativeCwd(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  char buf[4096];
  const char* dir = ::getcwd(buf, sizeof buf) ? buf : "/";
  JSString* s = JS_NewStringCopyUTF8Z(cx, JS::ConstUTF8CharsZ(dir, std::strlen(dir)));
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

bool NativeCompileModule(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string source;
  std::string file;
  if (!ArgToUtf8(cx, args, 0, source) || !ArgToUtf8(cx, args, 1, file)) return false;
  static const char* const kArgNames[] = {"exports", "require", "module", "__filename", "__dirname"};
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(file.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedObjectVector envChain(cx);
  JSFunction* fn = JS::CompileFunction(cx, envChain, opts, nullptr, 5, kArgNames, text);
  if (!fn) return false;
  args.rval().setObject(*JS_GetFunctionObject(fn));
  return true;
}

const JSFunctionSpec kNatives[] = {
    JS_FN("write", NativeWrite, 1, 0),
    JS_FN("readFile", NativeReadFile, 1, 0),
    JS_FN("fileKind", NativeFileKind, 1, 0),
    JS_FN("cwd", NativeCwd, 0, 0),
    JS_FN("compileModule", NativeCompileModule, 2, 0),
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

// ---- Lazy globals ----------------------------------------------------------

// First read of a lazy global: replace the accessor by the plain value and
// return it. The libraries install themselves as globals when run.
template <Lazy L>
bool LazyGetter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  const char* name = LazyName(L);
  if (!JS_DeleteProperty(cx, global, name)) return false;
  JS::RootedValue value(cx);
  if constexpr (L == Lazy::kLodash || L == Lazy::kMoment) {
    JS::RootedValue ignored(cx);
    if (!RunEmbedded(cx, L, &ignored)) return false;
    if (!JS_GetProperty(cx, global, name, &value)) return false;
  } else {
    JS::RootedObject exports(cx, PreludeExports(cx, global));
    if (!exports) return false;
    if (!JS_GetProperty(cx, exports, name, &value)) return false;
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

template <Lazy L>
bool DefineLazy(JSContext* cx, JS::HandleObject global) {
  return JS_DefineProperty(cx, global, LazyName(L), LazyGetter<L>, LazySetter<L>, JSPROP_ENUMERATE);
}

// ---- Errors ----------------------------------------------------------------

std::string DescribeException(JSContext* cx) {
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) return "unknown error";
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
  } else if (JS_IsExceptionPending(cx_)) {
    reason = DescribeException(cx_);
  } else {
    reason = "script terminated";
  }
  JS_ClearPendingException(cx_);
  return reason;
}

errors::Result<ScriptValue> Engine::Run(std::string_view script, const std::vector<json::Value>& args,
                                        const Options& options) {
  if (options.MemoryLimitBytes != memoryLimit_) {
    // The engine's parameter is 32 bits wide.
    const size_t bytes = std::min<size_t>(options.MemoryLimitBytes, 0xffffffffu);
    JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<uint32_t>(bytes));
    memoryLimit_ = options.MemoryLimitBytes;
  }
  timeLimit_ = options.TimeLimit;
  outOfMemory_ = false;
  residentBaseline_ = 0;
  checks_ = 0;
  Watchdog::Instance().Arm(&slot_, Watchdog::Clock::now() + options.TimeLimit);
  auto result = RunInFreshGlobal(script, args);
  const bool fired = Watchdog::Instance().Disarm(&slot_);
  JS_ClearPendingException(cx_);
  if (fired || outOfMemory_) {
    // Give the memory of the failed script back now rather than at the next
    // collection the heap growth would trigger.
    JS_GC(cx_);
  }
  outOfMemory_ = false;
  return result;
}

errors::Result<ScriptValue> Engine::RunInFreshGlobal(std::string_view script, const std::vector<json::Value>& args) {
  JSContext* cx = cx_;
  JS::RealmOptions realmOptions;
  realmOptions.creationOptions().setNewCompartmentInExistingZone(*anchor_);
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, realmOptions));
  if (!global) return errors::Fail(fmt::format("脚本执行错误,{}", FailureReason()));
  JSAutoRealm realm(cx, global);
  JS_FireOnNewGlobalObject(cx, global);
  if (!DefineLazy<Lazy::kLodash>(cx, global) || !DefineLazy<Lazy::kMoment>(cx, global) ||
      !DefineLazy<Lazy::kConsole>(cx, global) || !DefineLazy<Lazy::kRequire>(cx, global)) {
    return errors::Fail(fmt::format("脚本执行错误,{}", FailureReason()));
  }

  JS::CompileOptions compileOptions(cx);
  compileOptions.setFileAndLine("", 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  JS::RootedValue completion(cx);
  if (!source.init(cx, script.data(), script.size(), JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(cx, compileOptions, source, &completion)) {
    return errors::Fail(fmt::format("脚本执行错误,{}", FailureReason()));
  }

  JS::RootedValue handler(cx);
  if (!JS_GetProperty(cx, global, "handler", &handler) || !handler.isObject() ||
      !JS::IsCallable(&handler.toObject())) {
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
  // Promise reactions the script queued run now, still under the limits,
  // so none is left behind for the next evaluation.
  ::js::RunJobs(cx);

  ScriptValue out;
  JS::RootedString text(cx, JS::ToString(cx, rval));
  if (!text || !internal::StringToUtf8(cx, text, out.Text) || !internal::FromJs(cx, rval, out.Native)) {
    return errors::Fail(fmt::format("脚本函数执行错误,{}", FailureReason()));
  }
  if (slot_.fired.load(std::memory_order_relaxed)) {
    return errors::Fail(fmt::format("脚本函数执行错误,{}", FailureReason()));
  }
  return out;
}

void WriteTrace(std::string_view script, const std::vector<json::Value>& args) {
  std::string lines = "脚本处理的值 ";
  lines += FormatDefault(args);
  lines += "\n脚本 ";
  lines += script;
  lines += '\n';
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void Init() { InitProcess(); }

errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& value,
                                     const Options& options) {
  auto engine = Engine::ForThisThread();
  if (!engine) return errors::Fail(fmt::format("脚本执行错误,{}", engine.error().Text()));
  if (options.Trace) WriteTrace(script, value);
  return (*engine)->Run(script, value, options);
}

}  // namespace svc::script
