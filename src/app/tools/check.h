// `cmd check`: loads a configuration file as start-up does (environment
// overrides included), prints the effective configuration with its secrets
// masked, and checks what start-up would only find out later. With Connect,
// also asks each peer (gateway, Redis, MongoDB) whether it answers.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "service/errors/errors.h"

namespace app::tools {

struct CheckOptions {
  std::string ConfigFile;
  bool Connect = false;
  // How long each peer may take to answer.
  std::chrono::milliseconds Deadline{3000};
};

// One check of a loaded configuration. A failure's text is one line per
// problem, each naming the key it is about ("Script.TimeLimit: ...").
using ConfigCheck = std::function<svc::errors::Status(const config::Config&)>;

// The checks Check runs, in order.
const std::vector<ConfigCheck>& ConfigChecks();

// Writes the configuration, one line per problem and, with Connect, one line
// per peer to `out`. Returns 0 when everything holds, 1 otherwise.
int Check(const CheckOptions& options, std::ostream& out);

}  // namespace app::tools
