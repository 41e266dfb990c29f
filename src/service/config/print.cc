// Sections as ordered JSON objects for the configuration print-out.
#include "service/config/config.h"

namespace svc::config {

std::string MaskSecret(std::string_view secret) { return secret.empty() ? std::string() : std::string(kMask); }

std::string MaskAddrPassword(std::string_view addr) {
  const auto scheme = addr.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // User information ends at the last "@" before the options; a password
  // with an unescaped "@" is then masked whole rather than shown in part.
  std::size_t end = addr.find('?', start);
  if (end == std::string_view::npos) end = addr.size();
  const auto at = addr.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(addr);
  const auto colon = addr.substr(start, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(addr);
  std::string out(addr.substr(0, start + colon + 1));
  out += kMask;
  out += addr.substr(start + at);
  return out;
}

Tree ListToJson(const std::vector<std::string>& v) {
  if (v.empty()) return Tree(nullptr);
  Tree out = Tree::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace svc::config
