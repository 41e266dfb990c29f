/*
 * Runs one job described by a JSON file through the service's own handler and reports what came of
 * it, with the platform and the engine replaced by in-memory objects. Render reads every input
 * first, so a bad option or file ends the run before the job starts. While the handler runs, three
 * collectors fill up: the trace callback stores resolutions and the configuration in the Report,
 * the recorded platform keeps requests, and KeptOutcome holds the completion or failure. Only
 * after the handler returns are the last two linked into the Report and one of the two writers
 * called. The exit status comes from the outcome alone.
 */
#include "app/tools/render.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "app/bll/cmd.h"
#include "app/config/config.h"
#include "app/flow_options.h"
#include "app/tools/internal/recorded_platform.h"
#include "service/base/posix.h"
#include "service/flow/template.h"
#include "service/flow/trace.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace app::tools {

namespace {

using svc::errors::Error;
using svc::errors::Fail;
using svc::json::Ordered;
using svc::json::Value;
using TimePoint = std::chrono::system_clock::time_point;

// Retries of a job that names none: the engine's default for a task.
constexpr int32_t kDefaultRetries = 3;

// Turns the errno-style return code into a Result, so callers can pass the system's reason on with
// the file name in front.
svc::errors::Result<std::string> ReadFile(const std::string& path) {
  std::string text;
  if (int err = svc::base::ReadFile(path, &text); err != 0) return Fail(svc::base::ErrnoText(err));
  return text;
}

// The codec's reason, with the place the text stops being JSON.
std::string JsonProblem(std::string_view text, const Error& err) {
  // The text is parsed a second time only to learn the position, which the exception carries. If
  // this parser accepts the text or throws something else, the codec's reason is returned without
  // a place.
  try {
    nlohmann::json parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return err.Text() + " at offset " + std::to_string(offset) + " (line " + std::to_string(line) + ", column " +
           std::to_string(column) + ")";
  } catch (const std::exception&) {
  }
  return err.Text();
}

// A JSON file: its tree, or a reason that names what is wrong.
svc::errors::Result<Value> ReadJsonFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto tree = svc::json::Unmarshal(*text);
  if (!tree) return Fail(JsonProblem(*text, tree.error()));
  return tree;
}

// Reads exactly n digits from position at. A failure clears *ok and nothing here sets it back, so
// a caller can chain several calls and test the flag once. A position past the end counts as a
// failure, not as a read out of bounds.
int Digits(std::string_view s, size_t at, size_t n, bool* ok) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DDTHH:MM:SS" with optional fraction, then "Z" or "+HH:MM"/"-HH:MM".
svc::errors::Result<TimePoint> ParseTimestamp(std::string_view s) {
  const Error bad("not a time of the form 2026-01-02T03:04:05Z: \"" + std::string(s) + "\"");
  // Twenty characters are the 19 of date and time plus at least one for the zone. The length is
  // tested first because the && chain then indexes up to position 16.
  bool ok =
      s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't') && s[13] == ':' && s[16] == ':';
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2026-01 is stored as 126 and 0.
  tm.tm_year = Digits(s, 0, 4, &ok) - 1900;
  tm.tm_mon = Digits(s, 5, 2, &ok) - 1;
  tm.tm_mday = Digits(s, 8, 2, &ok);
  tm.tm_hour = Digits(s, 11, 2, &ok);
  tm.tm_min = Digits(s, 14, 2, &ok);
  tm.tm_sec = Digits(s, 17, 2, &ok);
  if (!ok || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return Fail(bad);
  }
  size_t at = 19;
  std::chrono::microseconds fraction{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    int64_t micros = 0;
    int digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Only the first six digits count, as the result is in microseconds; further digits are
      // consumed but dropped. Shorter fractions are scaled up below: ".25" gives 25, then four
      // multiplications by ten make 250000.
      if (digits < 6) micros = micros * 10 + (s[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return Fail(bad);
    for (int d = digits; d < 6; ++d) micros *= 10;
    fraction = std::chrono::microseconds(micros);
  }
  int offsetMinutes = 0;
  // The zone has to be the last thing in the text, so both branches compare against the full
  // length. In the offset form this also makes the look at position at + 3 stay in range.
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    // UTC
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    const int hours = Digits(s, at + 1, 2, &ok);
    const int minutes = Digits(s, at + 4, 2, &ok);
    if (!ok || hours > 23 || minutes > 59) return Fail(bad);
    offsetMinutes = (s[at] == '-' ? -1 : 1) * (hours * 60 + minutes);
  } else {
    return Fail(bad);
  }
  // timegm reads the fields as UTC, so the result does not depend on the time zone of the machine.
  const std::time_t utc = timegm(&tm);
  // The offset is how far local time is ahead of UTC, so it is subtracted:
  // 2026-01-02T03:04:05+08:00 has an offset of 480 minutes and becomes 2026-01-01T19:04:05Z.
  return std::chrono::system_clock::from_time_t(utc) - std::chrono::minutes(offsetMinutes) + fraction;
}

