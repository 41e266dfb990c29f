// The workflow engine client as the service's start-up code builds it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "service/config/sections.h"
#include "service/errors/errors.h"
#include "service/zeebe/client.h"
#include "service/zeebe/fail_job.h"
#include "service/zeebe/job.h"
#include "service/zeebe/worker.h"

namespace svc::zeebe {

using Cleanup = std::function<void()>;

// Builds the client from the section and the standard environment variables
// (client_settings.h) without contacting the gateway. Errors read
// "创建流程引擎客户端错误: <cause>". The clean-up closes the client and logs
// "zb close error: <cause>" at error level when that fails.
errors::Result<std::pair<std::shared_ptr<ZeebeClient>, Cleanup>> NewZeebe(const config::Zeebe& cfg);

}  // namespace svc::zeebe
