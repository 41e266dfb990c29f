#include "service/base/address.h"

#include <charconv>

namespace svc::base {

std::expected<AddressParts, std::string_view> SplitAddress(std::string_view addr) {
  AddressParts parts;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed bracket");
    parts.Host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) return parts;
    if (rest.front() != ':') return std::unexpected("text after the bracket");
    parts.Port = rest.substr(1);
    return parts;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    parts.Host = addr;
    return parts;
  }
  parts.Host = addr.substr(0, colon);
  parts.Port = addr.substr(colon + 1);
  return parts;
}

std::expected<HostPort, std::string_view> ParseHostPort(std::string_view addr, const AddressRules& rules) {
  auto parts = SplitAddress(addr);
  if (!parts) return std::unexpected(parts.error());
  if (!parts->Port) return std::unexpected("missing port");
  std::string_view port = *parts->Port;
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || port.front() == '-' || ec != std::errc() || end != port.data() + port.size() ||
      p < rules.MinPort || p > 65535) {
    return std::unexpected("invalid port");
  }
  if (!rules.BareIPv6 && !addr.starts_with('[') && parts->Host.find(':') != std::string_view::npos) {
    return std::unexpected("IPv6 address without brackets");
  }
  HostPort out{std::string(parts->Host), p};
  if (out.Host.empty()) {
    if (rules.DefaultHost.empty()) return std::unexpected("missing host");
    out.Host = rules.DefaultHost;
  }
  return out;
}

}  // namespace svc::base
