#include "service/script/engine.h"

#include <fmt/format.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "service/observe/observer.h"
#include "service/script/internal/convert.h"
#include "service/script/internal/default_format.h"
#include "service/script/internal/exception.h"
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
// 6 MB each. It lives on a thread of its own, so no handler thread ever
// holds two contexts; that thread only waits, and destroys the runtime when
// the process ends (only the thread that made a context may destroy it).
JSContext* gParent = nullptr;

struct ParentThread {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // gParent is set, or could not be made
  bool stop = false;
  std::thread thread;
};

// Never destroyed: its thread may outlive every static destructor.
ParentThread& Parent() {
  static ParentThread* parent = new ParentThread();
  return *parent;
}

bool StartParentRuntime() {
  ParentThread& p = Parent();
  p.thread = std::thread([&p] {
    JSContext* cx = JS_NewContext(size_t{1} << 20);
    if (cx != nullptr && !JS::InitSelfHostedCode(cx)) {
      JS_DestroyContext(cx);
      cx = nullptr;
    }
    if (cx != nullptr) {
      // Process-wide. Every evaluation runs its functions in a fresh global,
      // as new scripts whose warm-up counts start at zero, so the baseline
      // interpreter's per-function inline caches (allocated after 10 calls)
      // cost memory on every evaluation and are rarely used long enough to
      // pay back. Hot loops still reach the baseline compiler and Ion.
      JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_INTERPRETER_ENABLE, 0);
    }
    std::unique_lock lock(p.mu);
    gParent = cx;
    p.started = true;
    p.cv.notify_all();
    if (cx == nullptr) return;
    p.cv.wait(lock, [&p] { return p.stop; });
    JS_DestroyContext(cx);
  });
  std::unique_lock lock(p.mu);
  p.cv.wait(lock, [&p] { return p.started; });
  return gParent != nullptr;
}

