// The system command business object: opens the service's job worker and
// handles each system command job by sending the converted node
// configuration to the driver service, as one node command or as one batch
// for a device model.
//
// With a command ledger (app/ledger/ledger.h), the driver command is sent at
// most once per job in every case but one narrow window; without one, no
// ledger call is made.
//
// Shared by the worker's handler threads; holds the shared clients and the
// resolver that converts the configurations with the flow options it was
// given, and keeps no state of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/ledger/ledger.h"
#include "app/model/dao/cmd.h"
#include "service/api/api.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/api_lookups.h"
#include "service/flow/template.h"
#include "service/json/json.h"
#include "service/zeebe/client.h"
#include "service/zeebe/job.h"
#include "service/zeebe/worker.h"

namespace app::bll {

class Cmd : public std::enable_shared_from_this<Cmd> {
 public:
  // The data access object, the engine client the worker activates jobs
  // through, the platform's API client (which also answers the
  // configurations' look-ups), the options of their conversion and the
  // command ledger (null: none). zbcClient may be null for a Cmd that only
  // handles jobs handed to it (the render tool).
  Cmd(std::shared_ptr<model::Cmd> cmdModel, std::shared_ptr<svc::zeebe::ZeebeClient> zbcClient,
      std::shared_ptr<svc::api::Client> apiClient, svc::flow::Options flowOptions,
      std::shared_ptr<const ledger::Ledger> ledger = nullptr);

  // Opens the job worker for the configured FlowTypeName. Closing it (its
  // Close, or its destructor) stops it and waits for the running handlers;
  // the worker holds this object until then.
  std::unique_ptr<svc::zeebe::JobWorker> JobHandler();

  // The worker's job handler: runs the flow protocol with a 10-second job
  // context. Platform requests (look-ups and the command) are not cut short
  // by it; none starts once the job is within its acknowledgement margin of
  // its activation deadline (the job then fails saying so).
  void HandleJob(svc::zeebe::JobClient& client, const svc::zeebe::ActivatedJob& job);
  // The same with the job context derived from `parent` (whose values, such
  // as a conversion trace, the job path then sees).
  void HandleJob(const svc::Context& parent, svc::zeebe::JobClient& client, const svc::zeebe::ActivatedJob& job);

  // The command handler given to the flow protocol; ctx is the job's.
  svc::errors::Result<std::optional<svc::json::Value>> HandleCommand(const svc::Context& ctx, int64_t jobKey,
                                                                     const std::string& projectId,
                                                                     const svc::json::Value& config);

 private:
  using CommandResult = svc::errors::Result<std::optional<svc::json::Value>>;
  // The driver command `send` under the ledger, when there is one: the
  // command's status, or (in `instead`) the job's result without sending.
  template <class Send>
  svc::errors::Status SendOnce(int64_t jobKey, std::optional<CommandResult>& instead, Send&& send);

  const std::shared_ptr<model::Cmd> cmdModel_;
  const std::shared_ptr<svc::zeebe::ZeebeClient> zbcClient_;
  const std::shared_ptr<svc::api::Client> apiClient_;
  svc::flow::ApiLookups lookups_;  // over *apiClient_
  const svc::flow::Resolver resolver_;
  const std::shared_ptr<const ledger::Ledger> ledger_;
};

}  // namespace app::bll
