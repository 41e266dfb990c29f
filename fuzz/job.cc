// One activated job through the flow protocol, its custom headers and
// variables being arbitrary bytes (ill-formed UTF-8 included), with the
// look-ups answered by the platform stand-in and a handler that echoes the
// converted configuration. Input: the custom headers on the first line,
// the variables after it.
// Properties: the job ends exactly once, completed (with a JSON object of
// variables) or failed (with a UTF-8 message, one retry fewer); every log
// line, debug lines included, is a JSON object.
#include <optional>
#include <string>

#include "flow_support.h"
#include "fuzz_check.h"
#include "service/flow/api_lookups.h"
#include "service/flow/flow.h"
#include "service/flow/template.h"
#include "service/logger/logger.h"

namespace {

class RecordingJobClient final : public svc::zeebe::JobClient {
 public:
  svc::errors::Status CompleteJob(const svc::Context&, int64_t key, std::string_view variables) override {
    ++ends;
    FUZZ_CHECK(key == kKey, "completed another job");
    FUZZ_CHECK(fuzz::ValidJson(variables), "completion variables are not JSON: %.*s",
               static_cast<int>(variables.size()), variables.data());
    FUZZ_CHECK(nlohmann::json::parse(variables).is_object(), "completion variables are not an object");
    return svc::errors::Ok();
  }
  svc::errors::Status FailJob(const svc::Context&, int64_t key, int32_t retries, std::string_view message) override {
    ++ends;
    FUZZ_CHECK(key == kKey, "failed another job");
    FUZZ_CHECK(retries == kRetries - 1, "failed with %d retries", retries);
    FUZZ_CHECK(!message.empty() && fuzz::ValidUtf8(message), "failure message is empty or not UTF-8");
    return svc::errors::Ok();
  }

  static constexpr int64_t kKey = 42;
  static constexpr int32_t kRetries = 3;
  int ends = 0;
};

// The converted configuration comes back under "echo", so what conversion
// made goes through the completion's writer as well.
svc::errors::Result<std::optional<svc::json::Value>> Echo(const std::string& project, const svc::json::Value& config) {
  return svc::json::Value::object({{"echo", config}, {"project", project}});
}

// Keeps the inputs whose configuration would run a script out of the run.
bool RunsScript(std::string_view headers) {
  auto h = svc::json::Unmarshal(headers);
  if (!h || !h->is_object()) return false;
  auto config = h->find("config");
  if (config == h->end() || !config->is_string()) return false;
  auto tree = svc::json::Unmarshal(config->get_ref<const std::string&>());
  return tree && fuzz::RunsScript(*tree);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  svc::logger::SetFormatter("json");
  svc::logger::SetLevel(static_cast<int>(svc::logger::Level::Debug));
  svc::logger::SetOutput([](std::string_view line) {
    FUZZ_CHECK(fuzz::ValidJson(line), "log line is not JSON: %.*s", static_cast<int>(line.size()), line.data());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [headers, variables] = fuzz::SplitLine(fuzz::AsText(data, size));
  if (RunsScript(headers)) return 0;

  svc::zeebe::ActivatedJob job;
  job.Key = RecordingJobClient::kKey;
  job.Type = "cmd";
  job.BpmnProcessId = "process";
  job.ElementId = "task";
  job.Retries = RecordingJobClient::kRetries;
  job.CustomHeaders = std::string(headers);
  job.Variables = std::string(variables);

  RecordingJobClient client;
  app::tools::RecordedPlatform platform(fuzz::Records());
  svc::flow::ApiLookups lookups(platform);
  const svc::flow::Resolver resolver(svc::flow::Options{}, lookups);
  svc::flow::Flow(svc::Context::Background(), client, job, resolver, Echo);
  FUZZ_CHECK(client.ends == 1, "the job ended %d times", client.ends);
  return 0;
}
