// Test helpers: documents written as extended JSON, printed the same way.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "service/mongodb/document.h"

namespace svc::mongodb {

inline Document Doc(std::string_view json) {
  auto d = ParseExtendedJson(json);
  if (!d) ADD_FAILURE() << "bad test document " << json << ": " << d.error().Text();
  return d ? *d : Document();
}

// An array written as JSON: wrapped so the driver's parser accepts it.
inline Array Arr(std::string_view json) {
  Document d = Doc(std::string("{\"a\": ") + std::string(json) + "}");
  const Array* a = d.Find("a") ? d.Find("a")->AsArray() : nullptr;
  if (a == nullptr) ADD_FAILURE() << "not an array: " << json;
  return a ? *a : Array();
}

inline void PrintTo(const Document& d, std::ostream* os) { *os << ToExtendedJson(d); }
inline void PrintTo(const Value& v, std::ostream* os) { *os << ToExtendedJson(v); }

}  // namespace svc::mongodb
