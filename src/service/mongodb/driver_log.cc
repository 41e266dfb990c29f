/*
 * Hands the MongoDB C driver's log lines to the service logger through one process-wide handler,
 * mapping the driver's levels onto the logger's and tagging the line with the driver's domain as
 * its component.
 */
#include <mongoc/mongoc.h>

#include "service/logger/logger.h"
#include "service/mongodb/client.h"

namespace svc::mongodb {

void RouteDriverLog() {
  mongoc_log_set_handler(
      [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
        // Stays in force for a level the switch does not list.
        logger::Level l = logger::Level::Info;
        switch (level) {
          case MONGOC_LOG_LEVEL_ERROR:
          case MONGOC_LOG_LEVEL_CRITICAL:
            l = logger::Level::Error;
            break;
          case MONGOC_LOG_LEVEL_WARNING:
            l = logger::Level::Warning;
            break;
          case MONGOC_LOG_LEVEL_MESSAGE:
          case MONGOC_LOG_LEVEL_INFO:
            l = logger::Level::Info;
            break;
          case MONGOC_LOG_LEVEL_DEBUG:
            l = logger::Level::Debug;
            break;
          case MONGOC_LOG_LEVEL_TRACE:
            l = logger::Level::Trace;
            break;
        }
        // Tested first so that a suppressed line costs no field list.
        if (!logger::Enabled(l)) return;
        logger::Write(l, message != nullptr ? message : "", {{"component", domain != nullptr ? domain : ""}});
      },
      nullptr);
}

}  // namespace svc::mongodb
