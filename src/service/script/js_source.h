// Building the JavaScript text of a script fragment.
//
// A fragment names variables with placeholders; each placeholder becomes a
// property access on the handler's parameter `c`, and the rewritten fragment
// becomes the operand of the handler's return statement. The name goes into
// the access as a JavaScript string literal with every character that could
// end or bend the literal escaped, so a name can never change the meaning of
// the surrounding source; names without quotes, backslashes or line breaks
// come out exactly as written.
//
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace svc::script {

// The double-quoted JavaScript string literal whose value is `text` (UTF-8).
// Escapes '"', '\\', control characters, U+2028 and U+2029; everything else,
// including non-ASCII text, is copied as is.
std::string QuoteJsString(std::string_view text);

// c["name"]: the handler's view of one variable.
std::string PropertyAccess(std::string_view name);

// function handler(c) { return <body> }
std::string FunctionSource(std::string_view body);

}  // namespace svc::script
