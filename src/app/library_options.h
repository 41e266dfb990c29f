// The settings of the libraries that have rules of their own, from the
// configuration record: one mapping for start-up and for `cmd check`. Each
// checks what the configuration's types allow but the library's do not, then
// hands the result to the library's Validate, so a setting is refused with
// the same message wherever it is read.
#pragma once

#include <optional>

#include "app/ledger/ledger.h"
#include "service/config/sections.h"
#include "service/errors/errors.h"
#include "service/management/endpoint.h"
#include "service/zeebe/worker.h"

namespace app {

// Errors: "invalid configuration: " and each key out of range with its
// value ("Worker.Concurrency 40 is above Worker.MaxJobsActive 32"), several
// joined by "; ".
svc::errors::Result<svc::zeebe::WorkerOptions> WorkerOptions(const svc::config::Worker& c);

// Addr and PingInterval (a PingInterval of 0 keeps the default; a negative
// one is refused); the caller adds what the configuration does not hold.
svc::errors::Result<svc::management::Options> ManagementOptions(const svc::config::Management& c);

// The command ledger's settings, or none when Ledger.Enabled is false (then
// nothing else is checked: a file without the section starts as before).
// The worker's name goes into the entries, and its Timeout bounds the TTL
// from below: an entry must outlast at least one redelivery. Errors as for
// WorkerOptions ("invalid configuration: Ledger.OnUnknown \"skip\" is neither
// resend nor fail").
svc::errors::Result<std::optional<ledger::Options>> LedgerOptions(const svc::config::Ledger& c,
                                                                  const svc::config::Worker& w);

}  // namespace app
