// The placeholder and fragment scanner, and the conversion of a node
// configuration with its look-ups answered by the platform stand-in.
// Input: the configuration's JSON on the first line, the process variables
// after it (any text: the look-ups scan it without validating).
// Properties:
//   - each pattern finds exactly what a plain reference search finds (the
//     leftmost opening delimiter, then the shortest non-empty run without a
//     line feed that is followed by the closing one), and Trim gives the
//     text between the delimiters;
//   - a conversion gives a configuration or an error; a configuration
//     writes as valid UTF-8 JSON.

#include "service/flow/template.h"

#include <string>
#include <vector>

#include "flow_support.h"
#include "fuzz_check.h"
#include "service/flow/api_lookups.h"

namespace {

using svc::flow::Pattern;

// The semantics of "open(.+?)close" without line feeds, written the slow
// and obvious way.
std::vector<std::string_view> Reference(const Pattern& p, std::string_view s) {
  std::vector<std::string_view> out;
  const std::string_view open = p.Open(), close = p.Close();
  size_t at = 0;
  while (at < s.size()) {
    bool found = false;
    for (size_t i = at; i + open.size() <= s.size() && !found; ++i) {
      if (s.substr(i, open.size()) != open) continue;
      for (size_t j = i + open.size() + 1; j <= s.size() && s[j - 1] != '\n'; ++j) {
        if (s.substr(j, close.size()) == close) {
          out.push_back(s.substr(i, j + close.size() - i));
          at = j + close.size();
          found = true;
          break;
        }
      }
    }
    if (!found) break;
  }
  return out;
}

void CheckScanner(std::string_view s) {
  for (const Pattern* p : {&svc::flow::Reg, &svc::flow::RegTemplate, &svc::flow::RegScripts, &svc::flow::RegJS}) {
    const auto got = p->FindAll(s);
    const auto want = Reference(*p, s);
    FUZZ_CHECK(got.size() == want.size(), "pattern %s finds %zu matches, the reference %zu",
               std::string(p->Open()).c_str(), got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      FUZZ_CHECK(got[i].data() == want[i].data() && got[i].size() == want[i].size(),
                 "pattern %s match %zu is [%s], the reference's [%s]", std::string(p->Open()).c_str(), i,
                 std::string(got[i]).c_str(), std::string(want[i]).c_str());
      const std::string_view inner = p->Trim(got[i]);
      FUZZ_CHECK(inner == got[i].substr(p->Open().size(), got[i].size() - p->Open().size() - p->Close().size()),
                 "Trim of [%s] is [%s]", std::string(got[i]).c_str(), std::string(inner).c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [configText, variables] = fuzz::SplitLine(fuzz::AsText(data, size));
  CheckScanner(fuzz::AsText(data, size));

  auto config = svc::json::Unmarshal(configText);
  if (!config || fuzz::RunsScript(*config)) return 0;
  if (config->is_string()) CheckScanner(config->get_ref<const std::string&>());

  app::tools::RecordedPlatform platform(fuzz::Records());
  svc::flow::ApiLookups lookups(platform);
  const svc::flow::Resolver resolver(svc::flow::Options{}, lookups);
  auto converted = resolver.ConvertVariable(svc::Context::Background(), variables, *config);
  if (!converted) {
    FUZZ_CHECK(!converted.error().Text().empty(), "an error without a text");
    return 0;
  }
  auto text = svc::json::Marshal(*converted);
  FUZZ_CHECK(text.has_value(), "converted configuration does not write: %s", text.error().Text().c_str());
  FUZZ_CHECK(fuzz::ValidUtf8(*text) && fuzz::ValidJson(*text), "converted configuration is not JSON: %s",
             text->c_str());
  return 0;
}
