#include "app/bll/cmd.h"

#include <chrono>

#include "app/config/config.h"
#include "app/library_options.h"
#include "app/model/entity/cmd_handler_config.h"
#include "service/flow/flow.h"
#include "service/flow/start_by.h"
#include "service/flow/text_form.h"
#include "service/logger/logger.h"
#include "service/observe/observer.h"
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

// What a job keeps of its activation time for its acknowledgement: no
// platform request starts later than this before its deadline. A fifth of the
// job timeout, at most two seconds, so that short job timeouts keep most of
// their time for the work.
std::chrono::milliseconds AcknowledgementMargin(int64_t jobTimeoutMs) {
  return std::min(std::chrono::milliseconds(2000), std::chrono::milliseconds(jobTimeoutMs / 5));
}

// What the driver said to a command. A success status took the command, and
// so did one whose reply could not be read; another status refused it.
// Without a status no answer came: the command may have reached the device.
ledger::Ledger::Answer DriverAnswer(const svc::errors::Status& st) {
  if (st) return ledger::Ledger::Answer::kAccepted;
  const auto status = st.error().Code();
  if (!status) return ledger::Ledger::Answer::kNone;
  return *status >= 200 && *status < 300 ? ledger::Ledger::Answer::kAccepted : ledger::Ledger::Answer::kRefused;
}

}  // namespace

Cmd::Cmd(std::shared_ptr<model::Cmd> cmdModel, std::shared_ptr<svc::zeebe::ZeebeClient> zbcClient,
         std::shared_ptr<svc::api::Client> apiClient, svc::flow::Options flowOptions,
         std::shared_ptr<const ledger::Ledger> ledger)
    : cmdModel_(std::move(cmdModel)),
      zbcClient_(std::move(zbcClient)),
      apiClient_(std::move(apiClient)),
      lookups_(*apiClient_),
      resolver_(std::move(flowOptions), lookups_),
      ledger_(std::move(ledger)) {}

std::unique_ptr<svc::zeebe::JobWorker> Cmd::JobHandler() {
  auto self = shared_from_this();
  return svc::zeebe::OpenWorker(
      zbcClient_, config::C.FlowTypeName,
      [self](svc::zeebe::JobClient& client, const svc::zeebe::ActivatedJob& job) { self->HandleJob(client, job); },
      // Checked during start-up, before the clients were opened.
      WorkerOptions(config::C.Worker).value());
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
  svc::Context ctx = parent.WithTimeout(std::chrono::seconds(10)).WithCancel();
  // The look-ups and the command go on past the 10 seconds (each is bounded
  // by the API client's time limit), but none starts once the job nears its
  // activation deadline.
  if (job.Deadline > 0) {
    ctx = svc::flow::WithStartBy(
        ctx, svc::flow::StartByForJob(job.Key, job.Deadline, AcknowledgementMargin(config::C.Worker.Timeout)));
  }
  // The handler captures one reference, which keeps it inside
  // std::function's small buffer: no allocation per job.
  const struct {
    Cmd* self;
    const svc::Context* ctx;
    int64_t key;
  } call{this, &ctx, job.Key};
  svc::flow::Flow(ctx, client, job, resolver_, [&call](const std::string& projectId, const svc::json::Value& config) {
    return call.self->HandleCommand(*call.ctx, call.key, projectId, config);
  });
  ctx.Cancel();
}

template <class Send>
svc::errors::Status Cmd::SendOnce(int64_t jobKey, std::optional<CommandResult>& instead, Send&& send) {
  if (!ledger_) return send();
  const ledger::Decision d = ledger_->Begin(jobKey);
  svc::logger::AddJobField("ledger", std::string(svc::observe::LedgerOutcomeName(d.outcome)));
  switch (d.action) {
    case ledger::Decision::Action::kComplete:
      // Completed as a command that was accepted: the variables as received.
      instead.emplace(std::optional<svc::json::Value>());
      return svc::errors::Ok();
    case ledger::Decision::Action::kFail:
      instead.emplace(svc::errors::Fail(d.noRetries ? svc::errors::Error::Wrap(d.message, svc::flow::ErrNoRetries)
                                                    : svc::errors::Error(d.message)));
      return svc::errors::Ok();
    case ledger::Decision::Action::kSend:
      break;
  }
  auto st = send();
  ledger_->Finish(jobKey, d, DriverAnswer(st));
  return st;
}

svc::errors::Result<std::optional<svc::json::Value>> Cmd::HandleCommand(const svc::Context& ctx, int64_t jobKey,
                                                                        const std::string& projectId,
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
    const entity::GeneralIDName& node = cfg.Nodes->front();
    if (auto ready = svc::flow::CheckStartBy(ctx); !ready) return Fail(ready.error());
    std::optional<CommandResult> instead;
    auto st =
        SendOnce(jobKey, instead, [&] { return apiClient_->ChangeCommand(callCtx, headers, node.ID, cfg, &result); });
    if (instead) return std::move(*instead);
    if (!st) return Fail("(" + node.Name + ")执行系统命令(" + cfg.Name + ")失败:" + st.error().Text());
    // The driver's whole answer is rendered only when it is going to be written.
    if (svc::logger::Enabled(svc::logger::Level::Debug)) {
      svc::logger::Debugf("({})执行系统命令({})完成:{}", node.Name, cfg.Name, svc::flow::ReadableValue(result));
    }
    return std::optional<svc::json::Value>();
  }
  if (cfg.CommandType == "model") {
    if (auto ready = svc::flow::CheckStartBy(ctx); !ready) return Fail(ready.error());
    std::optional<CommandResult> instead;
    auto st = SendOnce(jobKey, instead, [&] { return apiClient_->BatchCommand(callCtx, headers, cfg, &result); });
    if (instead) return std::move(*instead);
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
  return Fail("执行系统指令类型[" + cfg.CommandType + "]不正确");
}

}  // namespace app::bll