// Shuts the engine down at exit, but only when no context is left: a thread
// still running at exit keeps its context, and shutting down under it would
// crash instead of exiting.
struct ProcessShutdown {
  ~ProcessShutdown() {
    ParentThread& p = Parent();
    if (gLiveContexts.load() != 0) {
      if (p.thread.joinable()) p.thread.detach();
      return;
    }
    if (p.thread.joinable()) {
      {
        std::lock_guard lock(p.mu);
        p.stop = true;
      }
      p.cv.notify_all();
      p.thread.join();
    }
    if (gInitialized) JS_ShutDown();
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

// ---- Embedded texts --------------------------------------------------------

// The texts compiled into the binary; each thread compiles each one once, on
// first need.
enum class Embedded { kLodash, kMoment, kPrelude };

struct EmbeddedText {
  Embedded Id;
  const char* File;  // the name its errors and stacks show
  const std::string_view* Text;
};

constexpr EmbeddedText kEmbedded[] = {
    {Embedded::kLodash, "lodash.min.js", &js::Lodash},
    {Embedded::kMoment, "moment.js", &js::Moment},
    {Embedded::kPrelude, "prelude.js", &js::Prelude},
};

constexpr bool InEnumOrder(const EmbeddedText* texts, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<size_t>(texts[i].Id) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder(kEmbedded, std::size(kEmbedded)), "kEmbedded is indexed by Embedded");

const EmbeddedText& TextOf(Embedded e) { return kEmbedded[static_cast<size_t>(e)]; }

// ---- Failure messages ------------------------------------------------------

// The step of an evaluation that failed, as its failure message names it.
enum class Stage {
  kProgram,        // the program does not compile or throws
  kHandlerLookup,  // no global function handler
  kCall,           // the call, or copying its result out, fails
};

// Every failure message of an evaluation is worded here (engine.h lists
// them); `reason` is left out where the message has none.
std::string FailureMessage(Stage stage, std::string_view reason = {}) {
  switch (stage) {
    case Stage::kProgram:
      return fmt::format("脚本执行错误,{}", reason);
    case Stage::kHandlerLookup:
      return "脚本函数获取错误";
    case Stage::kCall:
      return fmt::format("脚本函数执行错误,{}", reason);
  }
  return std::string(reason);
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

class Engine final : public internal::RequireHost {
 public:
  static errors::Result<Engine*> ForThisThread();

  ~Engine();

  errors::Result<ScriptValue> Run(std::string_view script, const std::vector<json::Value>& args,
                                  const Options& options);

  // Stencil of one embedded text, compiled on first need.
  JS::Stencil* StencilFor(Embedded e);
  static JS::CompileOptions& EmbeddedOptions(JS::CompileOptions& opts, Embedded e);
  // Stencil of a script's text, from the cache or compiled now (and then
  // kept unless it failed). Null with the error pending when it does not
  // compile.
  RefPtr<JS::Stencil> ScriptStencil(std::string_view script);
  static JS::CompileOptions& ScriptOptions(JS::CompileOptions& opts);

  internal::Output& Output() { return output_; }
  const std::optional<double>& FixedNowMicros() const { return fixedNowMicros_; }

  // internal::RequireHost
  const internal::ModuleFolders& Folders() const override { return modules_; }
  size_t MaxModuleBytes() const override { return memoryLimit_; }
  JSObject* BuiltinModules(JSContext* cx) override;
  JSObject* LoadedModules(JSContext* cx) override;

 private:
  Engine() = default;
  errors::Status Start();

  // Takes the evaluation's settings; the engine's memory parameter and the
  // module folders are rebuilt only when they differ from the last ones.
  void Configure(const Options& options);
  // Ends the evaluation whatever its outcome; whether its deadline fired.
  bool Finish();
  errors::Result<ScriptValue> RunInFreshGlobal(std::string_view script, const std::vector<json::Value>& args);
  // The steps of RunInFreshGlobal. Each returns null or false when it
  // failed, leaving what FailureReason reads: the pending exception, or the
  // limit the evaluation ran into.
  JSObject* NewScriptGlobal();
  bool RunProgram(std::string_view script);
  bool CallHandler(JS::HandleValue handler, const std::vector<json::Value>& args, JS::MutableHandleValue rval);
  bool CopyResult(JS::HandleObject global, JS::HandleValue rval, ScriptValue& out);

  // Why the evaluation failed: the limit it ran into, else its pending
  // exception (taken), else "script terminated".
  std::string FailureReason();
  // The failure of `stage`, for the reason FailureReason gives.
  std::unexpected<errors::Error> Failed(Stage stage);
  size_t MallocBytes();
  // Counts what the running evaluation holds now into gHeldByAll; false
  // when it has grown while the sum is over the total limit.
  bool ShareOfTotal(JSContext* cx, size_t mallocBytes);
  // Takes the evaluation's share out of gHeldByAll.
  void ReleaseShare();
  bool Stopped() const { return slot_.fired.load(std::memory_order_relaxed) || outOfMemory_; }

  static bool OnInterrupt(JSContext* cx);
  static void OnOutOfMemory(JSContext* cx, void* data);

  JSContext* cx_ = nullptr;
  std::unique_ptr<JS::PersistentRootedObject> anchor_;
  // The collector's counters (js::gc::NewMemoryInfoObject), in the anchor's
  // realm.
  std::unique_ptr<JS::PersistentRootedObject> memoryInfo_;
  std::unique_ptr<internal::EvaluationJobs> jobs_;
  // The embedded texts' stencils, by Embedded.
  std::array<RefPtr<JS::Stencil>, std::size(kEmbedded)> embedded_;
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
  size_t totalMemoryLimit_ = 0;
  // MallocBytes() and the collected heap's bytes when the running evaluation
  // began.
  size_t mallocBaseline_ = 0;
  size_t heapBaseline_ = 0;
  // What the running evaluation holds, as last added to gHeldByAll.
  size_t held_ = 0;
  // Consecutive memory checks that found the malloc'd bytes over the limit.
  unsigned overLimitChecks_ = 0;
  std::chrono::milliseconds timeLimit_{0};
  size_t resultLimit_ = 0;
  bool resultTooLarge_ = false;
  // Options::Now of the running evaluation, in microseconds since the epoch.
  std::optional<double> fixedNowMicros_;
};

thread_local std::unique_ptr<Engine> tEngine;

// What every thread's running evaluation holds, as each last counted it, for
// Options::TotalMemoryLimitBytes. Each engine adds and takes back only its
// own share.
std::atomic<size_t> gHeldByAll{0};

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
  for (RefPtr<JS::Stencil>& stencil : embedded_) stencil = nullptr;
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
  if (!self->ShareOfTotal(cx, inUse)) {
    self->outOfMemory_ = true;
    return false;
  }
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

bool Engine::ShareOfTotal(JSContext* cx, size_t mallocBytes) {
  const size_t heap = JS_GetGCParameter(cx, JSGC_BYTES);
  const size_t now = (mallocBytes > mallocBaseline_ ? mallocBytes - mallocBaseline_ : 0) +
                     (heap > heapBaseline_ ? heap - heapBaseline_ : 0);
  const bool grew = now > held_;
  const size_t sum =
      grew ? gHeldByAll.fetch_add(now - held_) + (now - held_) : gHeldByAll.fetch_sub(held_ - now) - (held_ - now);
  held_ = now;
  if (totalMemoryLimit_ == 0 || sum <= totalMemoryLimit_ || !grew) return true;
  // Refused: what it holds is given back as it ends, so it no longer counts
  // against the others, which go on unless they keep the sum over the limit.
  ReleaseShare();
  return false;
}

void Engine::ReleaseShare() {
  gHeldByAll.fetch_sub(held_);
  held_ = 0;
}

size_t Engine::MallocBytes() {
  JSAutoRealm realm(cx_, *memoryInfo_);
  JS::RootedValue bytes(cx_);
  if (!JS_GetProperty(cx_, *memoryInfo_, "mallocBytes", &bytes) || !bytes.isNumber()) {
    JS_ClearPendingException(cx_);
    return 0;
  }
  return static_cast<size_t>(bytes.toNumber());
}

JS::CompileOptions& Engine::EmbeddedOptions(JS::CompileOptions& opts, Embedded e) {
  // Parsing every function up front makes each instantiation cheaper: lazy
  // functions would be re-parsed in every global that calls them.
  opts.setFileAndLine(TextOf(e).File, 1).setForceFullParse();
  return opts;
}

JS::Stencil* Engine::StencilFor(Embedded e) {
  RefPtr<JS::Stencil>& slot = embedded_[static_cast<size_t>(e)];
  if (slot) return slot.get();
  const std::string_view text = *TextOf(e).Text;
  JS::CompileOptions opts(cx_);
  EmbeddedOptions(opts, e);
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
bool RunEmbedded(JSContext* cx, Embedded e, JS::MutableHandleValue rval) {
  JS::Stencil* stencil = EngineOf(cx).StencilFor(e);
  if (!stencil) return false;
  JS::CompileOptions opts(cx);
  Engine::EmbeddedOptions(opts, e);
  JS::InstantiateOptions instantiate(opts);
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil));
  if (!script) return false;
  return JS_ExecuteScript(cx, script, rval);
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
  if (!RunEmbedded(cx, Embedded::kPrelude, &factory)) return nullptr;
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

// ---- What require asks of the engine ---------------------------------------

JSObject* Engine::BuiltinModules(JSContext* cx) {
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  return PreludeExports(cx, global);
}

JSObject* Engine::LoadedModules(JSContext* cx) {
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::Value cached = JS::GetReservedSlot(global, kRegistrySlot);
  if (cached.isObject()) return &cached.toObject();
  JSObject* registry = JS_NewObjectWithGivenProto(cx, nullptr, nullptr);
  if (!registry) return nullptr;
  JS::SetReservedSlot(global, kRegistrySlot, JS::ObjectValue(*registry));
  return registry;
}

// ---- Lazy globals ----------------------------------------------------------

// Makes the value of the lazy global `name` in the current global.
using LazyLoad = bool (*)(JSContext* cx, JS::HandleObject global, const char* name, JS::MutableHandleValue value);

// The libraries install themselves as globals when run.
template <Embedded E>
bool RunLibrary(JSContext* cx, JS::HandleObject global, const char* name, JS::MutableHandleValue value) {
  JS::RootedValue ignored(cx);
  if (!RunEmbedded(cx, E, &ignored)) return false;
  return JS_GetProperty(cx, global, name, value);
}

bool PreludeMember(JSContext* cx, JS::HandleObject global, const char* name, JS::MutableHandleValue value) {
  JS::RootedObject exports(cx, PreludeExports(cx, global));
  if (!exports) return false;
  return JS_GetProperty(cx, exports, name, value);
}

bool ScriptRequire(JSContext* cx, JS::HandleObject, const char*, JS::MutableHandleValue value) {
  JSObject* require = internal::NewRequire(cx, EngineOf(cx), "");
  if (!require) return false;
  value.setObject(*require);
  return true;
}

struct LazyGlobal {
  const char* Name;
  LazyLoad Load;
};

// Every lazy global, one row each. The order is the order in which a script
// enumerating the global sees them.
constexpr LazyGlobal kLazyGlobals[] = {
    {"_", RunLibrary<Embedded::kLodash>},
    {"moment", RunLibrary<Embedded::kMoment>},
    {"console", PreludeMember},
    {"require", ScriptRequire},
};
constexpr size_t kLazyCount = std::size(kLazyGlobals);

// Bits of a global's kLazyStateSlot, two for each lazy global: whether the
// resolve hook has defined its accessors (once per global, so that a name the
// script deleted stays deleted), and whether its getter has run and replaced
// them by the plain value.
static_assert(2 * kLazyCount < 31, "the lazy state is an int32");
constexpr int32_t DefinedBit(size_t lazy) { return int32_t{1} << (2 * lazy); }
constexpr int32_t LoadedBit(size_t lazy) { return int32_t{2} << (2 * lazy); }

int32_t LazyState(JSObject* global) {
  const JS::Value& v = JS::GetReservedSlot(global, kLazyStateSlot);
  return v.isInt32() ? v.toInt32() : 0;
}

void AddLazyState(JSObject* global, int32_t bits) {
  JS::SetReservedSlot(global, kLazyStateSlot, JS::Int32Value(LazyState(global) | bits));
}

// The row of kLazyGlobals that `id` names.
std::optional<size_t> LazyOf(jsid id) {
  if (!id.isAtom()) return std::nullopt;
  JSLinearString* name = id.toLinearString();
  for (size_t i = 0; i < kLazyCount; ++i) {
    if (JS_LinearStringEqualsAscii(name, kLazyGlobals[i].Name)) return i;
  }
  return std::nullopt;
}

// First read of a lazy global: replace the accessor by the plain value and
// return it.
template <size_t I>
bool LazyGetter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  const char* name = kLazyGlobals[I].Name;
  AddLazyState(global, LoadedBit(I));
  if (!JS_DeleteProperty(cx, global, name)) return false;
  JS::RootedValue value(cx);
  if (!kLazyGlobals[I].Load(cx, global, name, &value)) return false;
  if (!JS_DefineProperty(cx, global, name, value, JSPROP_ENUMERATE)) return false;
  args.rval().set(value);
  return true;
}

// Assignment before the first read: the global becomes a plain value, as it
// would be had the library been loaded eagerly.
template <size_t I>
bool LazySetter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  if (!JS_DefineProperty(cx, global, kLazyGlobals[I].Name, args.get(0), JSPROP_ENUMERATE)) return false;
  args.rval().setUndefined();
  return true;
}

struct LazyAccessors {
  JSNative Getter;
  JSNative Setter;
};

// Natives rather than function objects of our own: the engine makes the
// accessor functions and names them ("get _") as for any native accessor.
template <size_t... I>
constexpr std::array<LazyAccessors, sizeof...(I)> AccessorsOf(std::index_sequence<I...>) {
  return {LazyAccessors{LazyGetter<I>, LazySetter<I>}...};
}
constexpr auto kLazyAccessors = AccessorsOf(std::make_index_sequence<kLazyCount>());

bool DefineLazy(JSContext* cx, JS::HandleObject global, size_t lazy) {
  // Marked first: defining the property looks the name up again.
  AddLazyState(global, DefinedBit(lazy));
  const LazyAccessors& a = kLazyAccessors[lazy];
  return JS_DefineProperty(cx, global, kLazyGlobals[lazy].Name, a.Getter, a.Setter, JSPROP_ENUMERATE);
}

bool ResolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
  if (const std::optional<size_t> lazy = LazyOf(id)) {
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
  for (size_t lazy = 0; lazy < kLazyCount; ++lazy) {
    const char* name = kLazyGlobals[lazy].Name;
    if (!(LazyState(global) & DefinedBit(lazy)) && !DefineLazy(cx, global, lazy)) return false;
    if (LazyState(global) & LoadedBit(lazy)) continue;
    bool present = false;
    if (!JS_AlreadyHasOwnProperty(cx, global, name, &present)) return false;
    if (!present) continue;
    JS::RootedString atom(cx, JS_AtomizeString(cx, name));
    JS::RootedId id(cx);
    if (!atom || !JS_StringToId(cx, atom, &id) || !properties.append(id)) return false;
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

// ---- Evaluation ------------------------------------------------------------

std::string Engine::FailureReason() {
  std::string reason;
  if (slot_.fired.load(std::memory_order_relaxed)) {
    reason = fmt::format("script timed out after {} ms", timeLimit_.count());
  } else if (outOfMemory_) {
    reason = "script exceeded memory limit";
  } else if (resultTooLarge_) {
    reason = fmt::format("script result is larger than {} bytes", resultLimit_);
  } else if (JS_IsExceptionPending(cx_)) {
    reason = internal::TakeExceptionReason(cx_);
  } else {
    reason = "script terminated";
  }
  JS_ClearPendingException(cx_);
  return reason;
}

std::unexpected<errors::Error> Engine::Failed(Stage stage) {
  return errors::Fail(FailureMessage(stage, FailureReason()));
}

void WriteTrace(internal::Output& output, std::string_view script, const std::vector<json::Value>& args) {
  output.Line(stdout, "脚本处理的值 ", FormatDefault(args));
  output.Line(stdout, "脚本 ", script);
  std::fflush(stdout);
}

void Engine::Configure(const Options& options) {
  if (options.MemoryLimitBytes != memoryLimit_) {
    // The engine's parameter is 32 bits wide.
    const size_t bytes = std::min<size_t>(options.MemoryLimitBytes, 0xffffffffu);
    JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<uint32_t>(bytes));
    memoryLimit_ = options.MemoryLimitBytes;
  }
  if (options.ModulePaths != modules_.Configured()) modules_ = internal::ModuleFolders(options.ModulePaths);
  totalMemoryLimit_ = options.TotalMemoryLimitBytes;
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
}

bool Engine::Finish() {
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
  ReleaseShare();
  return fired;
}

observe::ScriptResult OutcomeOf(bool fired, bool outOfMemory, bool failed) {
  if (fired) return observe::ScriptResult::kTimeout;
  if (outOfMemory) return observe::ScriptResult::kMemoryLimit;
  if (failed) return observe::ScriptResult::kError;
  return observe::ScriptResult::kOk;
}

errors::Result<ScriptValue> Engine::Run(std::string_view script, const std::vector<json::Value>& args,
                                        const Options& options) {
  Configure(options);
  mallocBaseline_ = MallocBytes();
  heapBaseline_ = JS_GetGCParameter(cx_, JSGC_BYTES);
  output_.Start(options.OutputLimitBytes);
  if (options.Trace) WriteTrace(output_, script, args);

  const auto started = std::chrono::steady_clock::now();
  Watchdog::Instance().Arm(&slot_, Watchdog::Clock::now() + options.TimeLimit);
  auto result = RunInFreshGlobal(script, args);
  const bool fired = Finish();
  observe::Get().ScriptEvaluated(OutcomeOf(fired, outOfMemory_, !result), std::chrono::steady_clock::now() - started);
  outOfMemory_ = false;
  return result;
}

errors::Result<ScriptValue> Engine::RunInFreshGlobal(std::string_view script, const std::vector<json::Value>& args) {
  JS::RootedObject global(cx_, NewScriptGlobal());
  if (!global) return Failed(Stage::kProgram);
  JSAutoRealm realm(cx_, global);
  JS_FireOnNewGlobalObject(cx_, global);
  if (!KeepArrayMethods(cx_, global) || !RunProgram(script)) return Failed(Stage::kProgram);

  JS::RootedValue handler(cx_);
  if (!JS_GetProperty(cx_, global, "handler", &handler) || !handler.isObject() ||
      !JS::IsCallable(&handler.toObject())) {
    JS_ClearPendingException(cx_);
    return errors::Fail(FailureMessage(Stage::kHandlerLookup));
  }

  JS::RootedValue rval(cx_);
  ScriptValue out;
  if (!CallHandler(handler, args, &rval) || !CopyResult(global, rval, out)) return Failed(Stage::kCall);
  return out;
}

JSObject* Engine::NewScriptGlobal() {
  JS::RealmOptions realmOptions;
  realmOptions.creationOptions().setNewCompartmentInExistingZone(*anchor_);
  return JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, realmOptions);
}

// Compiled in the fresh global's realm, so that a syntax error is reported
// there like any other exception of the script.
bool Engine::RunProgram(std::string_view script) {
  RefPtr<JS::Stencil> stencil = ScriptStencil(script);
  if (!stencil) return false;
  JS::CompileOptions compileOptions(cx_);
  JS::InstantiateOptions instantiate(ScriptOptions(compileOptions));
  JS::RootedScript compiled(cx_, JS::InstantiateGlobalStencil(cx_, instantiate, stencil.get()));
  JS::RootedValue completion(cx_);
  return compiled && JS_ExecuteScript(cx_, compiled, &completion);
}

bool Engine::CallHandler(JS::HandleValue handler, const std::vector<json::Value>& args, JS::MutableHandleValue rval) {
  JS::RootedValueVector argv(cx_);
  JS::RootedValue arg(cx_);
  for (const auto& v : args) {
    if (!internal::ToJs(cx_, v, &arg) || !argv.append(arg)) return false;
  }
  if (!JS::Call(cx_, JS::UndefinedHandleValue, handler, argv, rval)) return false;
  // Promise jobs the script queued run now, still under the limits; the
  // first one that runs out of time or memory ends the evaluation.
  return jobs_->Drain(cx_, [this] { return Stopped(); });
}

bool Engine::CopyResult(JS::HandleObject global, JS::HandleValue rval, ScriptValue& out) {
  internal::Budget nativeBudget{resultLimit_, &slot_.fired};
  internal::Budget textBudget{resultLimit_, &slot_.fired};
  JS::RootedValue arrayToString(cx_, JS::GetReservedSlot(global, kArrayToStringSlot));
  JS::RootedValue arrayJoin(cx_, JS::GetReservedSlot(global, kArrayJoinSlot));
  if (!internal::FromJs(cx_, rval, out.Native, nativeBudget) ||
      !internal::TextForm(cx_, rval, out.Text, textBudget, arrayToString, arrayJoin)) {
    resultTooLarge_ = nativeBudget.Exceeded || textBudget.Exceeded;
    return false;
  }
  return !Stopped();
}

}  // namespace

void Init() { InitProcess(); }

errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& value,
                                     const Options& options) {
  auto engine = Engine::ForThisThread();
  if (!engine) return errors::Fail(FailureMessage(Stage::kProgram, engine.error().Text()));
  return (*engine)->Run(script, value, options);
}

}  // namespace svc::script