// The job the engine would hand over for a JOB file.
svc::errors::Result<svc::zeebe::ActivatedJob> JobFrom(const Value& root) {
  if (!root.is_object()) return Fail(std::string("the job must be a JSON object"));
  svc::zeebe::ActivatedJob job;
  job.Key = 1;
  job.Type = "render";
  job.Worker = "render";
  job.Retries = kDefaultRetries;
  Value headers = Value::object();
  Value variables = Value::object();
  // Members with a meaning of their own fill job fields; every other key becomes a custom header
  // under its own name. A title is skipped, so a file can carry one without the job seeing it.
  for (const auto& [key, value] : root.items()) {
    if (key == "title") continue;
    if (key == "bpmnProcessId" || key == "elementId") {
      if (!value.is_string()) return Fail("\"" + key + "\" must be a text");
      (key == "bpmnProcessId" ? job.BpmnProcessId : job.ElementId) = value.get<std::string>();
    } else if (key == "retries") {
      const double n = value.is_number() ? value.get<double>() : -1;
      // A value that is not a number arrives as -1 and fails with the negatives and fractions such
      // as 2.5. The upper bound is what makes the cast to int32_t below exact.
      if (!(n >= 0 && n <= INT32_MAX && n == std::floor(n))) {
        return Fail(std::string("\"retries\" must be a whole number from 0"));
      }
      job.Retries = static_cast<int32_t>(n);
    } else if (key == "variables") {
      variables = value;
    } else if (key == "config" && !value.is_string()) {
      // The engine carries the node configuration as the header's JSON text.
      auto text = svc::json::Marshal(value);
      if (!text) return Fail(text.error());
      headers[key] = *text;
    } else {
      headers[key] = value;
    }
  }
  // The job carries headers and variables as JSON text, not as trees. A file that names neither
  // yields an empty object for each.
  auto headerText = svc::json::Marshal(headers);
  if (!headerText) return Fail(headerText.error());
  auto variableText = svc::json::Marshal(variables);
  if (!variableText) return Fail(variableText.error());
  job.CustomHeaders = std::move(*headerText);
  job.Variables = std::move(*variableText);
  return job;
}

// The engine's side of the job: keeps the completion or failure.
class KeptOutcome final : public svc::zeebe::JobClient {
 public:
  using JobClient::CompleteJob;
  using JobClient::FailJob;
  // Reports success, so the handler sees its completion as accepted. The view is copied because
  // the text is read only after the handler has returned.
  svc::errors::Status CompleteJob(const svc::Context&, int64_t, std::string_view variables) override {
    Completed = true;
    Variables = std::string(variables);
    return svc::errors::Ok();
  }
  svc::errors::Status FailJob(const svc::Context&, int64_t, int32_t retries, std::string_view message) override {
    Failed = true;
    Retries = retries;
    Message = std::string(message);
    return svc::errors::Ok();
  }

  // Both flags start false, and the writers show that state as no outcome reported. They test
  // Completed before Failed, so a completion wins if both are set.
  bool Completed = false;
  std::string Variables;
  bool Failed = false;
  int32_t Retries = 0;
  std::string Message;
};

// One traced fragment. The writers look at Result first and show Error only when it is absent.
struct Resolved {
  std::string Kind;  // "placeholder" or "script"
  std::string Text;
  std::optional<Value> Result;  // absent when it failed
  std::string Error;
};

// Requests and Outcome are borrowed from objects that live in Render. Both must be set before a
// writer runs, since the writers dereference them without a test.
struct Report {
  std::string JobFile;
  std::string Clock;  // what the clock was fixed to, or empty
  std::vector<Resolved> Resolutions;
  std::optional<Value> Configuration;
  const std::vector<PlatformRequest>* Requests = nullptr;
  const KeptOutcome* Outcome = nullptr;
};

std::string Compact(const Value& v) { return svc::json::Marshal(v).value_or("null"); }

// A body or variables text as a tree when it is JSON, else as a text.
Ordered AsJson(const std::string& text) {
  auto tree = svc::json::Unmarshal(text);
  return tree ? svc::json::ToOrdered(*tree) : Ordered(text);
}

// The query is shown decoded, so this line is for reading and is not a URL to send.
std::string RequestLine(const PlatformRequest& r) {
  std::string line = r.Method + " " + r.Path;
  if (!r.Query.empty()) line += "?query=" + r.Query;
  return line;
}

// Returns the first driver command, or null when the job ended before sending one. The pointer
// refers into the platform's request list, so it holds only while no further request is added.
const PlatformRequest* DriverRequest(const Report& report) {
  for (const auto& r : *report.Requests) {
    if (r.Driver) return &r;
  }
  return nullptr;
}

