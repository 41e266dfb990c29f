#include "service/flow/placeholders.h"

#include <cstring>

namespace svc::flow {

std::vector<std::string_view> Pattern::FindAll(std::string_view s) const {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = s.find(open_, pos);
    if (start == std::string_view::npos) break;
    size_t runBegin = start + open_.size();
    // The run is at least one character, so the closing delimiter is looked
    // for one character after the opening one.
    size_t close = runBegin < s.size() ? s.find(close_, runBegin + 1) : std::string_view::npos;
    if (close == std::string_view::npos) break;
    // Only the run itself is searched for a line feed: searching on to the
    // end of the string for every match made long strings quadratic.
    size_t newline = s.substr(runBegin, close - runBegin).find('\n');
    if (newline == std::string_view::npos) {
      out.push_back(s.substr(start, close + close_.size() - start));
      pos = close + close_.size();
      continue;
    }
    // No match can start before the line feed: every candidate run would
    // have to cross it.
    pos = runBegin + newline + 1;
  }
  return out;
}

std::string_view Pattern::Trim(std::string_view s) const {
  if (s.starts_with(open_)) s.remove_prefix(open_.size());
  if (s.ends_with(close_)) s.remove_suffix(close_.size());
  return s;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(s);
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos);
  return out;
}

}  // namespace svc::flow
