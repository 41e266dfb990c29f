#include "app/library_options.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <string>

namespace app {

namespace {

// The worker counts its jobs and threads in an int (the protocol carries
// them as 32-bit numbers).
bool FitsInt(std::string& problems, std::string_view key, int64_t value) {
  if (value <= std::numeric_limits<int32_t>::max()) return true;
  if (!problems.empty()) problems += "; ";
  problems += fmt::format("Worker.{} {} is above {}", key, value, std::numeric_limits<int32_t>::max());
  return false;
}

}  // namespace

svc::errors::Result<svc::zeebe::WorkerOptions> WorkerOptions(const svc::config::Worker& c) {
  std::string problems;
  const bool jobsFit = FitsInt(problems, "MaxJobsActive", c.MaxJobsActive);
  const bool threadsFit = FitsInt(problems, "Concurrency", c.Concurrency);
  svc::zeebe::WorkerOptions o;
  o.Name = c.Name;
  // Out of an int's range, a count is checked as the largest int, which
  // passes the worker's own rules: the message above is the one that says
  // what is wrong.
  o.MaxJobsActive = jobsFit ? static_cast<int>(std::max<int64_t>(c.MaxJobsActive, std::numeric_limits<int>::min()))
                            : std::numeric_limits<int>::max();
  o.Concurrency = threadsFit ? static_cast<int>(std::max<int64_t>(c.Concurrency, std::numeric_limits<int>::min())) : 1;
  o.Timeout = std::chrono::milliseconds(c.Timeout);
  o.PollInterval = std::chrono::milliseconds(c.PollInterval);
  o.PollThreshold = c.PollThreshold;
  o.RequestTimeout = std::chrono::milliseconds(c.RequestTimeout);
  o.ShutdownTimeout = std::chrono::milliseconds(c.ShutdownTimeout);
  o.TenantIds = c.TenantIds;
  o.StreamEnabled = c.StreamEnabled;
  o.RetryBackoff = std::chrono::milliseconds(c.RetryBackoff);
  if (auto st = svc::zeebe::Validate(o); !st) {
    if (!problems.empty()) problems += "; ";
    problems += st.error().Text();
  }
  if (!problems.empty()) return svc::errors::Fail("invalid configuration: " + problems);
  return o;
}

svc::errors::Result<std::optional<ledger::Options>> LedgerOptions(const svc::config::Ledger& c,
                                                                  const svc::config::Worker& w) {
  if (!c.Enabled) return std::optional<ledger::Options>();
  std::string problems;
  auto add = [&problems](const std::string& text) {
    if (!problems.empty()) problems += "; ";
    problems += text;
  };
  ledger::Options o;
  o.KeyPrefix = c.KeyPrefix;
  o.TTL = std::chrono::seconds(c.TTL);
  o.Timeout = std::chrono::milliseconds(c.Timeout);
  o.Worker = w.Name;
  if (c.OnUnknown == "resend") {
    o.OnUnknown = ledger::Options::Unknown::kResend;
  } else if (c.OnUnknown == "fail") {
    o.OnUnknown = ledger::Options::Unknown::kFail;
  } else {
    add(fmt::format("Ledger.OnUnknown \"{}\" is neither resend nor fail", c.OnUnknown));
  }
  if (c.OnRedisError == "proceed") {
    o.OnRedisError = ledger::Options::RedisError::kProceed;
  } else if (c.OnRedisError == "fail") {
    o.OnRedisError = ledger::Options::RedisError::kFail;
  } else {
    add(fmt::format("Ledger.OnRedisError \"{}\" is neither proceed nor fail", c.OnRedisError));
  }
  if (auto st = ledger::Validate(o); !st) add(st.error().Text());
  // Compared in milliseconds; a TTL too large to convert is above any timeout.
  if (c.TTL >= 1 && c.TTL < std::numeric_limits<int64_t>::max() / 1000 && c.TTL * 1000 <= w.Timeout) {
    add(fmt::format("Ledger.TTL {} is not above Worker.Timeout ({} ms)", c.TTL, w.Timeout));
  }
  if (!problems.empty()) return svc::errors::Fail("invalid configuration: " + problems);
  return std::optional<ledger::Options>(std::move(o));
}

svc::errors::Result<svc::management::Options> ManagementOptions(const svc::config::Management& c) {
  if (c.PingInterval < 0) {
    return svc::errors::Fail(fmt::format("Management.PingInterval must not be negative (got {})", c.PingInterval));
  }
  svc::management::Options o;
  o.Addr = c.Addr;
  if (c.PingInterval > 0) o.PingInterval = std::chrono::seconds(c.PingInterval);
  o.HeaderTimeout = std::chrono::milliseconds(c.HeaderTimeout);
  o.MaxConnections = c.MaxConnections;
  o.MaxConnectionsPerClient = c.MaxConnectionsPerClient;
  o.MaxRequestSize = c.MaxRequestSize;
  if (auto st = svc::management::Validate(o); !st) return svc::errors::Fail(st.error());
  return o;
}

}  // namespace app
