// Text renderings of JSON values used by the flow code.
#pragma once

#include <string>

#include "service/json/json.h"

namespace svc::flow {

// A double in plain decimal notation, never with an exponent, with the fewest
// digits that read back to the same value, padded with zeros at any
// magnitude ("12", "0.1", "1e-7" as "0.0000001", "1e23" as
// "100000000000000000000000", not its exact binary value).
std::string PlainNumber(double d);

// The value as a readable text for log lines: maps as map[k:v k:v] with keys
// in ascending order, lists as [a b c], strings bare, null as <nil>, numbers
// in their shortest form.
std::string ReadableValue(const json::Value& v);

}  // namespace svc::flow
