/*
 * Fills the process-wide C from the given paths and prints it on request, leaving decoding and the
 * JSON form to svc::config.
 */
#include "app/config/config.h"

#include <cstdio>
#include <mutex>

#include "service/json/json.h"

namespace app::config {

Config C;

svc::errors::Result<Config> Load(const std::vector<std::string>& paths) {
  Config cfg;
  auto st = svc::config::Load(paths, cfg);
  if (!st) return svc::errors::Fail(st.error());
  return cfg;
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto cfg = Load(paths);
    if (!cfg) svc::config::Fatal(cfg.error());
    // Reached only after a successful load, since Fatal ends the process; C is never left half
    // filled.
    C = std::move(*cfg);
  });
}

svc::config::Tree ToJson(const Config& cfg) { return svc::config::ToJson(cfg); }

svc::errors::Result<std::string> PrintText(const Config& cfg) { return svc::json::MarshalIndent(ToJson(cfg), "", " "); }

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  auto text = PrintText(C);
  if (text) {
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
  } else {
    std::fputs("[CONFIG] JSON marshal error: ", stdout);
    std::fputs(text.error().Text().c_str(), stdout);
  }
  // Pushes the text out now, so it does not wait in the stdio buffer behind later output.
  std::fflush(stdout);
}

}  // namespace app::config
