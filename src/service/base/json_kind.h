// The kind of a JSON value, for the messages that name it. Each caller words
// the kinds its own way (its messages are fixed), with a table indexed by
// JsonKind, so that the classification itself is written once.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace svc::base {

enum class JsonKind { kNull, kBoolean, kNumber, kString, kArray, kObject };

// For any nlohmann value type (json, ordered_json): JsonKindOf(v.type()).
// The parser's placeholder kinds (discarded, binary) never reach a message;
// they count as null and number.
constexpr JsonKind JsonKindOf(nlohmann::detail::value_t type) {
  using T = nlohmann::detail::value_t;
  switch (type) {
    case T::null:
    case T::discarded:
      return JsonKind::kNull;
    case T::boolean:
      return JsonKind::kBoolean;
    case T::string:
      return JsonKind::kString;
    case T::array:
      return JsonKind::kArray;
    case T::object:
      return JsonKind::kObject;
    default:
      return JsonKind::kNumber;
  }
}

// A caller's words for the six kinds, in JsonKind's order.
using JsonKindNames = std::array<std::string_view, 6>;

constexpr std::string_view NameOf(const JsonKindNames& names, nlohmann::detail::value_t type) {
  return names[static_cast<std::size_t>(JsonKindOf(type))];
}

}  // namespace svc::base
