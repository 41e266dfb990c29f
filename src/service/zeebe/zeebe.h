// The workflow engine client as the service's start-up code builds it.
#pragma once

#include <memory>

#include "service/errors/errors.h"
#include "service/zeebe/client.h"
#include "service/zeebe/client_settings.h"
#include "service/zeebe/fail_job.h"
#include "service/zeebe/job.h"
#include "service/zeebe/worker.h"

namespace svc::zeebe {

// Builds the client from the options and the standard environment variables
// (client_settings.h) without contacting the gateway. Errors read
// "创建流程引擎客户端错误: <cause>".
errors::Result<std::shared_ptr<ZeebeClient>> NewZeebe(const Options& options);

}  // namespace svc::zeebe
