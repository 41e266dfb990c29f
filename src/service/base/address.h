// host:port addresses, as every outside connection and the management
// endpoint take them.
//
// One splitter for the text form and one rule set per caller, so that the
// Redis pool, the management endpoint and the engine client's OAuth audience
// read the same text the same way and differ only where their rules say so.
// Pure functions, thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace svc::base {

// The two halves of "host:port", "[v6]:port", "[v6]" or "host". An
// unbracketed host ends at the last colon ("::1:6379" is ::1 and 6379); the
// brackets of an IPv6 literal are removed. Port is absent when the text has
// no colon after the host; it is the text after the colon, unparsed.
struct AddressParts {
  std::string_view Host;
  std::optional<std::string_view> Port;
};
// Fails (with the reason) only for a bracket that is not closed or is
// followed by anything but ":port".
std::expected<AddressParts, std::string_view> SplitAddress(std::string_view addr);

struct HostPort {
  std::string Host;
  int Port = 0;
};

struct AddressRules {
  // Host for an address without one (":6379"); empty: a host is required.
  std::string_view DefaultHost;
  // Lowest port taken (0 lets the system choose a listening port).
  int MinPort = 1;
  // Whether a host without brackets may hold a colon ("::1:6379" as ::1).
  bool BareIPv6 = true;
};

// Splits addr and checks it against rules. Errors: "missing port",
// "invalid port" (not all decimal digits, or outside [MinPort, 65535]),
// "missing host", "IPv6 address without brackets", or SplitAddress's reason.
std::expected<HostPort, std::string_view> ParseHostPort(std::string_view addr, const AddressRules& rules);

}  // namespace svc::base
