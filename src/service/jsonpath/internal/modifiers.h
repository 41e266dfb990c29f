// The modifiers of the path notation (@reverse, @pretty, ...), as
// transformations of JSON text. None of them recurses, so they work on
// documents of any depth.
#pragma once

#include <string>
#include <string_view>

namespace svc::jsonpath::modifiers {

// True for the names of the modifiers (without the "@").
bool IsKnown(std::string_view name);

// What a modifier produced: either the input itself (or a part of it) as a
// view, or new text.
struct Output {
  std::string_view view;
  std::string owned;
  bool is_owned = false;
  // Bytes at the start of the text that are decoration, not JSON (the
  // prefix of @pretty).
  size_t decoration = 0;

  std::string_view text() const { return is_owned ? std::string_view(owned) : view; }
};

// Applies the modifier `name` (which IsKnown) to `json` with its argument
// text `args` (empty when none was given). Returns false when `json` is too
// malformed for the modifier to work on.
bool Apply(std::string_view name, std::string_view json, std::string_view args, Output& out);

}  // namespace svc::jsonpath::modifiers
