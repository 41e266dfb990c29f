// The reason a failure gives for a script's exception.
//
// The reason is logged and sent to the workflow engine, and a script can
// throw a string of a billion characters; so the thrown text (a thrown
// string, or an error object's message) is cut to kMaxReasonChars characters
// and an ellipsis, read without flattening it, before the report is built.
#pragma once

#include <cstddef>
#include <string>

#include "service/script/internal/js_headers.h"

namespace svc::script::internal {

inline constexpr size_t kMaxReasonChars = 8192;

// Takes the pending exception and describes it as the engine reports an
// uncaught one ("TypeError: x is undefined"), followed by " (line L, column
// C)" where the report knows the line. No getter of the thrown value runs.
// "unknown error" when no description can be made.
std::string TakeExceptionReason(JSContext* cx);

}  // namespace svc::script::internal
