/*
 * Turns each activated Zeebe job into a call to the driver service. JobHandler opens the worker,
 * whose callback enters the short HandleJob; that one supplies a background context and passes on
 * to the longer overload, which sets the log scope and the time limit and runs svc::flow::Flow.
 * Flow receives HandleCommand as a callback, and CommandType there decides between a node call and
 * a batch call. JobHandler reads config::C when it is called, so the configuration must be loaded
 * by then.
 */
#include "app/bll/cmd.h"

#include <chrono>

#include "app/config/config.h"
#include "app/model/entity/cmd_handler_config.h"
#include "service/flow/flow.h"
#include "service/flow/text_form.h"
#include "service/logger/logger.h"
#include "service/zeebe/worker.h"

namespace app::bll {

namespace {

// Used for message texts only: the ids "a" and "b" give "[a b]", while an absent list and an empty
// one both give "[]".
std::string ReadableList(const std::optional<std::vector<std::string>>& ids) {
  std::string out = "[";
  if (ids) {
    for (size_t i = 0; i < ids->size(); ++i) {
      if (i > 0) out += ' ';
      out += (*ids)[i];
    }
  }
  return out + "]";
}

// The worker's settings from the configuration section Worker (checked by
// ValidateWorker at start-up).
svc::zeebe::WorkerOptions WorkerOptions(const svc::config::Worker& c) {
  svc::zeebe::WorkerOptions o;
  o.Name = c.Name;
  o.MaxJobsActive = static_cast<int>(c.MaxJobsActive);
  o.Concurrency = static_cast<int>(c.Concurrency);
  // The durations are plain millisecond counts in the configuration, so a Timeout of 5000 becomes
  // five seconds.
  o.Timeout = std::chrono::milliseconds(c.Timeout);
  o.PollInterval = std::chrono::milliseconds(c.PollInterval);
  o.PollThreshold = c.PollThreshold;
  o.RequestTimeout = std::chrono::milliseconds(c.RequestTimeout);
  o.ShutdownTimeout = std::chrono::milliseconds(c.ShutdownTimeout);
  o.TenantIds = c.TenantIds;
  o.StreamEnabled = c.StreamEnabled;
  return o;
}

}  // namespace

CleanupFunc Cmd::JobHandler() {
  // The handler lambda keeps this shared_ptr, so the Cmd outlives its creator for as long as the
  // worker holds the handler. The object must already be owned by a shared_ptr, otherwise
  // shared_from_this throws std::bad_weak_ptr.
  auto self = shared_from_this();
  std::shared_ptr<svc::zeebe::JobWorker> worker = svc::zeebe::OpenWorker(
      ZbcClient, config::C.FlowTypeName,
      [self](svc::zeebe::JobClient& client, const svc::zeebe::ActivatedJob& job) { self->HandleJob(client, job); },
      WorkerOptions(config::C.Worker));
  // The returned function shares ownership of the worker, so dropping the local pointer here does
  // not destroy it.
  return [worker] {
    worker->Close();
    worker->AwaitClose();
  };
}

void Cmd::HandleJob(svc::zeebe::JobClient& client, const svc::zeebe::ActivatedJob& job) {
  HandleJob(svc::Context::Background(), client, job);
}

void Cmd::HandleJob(const svc::Context& parent, svc::zeebe::JobClient& client, const svc::zeebe::ActivatedJob& job) {
  // Every line written while this job is handled names it.
  const svc::logger::JobScope scope({.Key = job.Key,
                                     .ProcessInstanceKey = job.ProcessInstanceKey,
                                     .BpmnProcessId = job.BpmnProcessId,
                                     .ElementId = job.ElementId,
                                     .Type = job.Type,
                                     .Retries = job.Retries});
  // The limit runs from this point, and an earlier deadline or a cancellation of parent also
  // reaches the job through the derived context.
  svc::Context ctx = parent.WithTimeout(std::chrono::seconds(10)).WithCancel();
  svc::flow::Flow(ctx, client, job, *APIClient, [this](const std::string& projectId, const svc::json::Value& config) {
    return HandleCommand(projectId, config);
  });
  // Ends the context as soon as Flow returns instead of leaving it to run out its ten seconds.
  ctx.Cancel();
}

svc::errors::Result<std::optional<svc::json::Value>> Cmd::HandleCommand(const std::string& projectId,
                                                                        const svc::json::Value& config) {
  using svc::errors::Fail;
  entity::CmdHandlerConfig cfg;
  // A configuration that converted to null has nothing to copy from.
  const svc::json::Value* src = config.is_null() ? nullptr : &config;
  auto copied = svc::json::CopyByJson(&cfg, src);
  if (!copied) return Fail("转换格式错误: " + copied.error().Text());

  svc::api::Headers headers{{"x-request-project", projectId}};
  // The driver's answer; the API calls are bounded by the client's own time
  // limit, not by the job context.
  svc::json::Value result;
  const svc::Context callCtx = svc::Context::Background();

  if (cfg.CommandType == "node") {
    if (!cfg.Nodes || cfg.Nodes->empty()) {
      return Fail("执行系统命令(" + cfg.Name + ")失败:未选择资产");
    }
    // Only the first entry is addressed: with nodes A and B selected, the command goes to A.
    const entity::GeneralIDName& node = cfg.Nodes->front();
    auto st = APIClient->ChangeCommand(callCtx, headers, node.ID, cfg, &result);
    if (!st) return Fail("(" + node.Name + ")执行系统命令(" + cfg.Name + ")失败:" + st.error().Text());
    // The driver's whole answer is rendered only when it is going to be written.
    if (svc::logger::Enabled(svc::logger::Level::Debug)) {
      svc::logger::Debugf("({})执行系统命令({})完成:{}", node.Name, cfg.Name, svc::flow::ReadableValue(result));
    }
    // An empty optional is success without a result value; the driver's answer goes no further
    // than the debug line.
    return std::optional<svc::json::Value>();
  }
  // The batch form takes its targets from NodeIds and its display name from Command.Name, where
  // the node form uses Nodes and Name.
  if (cfg.CommandType == "model") {
    auto st = APIClient->BatchCommand(callCtx, headers, cfg, &result);
    if (!st) {
      std::string text =
          "(" + ReadableList(cfg.NodeIds) + ")执行系统命令(" + cfg.Command.Name + ")失败:" + st.error().Text();
      svc::logger::Errorf("{}", text);
      return Fail(std::move(text));
    }
    if (svc::logger::Enabled(svc::logger::Level::Debug)) {
      svc::logger::Debugf("({})执行系统命令({})完成:{}", ReadableList(cfg.NodeIds), cfg.Command.Name,
                          svc::flow::ReadableValue(result));
    }
    return std::optional<svc::json::Value>();
  }
  // Any other type, the empty one included, ends here before a request is sent.
  return Fail("执行系统指令类型[" + cfg.CommandType + "]不正确");
}

}  // namespace app::bll