void WriteText(const Report& report, std::ostream& out) {
  out << "job: " << report.JobFile << "\n";
  out << "clock: " << (report.Clock.empty() ? "system clock" : report.Clock) << "\n";

  out << "\nresolved:\n";
  if (report.Resolutions.empty()) out << "  (no placeholders or scripts)\n";
  for (const auto& r : report.Resolutions) {
    out << "  " << r.Kind << " " << r.Text << "\n    ";
    if (r.Result) {
      out << "= " << Compact(*r.Result) << "\n";
    } else {
      out << "error: " << r.Error << "\n";
    }
  }

  out << "\nconfiguration:\n";
  if (report.Configuration) {
    out << "  " << svc::json::MarshalIndent(*report.Configuration, "  ", "  ").value_or("null") << "\n";
  } else {
    out << "  (not converted)\n";
  }

  out << "\nplatform look-ups:\n";
  bool any = false;
  for (const auto& r : *report.Requests) {
    // Driver commands share the list with look-ups and have a section of their own below.
    if (r.Driver) continue;
    any = true;
    out << "  " << RequestLine(r) << " -> " << r.Status << "\n";
  }
  if (!any) out << "  (none)\n";

  out << "\ndriver request:\n";
  if (const PlatformRequest* d = DriverRequest(report)) {
    out << "  " << RequestLine(*d) << "\n";
    for (const auto& [name, value] : d->Headers) out << "  " << name << ": " << value << "\n";
    out << "  body: " << d->Body.value_or("") << "\n";
  } else {
    out << "  (none)\n";
  }

  out << "\noutcome:\n";
  const KeptOutcome& o = *report.Outcome;
  if (o.Completed) {
    out << "  completed\n  variables: " << o.Variables << "\n";
  } else if (o.Failed) {
    out << "  failed with " << o.Retries << " retries left\n  message: " << o.Message << "\n";
  } else {
    out << "  none reported\n";
  }
}

// Gives the same facts as WriteText, in the same order, as one document. A missing clock,
// configuration, driver request or outcome is written as null, so those keys are present in every
// report.
void WriteJson(const Report& report, std::ostream& out) {
  Ordered doc = Ordered::object();
  doc["job"] = report.JobFile;
  doc["clock"] = report.Clock.empty() ? Ordered(nullptr) : Ordered(report.Clock);
  Ordered resolved = Ordered::array();
  for (const auto& r : report.Resolutions) {
    Ordered item = Ordered::object();
    item["kind"] = r.Kind;
    item["text"] = r.Text;
    if (r.Result) {
      item["value"] = svc::json::ToOrdered(*r.Result);
    } else {
      item["error"] = r.Error;
    }
    resolved.push_back(std::move(item));
  }
  doc["resolved"] = std::move(resolved);
  doc["configuration"] = report.Configuration ? svc::json::ToOrdered(*report.Configuration) : Ordered(nullptr);
  Ordered lookups = Ordered::array();
  for (const auto& r : *report.Requests) {
    if (r.Driver) continue;
    Ordered item = Ordered::object();
    item["method"] = r.Method;
    item["path"] = r.Path;
    // A query that is itself JSON is nested as a tree, which spares the reader an escaped string;
    // other text stays a string.
    if (!r.Query.empty()) item["query"] = AsJson(r.Query);
    item["status"] = static_cast<double>(r.Status);
    lookups.push_back(std::move(item));
  }
  doc["lookups"] = std::move(lookups);
  if (const PlatformRequest* d = DriverRequest(report)) {
    Ordered req = Ordered::object();
    req["method"] = d->Method;
    req["path"] = d->Path;
    Ordered headers = Ordered::object();
    for (const auto& [name, value] : d->Headers) headers[name] = value;
    req["headers"] = std::move(headers);
    req["body"] = d->Body ? AsJson(*d->Body) : Ordered(nullptr);
    doc["driverRequest"] = std::move(req);
  } else {
    doc["driverRequest"] = nullptr;
  }
  Ordered outcome = Ordered::object();
  const KeptOutcome& o = *report.Outcome;
  if (o.Completed) {
    outcome["result"] = "completed";
    outcome["variables"] = AsJson(o.Variables);
  } else if (o.Failed) {
    outcome["result"] = "failed";
    outcome["message"] = o.Message;
    outcome["retries"] = static_cast<double>(o.Retries);
  } else {
    outcome["result"] = nullptr;
  }
  doc["outcome"] = std::move(outcome);
  out << svc::json::MarshalIndent(doc, "", "  ").value_or("null") << "\n";
}

// What the command line names, read and checked.
struct Inputs {
  std::optional<TimePoint> Now;
  svc::config::Script Script;
  svc::zeebe::ActivatedJob Job;
  PlatformRecords Records;
};

