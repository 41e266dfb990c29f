// Values across the boundary between the value tree and the engine.
//
// Every function runs on the engine's thread inside an entered realm and
// returns false on failure, in one of two ways: with the engine's exception
// pending (out of memory, nesting deeper than the native stack allows, a
// throwing getter), or with none pending when the conversion's budget ran out
// (Budget::Exceeded) or its evaluation was stopped (Budget::Stop).
//
// Copying a script's result out of the engine is where a cheap value turns
// into a costly one: a rope of a billion characters or a sparse array of ten
// million holes takes a few bytes inside the engine and gigabytes once
// copied. So what a result would take is charged to a budget before it is
// copied: a string its UTF-8 bytes (its length is checked before it is even
// flattened), an array element 16 bytes, an object member 16 bytes plus its
// key; an array's length, and a typed array's or String object's, is checked
// before any of its elements is read.
//
// Getters, proxies and toString methods of the result do run (the text form
// of a value is its ECMAScript ToString); the caller keeps the evaluation's
// time and memory limits armed meanwhile and discards any promise job they
// queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/json/json.h"
#include "service/script/internal/js_headers.h"

namespace svc::script::internal {

struct Budget {
  size_t Left = SIZE_MAX;
  // Set when the evaluation must stop (its deadline passed); checked every
  // few hundred elements, since the copying loops run no script code of
  // their own that an interrupt could stop.
  const std::atomic<bool>* Stop = nullptr;
  bool Exceeded = false;

  bool Charge(size_t bytes) {
    if (bytes > Left) {
      Exceeded = true;
      return false;
    }
    Left -= bytes;
    return true;
  }
  bool Room(size_t bytes) {
    if (bytes > Left) Exceeded = true;
    return !Exceeded;
  }
  bool Stopped() const { return Stop && Stop->load(std::memory_order_relaxed); }
};

// Numbers become engine numbers (int32 where the double is one), maps plain
// objects, lists arrays.
bool ToJs(JSContext* cx, const json::Value& v, JS::MutableHandleValue out);

// int32 → integer, other numbers → double, undefined/null → null, strings,
// booleans, arrays → lists, dates → ISO text, other objects → maps of their
// own enumerable string-keyed members; functions, symbols and references back
// to an enclosing object → null.
bool FromJs(JSContext* cx, JS::HandleValue v, json::Value& out, Budget& budget);

// The text form of v, its ECMAScript ToString ("3", "true", "[object
// Object]", an array's elements joined by ","). An array whose conversion is
// the built-in one (no Symbol.toPrimitive, Array.prototype's toString and
// join, given as `arrayToString` and `arrayJoin`) is joined here, element by
// element within the budget, instead of by the engine, which would build the
// whole text first; any other object is converted by the engine.
bool TextForm(JSContext* cx, JS::HandleValue v, std::string& out, Budget& budget, JS::HandleValue arrayToString,
              JS::HandleValue arrayJoin);

// UTF-8 text of a string (lone surrogates become U+FFFD).
bool StringToUtf8(JSContext* cx, JSString* s, std::string& out);

// The first characters of a string, as UTF-8 of at most maxBytes bytes, and
// how many of the string's code units they are. Reads a rope where it lies,
// without flattening it: a rope of a billion characters costs only what is
// read. False on out of memory (reported).
bool Utf8Prefix(JSContext* cx, JSString* s, size_t maxBytes, std::string& out, size_t& unitsRead);

}  // namespace svc::script::internal
