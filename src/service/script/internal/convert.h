// Values across the boundary between the value tree and the engine.
//
// Both directions run on the engine's thread inside an entered realm and
// return false with the engine's exception pending on failure (out of
// memory, nesting deeper than the native stack allows, a throwing getter).
#pragma once

#include <string>

#include "service/json/json.h"
#include "service/script/internal/js_headers.h"

namespace svc::script::internal {

// Numbers become engine numbers (int32 where the double is one), maps plain
// objects, lists arrays.
bool ToJs(JSContext* cx, const json::Value& v, JS::MutableHandleValue out);

// int32 → integer, other numbers → double, undefined/null → null, strings,
// booleans, arrays → lists, dates → ISO text, other objects → maps of their
// own enumerable string-keyed members; functions, symbols and references back
// to an enclosing object → null.
bool FromJs(JSContext* cx, JS::HandleValue v, json::Value& out);

// UTF-8 text of a string (lone surrogates become U+FFFD).
bool StringToUtf8(JSContext* cx, JSString* s, std::string& out);

}  // namespace svc::script::internal