// Reads the options' files; on a problem, says so on err and returns nothing.
std::optional<Inputs> ReadInputs(const RenderOptions& options, std::ostream& err) {
  Inputs in;
  if (!options.Now.empty()) {
    auto parsed = ParseTimestamp(options.Now);
    if (!parsed) {
      err << "render: --now: " << parsed.error().Text() << "\n";
      return std::nullopt;
    }
    in.Now = *parsed;
  }
  if (!options.ConfigFile.empty()) {
    auto cfg = config::Load({options.ConfigFile});
    if (!cfg) {
      err << "render: " << options.ConfigFile << ": " << svc::config::FatalPrefix(cfg.error()) << cfg.error().Text()
          << "\n";
      return std::nullopt;
    }
    in.Script = cfg->Script;
    // The level is process-wide and is set before the job runs, so it governs what the handler
    // logs.
    svc::logger::SetLevel(static_cast<int>(cfg->Log.Level));
  }
  auto root = ReadJsonFile(options.JobFile);
  if (!root) {
    err << "render: " << options.JobFile << ": " << root.error().Text() << "\n";
    return std::nullopt;
  }
  auto job = JobFrom(*root);
  if (!job) {
    err << "render: " << options.JobFile << ": " << job.error().Text() << "\n";
    return std::nullopt;
  }
  in.Job = std::move(*job);
  if (!options.RecordsFile.empty()) {
    auto tree = ReadJsonFile(options.RecordsFile);
    // An unreadable file and a tree that is not valid records end in the same Result, so one
    // message covers both.
    svc::errors::Result<PlatformRecords> parsed = tree ? ParseRecords(*tree) : svc::errors::Fail(tree.error());
    if (!parsed) {
      err << "render: " << options.RecordsFile << ": " << parsed.error().Text() << "\n";
      return std::nullopt;
    }
    in.Records = std::move(*parsed);
  }
  return in;
}

// A trace that files every resolution into the report.
svc::flow::TraceFunc Recorder(Report& report) {
  // The callback holds a reference, so the report must outlive every context that carries this
  // trace.
  return [&report](const svc::flow::Resolution& r) {
    if (r.What == svc::flow::Resolution::Kind::kConfiguration) {
      // The converted configuration is kept apart from the fragments; a later one would replace
      // it. This branch relies on the event having a value, while for fragments a null value marks
      // a failure.
      report.Configuration = *r.Value;
      return;
    }
    Resolved item;
    item.Kind = r.What == svc::flow::Resolution::Kind::kScript ? "script" : "placeholder";
    item.Text = std::string(r.Text);
    if (r.Value != nullptr) {
      item.Result = *r.Value;
    } else {
      item.Error = std::string(r.Error);
    }
    report.Resolutions.push_back(std::move(item));
  };
}

}  // namespace

int Render(const RenderOptions& options, std::ostream& out, std::ostream& err) {
  // Checked before any file is read. The command line has its own check, but this one also covers
  // callers that fill the options directly.
  if (options.Format != "text" && options.Format != "json") {
    err << "render: --format must be text or json, not \"" << options.Format << "\"\n";
    return kRenderUsage;
  }
  auto in = ReadInputs(options, err);
  if (!in) return kRenderUsage;

  svc::flow::Options flowOptions = app::FlowOptions(in->Script);
  // The report shows every fragment with its value; the engine's own trace
  // lines would only interleave with it.
  flowOptions.Script.Trace = false;
  // The fixed time is set in both places, for the conversion and for the scripts, so that both
  // work from the same instant. When it is absent, neither is fixed.
  flowOptions.Now = in->Now;
  flowOptions.Script.Now = in->Now;

  // The job goes through the service's own job path, against the records
  // and with its outcome kept rather than sent.
  auto platform = std::make_shared<RecordedPlatform>(std::move(in->Records));
  // The options are moved away here, so every change to them has to come before this line.
  auto cmd = std::make_shared<bll::Cmd>(nullptr, nullptr, platform, std::move(flowOptions));
  KeptOutcome outcome;
  Report report;
  report.JobFile = options.JobFile;
  report.Clock = options.Now;
  // Nothing is returned: results arrive through the trace and the outcome object. Both are read
  // straight afterwards, so this relies on the job being finished when the call returns.
  cmd->HandleJob(svc::flow::WithTrace(svc::Context::Background(), Recorder(report)), outcome, in->Job);

  // Linked after the run; the local shared pointer keeps the list alive until the report is
  // written.
  report.Requests = &platform->Requests();
  report.Outcome = &outcome;
  if (options.Format == "json") {
    WriteJson(report, out);
  } else {
    WriteText(report, out);
  }
  // A job that failed and one that reported nothing both give kRenderFailed. The report has been
  // written in either case.
  return outcome.Completed ? kRenderCompleted : kRenderFailed;
}

}  // namespace app::tools
