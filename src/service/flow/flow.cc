#include "service/flow/flow.h"

#include <fmt/format.h>

#include <map>

#include "service/base/json_kind.h"
#include "service/base/readable.h"
#include "service/base/utf8.h"
#include "service/flow/template.h"
#include "service/flow/text_form.h"
#include "service/logger/logger.h"
#include "service/zeebe/fail_job.h"

namespace svc::flow {

const errors::Error ErrNoRetries = errors::Error::Sentinel("no retries");

namespace {

// How the job's messages name a value's kind.
constexpr base::JsonKindNames kKindNames = {"null", "boolean", "number", "string", "array", "object"};

std::string KindName(const json::Value& v) { return std::string(base::NameOf(kKindNames, v.type())); }

// Decodes the custom headers: a JSON object whose values are all strings.
errors::Result<std::map<std::string, std::string>> DecodeHeaders(std::string_view text) {
  auto parsed = json::Unmarshal(text);
  if (!parsed) return errors::Fail(parsed.error());
  if (!parsed->is_object()) {
    return errors::Fail(std::string("cannot read ") + KindName(*parsed) + " as an object of header texts");
  }
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : parsed->items()) {
    if (!v.is_string()) {
      return errors::Fail("header \"" + k + "\" holds " + KindName(v) + ", not a string");
    }
    headers.emplace(k, v.get<std::string>());
  }
  return headers;
}

std::string ReadableHeaders(const std::map<std::string, std::string>& headers) {
  std::string out;
  base::AppendMapText(out, headers, [](std::string& o, const std::string& v) { o += v; });
  return out;
}

}  // namespace

std::string ProjectText(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "";
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::object:
    case json::Value::value_t::array: {
      auto text = json::Marshal(v);
      return text ? *text : "";
    }
    default:
      return PlainNumber(v.get<double>());
  }
}

namespace {

// Everything before the acknowledgement: the variables to complete the job
// with, or the error that fails it.
errors::Result<std::string> Prepare(const Context& ctx, const zeebe::ActivatedJob& job, const Resolver& resolver,
                                    const Handler& handler) {
  // The gateway hands the JSON texts over as bytes; text that is not UTF-8
  // is refused here, for this job alone.
  if (auto at = base::InvalidUtf8At(job.CustomHeaders)) {
    return errors::Fail(fmt::format("获取header错误,custom headers are not UTF-8 (byte {})", *at));
  }
  auto headers = DecodeHeaders(job.CustomHeaders);
  if (!headers) return errors::Fail("获取header错误," + headers.error().Text());
  auto config = headers->find("config");
  if (config == headers->end()) return errors::Fail(std::string("未找到配置字段"));
  // The rendered headers, variables and configuration can be huge: built
  // only when the debug lines are written.
  const bool debug = logger::Enabled(logger::Level::Debug);
  if (debug) logger::Debugf("流程 [{}] 头数据: {}", job.BpmnProcessId, ReadableHeaders(*headers));

  if (auto at = base::InvalidUtf8At(job.Variables)) {
    return errors::Fail(fmt::format("获取变量错误,variables are not UTF-8 (byte {})", *at));
  }
  auto variables = json::Unmarshal(job.Variables);
  if (!variables) return errors::Fail("获取变量错误," + variables.error().Text());
  if (!variables->is_object()) {
    return errors::Fail(std::string("获取变量错误,cannot read ") + KindName(*variables) + " as an object of variables");
  }
  if (debug) logger::Debugf("流程 [{}] 变量数据: {}", job.BpmnProcessId, ReadableValue(*variables));

  auto variablesText = json::Marshal(*variables);
  if (!variablesText) return errors::Fail(variablesText.error());

  auto project = variables->find("#project");
  if (project == variables->end()) return errors::Fail(std::string("未找到项目ID"));
  std::string projectId = ProjectText(*project);

  auto tree = json::Unmarshal(config->second);
  if (!tree) return errors::Fail("转换配置信息错误," + tree.error().Text());

  auto converted = resolver.ConvertVariable(ctx, *variablesText, std::move(*tree));
  if (!converted) return errors::Fail("变量替换错误," + converted.error().Text());
  if (debug) logger::Debugf("处理后的数据: {}", ReadableValue(*converted));

  auto result = handler(projectId, *converted);
  // Wrapped, so that the failure keeps what the handler's error is (Is).
  if (!result) return errors::Fail(errors::Error::Wrap("处理结果错误," + result.error().Text(), result.error()));
  if (*result && ((result->value().is_object() && !result->value().empty()))) {
    (*variables)[job.ElementId] = std::move(**result);
  }

  auto completion = json::Marshal(*variables);
  if (!completion) return errors::Fail("创建请求错误," + completion.error().Text());
  return std::move(*completion);
}

errors::Status SendError(const errors::Error& e) { return errors::Fail("发请求错误," + e.Text()); }

// Ends the job: the outcome on the log, and a failed job failed at the
// engine with one retry fewer.
void Report(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, const errors::Status& st) {
  if (st) {
    logger::EndJob("completed");
    logger::Debugf("执行任务 [{}] 成功", job.BpmnProcessId);
    return;
  }
  logger::EndJob("failed");
  const std::string& text = st.error().Text();
  logger::Errorf("流程 [{}] {}", job.BpmnProcessId, text);
  // The error text is the message itself, never a format.
  auto failed = st.error().Is(ErrNoRetries) ? zeebe::FailJobWithRetries(ctx, client, job, 0, text)
                                            : zeebe::FailJobWithMessage(ctx, client, job, text);
  if (!failed) logger::Errorf("流程 [{}] 失败请求错误,{}", job.BpmnProcessId, failed.error().Text());
}

}  // namespace

errors::Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                           const Resolver& resolver, const Handler& handler) {
  auto completion = Prepare(ctx, job, resolver, handler);
  if (!completion) return errors::Fail(completion.error());
  auto sent = client.CompleteJob(ctx, job.Key, *completion);
  if (!sent) return SendError(sent.error());
  return errors::Ok();
}

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, const Resolver& resolver,
          const Handler& handler) {
  auto completion = Prepare(ctx, job, resolver, handler);
  if (!completion) return Report(ctx, client, job, errors::Fail(completion.error()));
  // The handler thread does not wait for the answer: the job's outcome is
  // reported when it comes, on the thread the client hands it to (the
  // worker's completion queue or a handler thread), with this job's log
  // fields. The client stays alive until then; the fields of the job that
  // the report uses are copied.
  zeebe::ActivatedJob reported;
  reported.Key = job.Key;
  reported.Retries = job.Retries;
  reported.BpmnProcessId = job.BpmnProcessId;
  client.CompleteJobAsync(ctx, job.Key, std::move(*completion),
                          [&client, reported = std::move(reported), saved = logger::SaveJob()](errors::Status sent) {
                            const logger::JobScope scope(saved);
                            Report(Context::Background(), client, reported, sent ? sent : SendError(sent.error()));
                          });
}

}  // namespace svc::flow
