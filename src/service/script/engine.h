// The embedded JavaScript engine that runs script fragments.
//
// Every evaluation gets a fresh global scope: nothing a script defines or
// changes is seen by a later one. The globals are the ECMAScript built-ins,
// `_` (lodash 4.17.15), `moment` (moment 2.29.1), `console` and a CommonJS
// `require` ("console", "util", and file modules from the folders listed in
// Options::ModulePaths only). The two libraries are compiled once per thread
// and loaded into a global only when a script first reads them, so a script
// that does not use them does not pay for them; one that does sees exactly
// the same globals. A script's text is compiled once per thread and kept
// (the 256 most recently used texts, up to 1 MiB of them); each run
// instantiates the compiled form into its own fresh global.
//
// Threads: evaluations run on the calling thread. Each thread that evaluates
// owns one engine context, created on its first evaluation and destroyed when
// the thread ends; any number of threads may evaluate at once.
//
// Limits: every evaluation has a time limit and a memory limit (Options).
// Exceeding either fails that evaluation with a clear reason; the thread's
// engine stays usable for the next one. Once the deadline has passed, every
// interrupt check of the evaluation fails until it is over, promise jobs
// included. Promise jobs belong to their evaluation: those queued while the
// script runs are run after the handler returns, under the same limits, and
// whatever is still queued when the evaluation ends (success or failure) is
// dropped unrun, so no job of one evaluation ever runs in another. Copying the
// result out is bounded too (ResultLimitBytes), and so is what one
// evaluation writes (OutputLimitBytes).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/json/json.h"

namespace svc::script {

struct Options {
  // Wall-clock time one evaluation may take. Leaves room to report the
  // failure within a job's 10-second deadline.
  std::chrono::milliseconds TimeLimit{5000};
  // Bytes the thread's engine may hold for scripts during an evaluation: its
  // collected heap (a hard limit), and the buffers its cells own (array
  // elements, string characters), as the engine counts them; checked every
  // 25 ms while a script runs. A single operation that allocates more in
  // one step (flattening a huge rope, say) is seen at the next check.
  size_t MemoryLimitBytes = size_t{256} << 20;
  // Bytes all the evaluations running at once may hold together, counted
  // as MemoryLimitBytes counts one; 0: no such limit. At each check an
  // evaluation that has grown while the sum is over it is refused with the
  // memory message, and its memory is given back; the others go on. Bounds
  // the process where several handler threads run scripts at once.
  size_t TotalMemoryLimitBytes = 0;
  // Writes the two trace lines (arguments, function source) to standard
  // output before running.
  bool Trace = true;
  // Bytes one evaluation may write: its trace lines and its console lines
  // together. The rest is dropped, and one line on standard error says how
  // much.
  size_t OutputLimitBytes = size_t{64} << 10;
  // Bytes each form of a result (its text, its value tree) may take once
  // copied out of the engine: string bytes, and 16 for each element and
  // member. A result over it fails the evaluation.
  size_t ResultLimitBytes = size_t{16} << 20;
  // Folders that `require` may load file modules from. Empty: none, only the
  // built-in "console" and "util".
  std::vector<std::string> ModulePaths;
  // The time every clock a script can read (Date, and moment through it)
  // shows for the whole evaluation. Unset: the system clock. Lets a tool
  // show what a configuration resolves to at a given moment, repeatably.
  std::optional<std::chrono::system_clock::time_point> Now;
};

// What a script returned.
struct ScriptValue {
  // ECMAScript ToString of the value: "3", "0.5", "undefined",
  // "[object Object]", "1,2" for an array.
  std::string Text;
  // The value as a tree: integers where the engine holds an int32, doubles
  // otherwise, null for null and undefined, objects and arrays converted
  // member by member (functions and symbols become null, dates ISO text,
  // a reference back to an enclosing object null).
  json::Value Native;
};

// Runs `script`, a program that defines a global function `handler`, then
// calls handler(value...) with `this` undefined. Failures:
//   "脚本执行错误,<reason>"      the program does not compile or throws
//   "脚本函数获取错误"            no global function handler
//   "脚本函数执行错误,<reason>"  the call throws, runs out of time or memory,
//                                or its result is over ResultLimitBytes
errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& value,
                                     const Options& options = {});

// Starts the engine for the process. Optional: the first evaluation does it
// too; calling it during start-up, before threads run, keeps that cost out
// of the first job.
void Init();

}  // namespace svc::script
