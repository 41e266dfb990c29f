// The default rendering of argument values in the script trace line: lists in
// square brackets with elements separated by spaces, maps as "map[k:v ...]"
// in ascending key order, strings bare, null as "<nil>", numbers in the
// shortest digits that read back, in exponent form ("1e-05", "1.234567e+06")
// when the decimal exponent is below -4 or at least 6, as the platform's
// other services print them.
//
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "service/json/json.h"

namespace svc::script {

void AppendDefault(std::string& out, const json::Value& v);
std::string FormatDefault(const std::vector<json::Value>& list);

}  // namespace svc::script
