// Text renderings of JSON values used by the flow code.
#pragma once

#include <string>

#include "service/json/json.h"

namespace svc::flow {

// A double in plain decimal notation, never with an exponent, with the fewest
// digits that read back to the same value ("12", "0.1", "1e21" as
// "1000000000000000000000").
std::string PlainNumber(double d);

// The value as a readable text for log lines: maps as map[k:v k:v] with keys
// in ascending order, lists as [a b c], strings bare, null as <nil>, numbers
// in their shortest form.
std::string ReadableValue(const json::Value& v);

}  // namespace svc::flow
