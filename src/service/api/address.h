// Endpoint addresses: the platform's services with their default addresses,
// and the escaping rules for path values and URL parameters.
//
// Pure functions over constant tables; thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "service/api/options.h"
#include "service/api/types.h"

namespace svc::api {

enum class Service { Core, Driver, Ext, Event, Warning, Gateway, Flow, ProjectManagement, DataSource };

struct ServiceInfo {
  api::Service Service;
  std::string_view Segment;      // first path segment of its endpoints
  std::string_view DefaultHost;  // used when the settings name no Host
};

// The one table of services. Every default address is the service's own host
// name on port 9000.
inline constexpr ServiceInfo kServices[] = {
    {Service::Core, "core", "core-service:9000"},
    {Service::Driver, "driver", "driver-service:9000"},
    {Service::Ext, "ext", "ext-service:9000"},
    {Service::Event, "event", "event-service:9000"},
    {Service::Warning, "warning", "warning-service:9000"},
    {Service::Gateway, "gateway", "gateway-service:9000"},
    {Service::Flow, "flow", "flow-service:9000"},
    {Service::ProjectManagement, "spm", "spm-service:9000"},
    {Service::DataSource, "ds", "datasource-service:9000"},
};

const ServiceInfo& Lookup(Service s);

// Percent-encodes `value` as one RFC 3986 path segment: only unreserved
// characters and "$&+:=@" stay as they are, so "/", "?", "#", "%" and blanks
// are always escaped. The whole segments "." and ".." are escaped too
// ("%2E", "%2E%2E"): as they are, curl would remove them with the segment
// before them, and the request would go to another path.
std::string EscapePathSegment(std::string_view value);

// application/x-www-form-urlencoded: blanks as "+", unreserved characters
// kept, everything else %XX.
std::string EscapeQueryComponent(std::string_view value);

// name=value pairs joined by "&", in the map's (ascending) order.
std::string EncodeParams(const Params& params);

// Fills each "%s" of `pattern` with the next value, escaped as one segment.
// The fixed parts of the pattern are kept as written. An empty value is
// refused ("empty id in the request path <pattern with {} for each value>"),
// since it would leave a path with an empty segment, or another endpoint's.
errors::Result<std::string> FillPath(std::string_view pattern, std::initializer_list<std::string_view> values);

// The URL of `path` on service `s`: Host when set, else the service's default
// address; parameters encoded.
Url Address(const Options& opts, Service s, std::string path, const Params& params = {});

}  // namespace svc::api
