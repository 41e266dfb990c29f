// Mode selection from the configured Redis type.
#pragma once

#include <string_view>

namespace svc::redisdb {

// True when `type`, upper-cased by the full Unicode rules, is exactly
// "CLUSTER". Besides ASCII this admits the few characters whose upper case
// consists of ASCII letters ("ſ" -> "S", "ﬅ"/"ﬆ" -> "ST", ...); anything
// else, blanks included, means a single server.
bool IsClusterType(std::string_view type);

}  // namespace svc::redisdb
