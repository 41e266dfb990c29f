// `cmd render`: runs one job through the real job path (header decoding,
// project, conversion with the path and script engines, command building)
// with the network replaced: the platform's look-ups answer from a records
// file, the driver command and the job's completion or failure are kept and
// shown instead of sent. Needs no Redis, gateway or MongoDB.
#pragma once

#include <ostream>
#include <string>

namespace app::tools {

struct RenderOptions {
  std::string JobFile;          // {"config", "variables", "bpmnProcessId", "elementId", "retries", other headers}
  std::string RecordsFile;      // empty: no records (every look-up finds nothing)
  std::string Now;              // "2026-01-02T03:04:05Z" or with "+08:00"; empty: the system clock
  std::string Format = "text";  // "text" or "json"
  std::string ConfigFile;       // empty: default script limits and log level
};

// Exit statuses of Render.
inline constexpr int kRenderCompleted = 0;
inline constexpr int kRenderFailed = 1;
inline constexpr int kRenderUsage = 2;

// Writes the report to `out` (every placeholder and fragment with its value,
// the converted configuration, the platform look-ups, the driver request and
// the outcome), or a message naming the file and the problem to `err`.
// Returns kRenderCompleted when the job would complete, kRenderFailed when it
// would fail, kRenderUsage for bad options or an unreadable file. Call once
// per process: it sets the process-wide conversion settings.
int Render(const RenderOptions& options, std::ostream& out, std::ostream& err);

}  // namespace app::tools
