// The system command business object: opens the service's job worker and
// handles each system command job by sending the converted node
// configuration to the driver service, as one node command or as one batch
// for a device model.
//
// Shared by the worker's handler threads; holds only shared clients and
// keeps no state of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/cleanup.h"
#include "app/model/dao/cmd.h"
#include "service/api/api.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/zeebe/client.h"
#include "service/zeebe/job.h"

namespace app::bll {

class Cmd : public std::enable_shared_from_this<Cmd> {
 public:
  std::shared_ptr<model::Cmd> CmdModel;
  std::shared_ptr<svc::zeebe::ZeebeClient> ZbcClient;
  std::shared_ptr<svc::api::Client> APIClient;

  // Opens the job worker for the configured FlowTypeName; the returned
  // function closes it and waits for the running handlers.
  CleanupFunc JobHandler();

  // The worker's job handler: runs the flow protocol with a 10-second job
  // context.
  void HandleJob(svc::zeebe::JobClient& client, const svc::zeebe::ActivatedJob& job);
  // The same with the job context derived from `parent` (whose values, such
  // as a conversion trace, the job path then sees).
  void HandleJob(const svc::Context& parent, svc::zeebe::JobClient& client, const svc::zeebe::ActivatedJob& job);

  // The command handler given to the flow protocol.
  svc::errors::Result<std::optional<svc::json::Value>> HandleCommand(const std::string& projectId,
                                                                     const svc::json::Value& config);
};

}  // namespace app::bll
