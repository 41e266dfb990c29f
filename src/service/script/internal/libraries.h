// Script texts carried inside the binary, generated at build time from the
// pinned npm packages (lodash 4.17.15 minified, moment 2.29.1) and from
// prelude.js (console, util, require).
#pragma once

#include <string_view>

namespace svc::script::js {

extern const std::string_view Lodash;
extern const std::string_view Moment;
extern const std::string_view Prelude;

}  // namespace svc::script::js
