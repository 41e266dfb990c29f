// The readable forms of maps and lists used in log lines and in the text of
// script results: map[k1:v1 k2:v2] and [a b c]. Keys are written as they
// are; the caller decides how each value reads and in which order entries
// come (pass a sorted map for keys in ascending order).
#pragma once

#include <string>

namespace svc::base {

// Appends map[k:v k:v] for a range of key/value pairs (a std::map, or the
// items() of a JSON object); appendValue(out, value) writes one value.
template <class Entries, class AppendValue>
void AppendMapText(std::string& out, const Entries& entries, AppendValue&& appendValue) {
  out += "map[";
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    appendValue(out, value);
  }
  out += ']';
}

// Appends [a b c] for a range of values; appendValue(out, value) writes one.
template <class Items, class AppendValue>
void AppendListText(std::string& out, const Items& items, AppendValue&& appendValue) {
  out += '[';
  bool first = true;
  for (const auto& value : items) {
    if (!first) out += ' ';
    first = false;
    appendValue(out, value);
  }
  out += ']';
}

}  // namespace svc::base
