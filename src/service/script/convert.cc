/*
 * Converts between JavaScript values, JSON values and UTF-8 text. FromJs walks a value depth first
 * through FromJsImpl, while TextForm builds the string form through AppendText and Join, which
 * call each other for nested arrays; ToJs goes the opposite way. The first two charge a Budget as
 * they go and ask it for room before large steps, so a small script value cannot expand without
 * limit. A false result means an engine failure or a refusal by the budget, and it abandons the
 * whole conversion.
 */
#include "service/script/internal/convert.h"

#include <algorithm>

namespace svc::script::internal {
namespace {

// What an element or a member costs besides its own text.
constexpr size_t kItemBytes = 16;
// Elements copied between two looks at the stop flag.
constexpr uint32_t kStopCheckEvery = 256;

// The length is passed explicitly, so text containing zero bytes is kept whole.
bool NewString(JSContext* cx, const std::string& s, JS::MutableHandleValue out) {
  JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
  if (!str) return false;
  out.setString(str);
  return true;
}

// Appends the UTF-8 text of s to out, charging it to the budget; the length
// is checked before the string is flattened (a UTF-8 text is never shorter
// than its string's length).
bool AppendString(JSContext* cx, JSString* s, std::string& out, Budget& budget) {
  // A lower bound is asked for here and the exact size charged below: "é" has length 1 but takes 2
  // bytes.
  if (!budget.Room(JS_GetStringLength(s))) return false;
  // Rooted because flattening may allocate and so trigger a garbage collection.
  JS::RootedString str(cx, s);
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return false;
  const size_t bytes = JS::GetDeflatedUTF8StringLength(linear);
  if (!budget.Charge(bytes)) return false;
  const size_t at = out.size();
  out.resize(at + bytes);
  const size_t written = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data() + at, bytes));
  out.resize(at + written);
  return true;
}

// True for index 0 as well, so even a short container looks at the flag once.
bool Stopped(const Budget& budget, uint32_t i) { return i % kStopCheckEvery == 0 && budget.Stopped(); }

// Members an object will enumerate that are known before enumerating them:
// the indexes of a typed array or a String object, which can number in the
// billions while the object itself is small.
bool IndexedLength(JSContext* cx, JS::HandleObject obj, uint64_t& length) {
  // Zero means that nothing is known in advance, not that the object is empty. A false return is
  // an engine failure.
  length = 0;
  if (JS_IsTypedArrayObject(obj)) {
    length = JS_GetTypedArrayLength(obj);
    return true;
  }
  js::ESClass cls = js::ESClass::Other;
  if (!JS::GetBuiltinClass(cx, obj, &cls)) return false;
  if (cls == js::ESClass::String) {
    // A String object's length is its own, fixed property.
    JS::RootedValue n(cx);
    if (!JS_GetProperty(cx, obj, "length", &n)) return false;
    if (n.isNumber() && n.toNumber() > 0) length = static_cast<uint64_t>(n.toNumber());
  }
  return true;
}

// The ancestors are the objects on the path from the root to v. An object met again on that path
// becomes null, so a = {}; a.self = a gives {"self": null}, whereas [b, b] copies b twice. Failure
// paths leave the list unpopped, which is harmless because the conversion stops there.
bool FromJsImpl(JSContext* cx, JS::HandleValue v, json::Value& out, Budget& budget,
                JS::MutableHandle<JS::StackGCVector<JSObject*>> ancestors) {
  // The engine stores small integers apart from doubles, so 3 becomes a JSON integer, while
  // 2147483648 lies beyond int32 and becomes a double.
  if (v.isInt32()) {
    out = static_cast<int64_t>(v.toInt32());
    return true;
  }
  if (v.isDouble()) {
    out = v.toDouble();
    return true;
  }
  if (v.isString()) {
    std::string s;
    if (!AppendString(cx, v.toString(), s, budget)) return false;
    out = std::move(s);
    return true;
  }
  if (v.isBoolean()) {
    out = v.toBoolean();
    return true;
  }
  if (v.isBigInt()) {
    // Large values lose precision: 9007199254740993n becomes 9007199254740992.
    out = JS::BigIntToNumber(v.toBigInt());
    return true;
  }
  if (!v.isObject()) {  // undefined, null, symbol
    out = nullptr;
    return true;
  }

  ::js::AutoCheckRecursionLimit recursion(cx);
  // Reports an error to the script before deep nesting can exhaust the native stack.
  if (!recursion.check(cx)) return false;

  JS::RootedObject obj(cx, &v.toObject());
  if (JS::IsCallable(obj)) {
    out = nullptr;
    return true;
  }
  for (JSObject* a : ancestors) {
    if (a == obj) {
      out = nullptr;
      return true;
    }
  }

  bool isArray = false;
  if (!JS::IsArrayObject(cx, obj, &isArray)) return false;
  if (!ancestors.append(obj)) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  if (isArray) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx, obj, &length)) return false;
    // Computed in 64 bits, since an empty array may claim a length of 4294967295, which makes
    // 68719476720 bytes and would wrap in 32. The check comes before the loop, so such an array
    // fails at once.
    if (!budget.Room(uint64_t{length} * kItemBytes)) return false;
    out = json::Value::array();
    JS::RootedValue element(cx);
    for (uint32_t i = 0; i < length; ++i) {
      if (Stopped(budget, i) || !budget.Charge(kItemBytes)) return false;
      // May run a getter that changes the array. The length was read once, so elements removed
      // meanwhile normally read as undefined and become null, as holes do.
      if (!JS_GetElement(cx, obj, i, &element)) return false;
      json::Value item;
      if (!FromJsImpl(cx, element, item, budget, ancestors)) return false;
      out.push_back(std::move(item));
    }
    ancestors.popBack();
    return true;
  }

  bool isDate = false;
  if (!JS::ObjectIsDate(cx, obj, &isDate)) return false;
  if (isDate) {
    bool valid = false;
    // toISOString throws for an invalid date, so validity is tested first and such a date becomes
    // null.
    if (!::js::DateIsValid(cx, obj, &valid)) return false;
    if (!valid) {
      out = nullptr;
    } else {
      JS::RootedValue iso(cx);
      // Looked up by name, so a script's override is called and may return any value. The date is
      // still among the ancestors here, so an override returning the date itself yields null.
      if (!JS_CallFunctionName(cx, obj, "toISOString", JS::HandleValueArray::empty(), &iso)) return false;
      if (!FromJsImpl(cx, iso, out, budget, ancestors)) return false;
    }
    ancestors.popBack();
    return true;
  }

  uint64_t indexed = 0;
  if (!IndexedLength(cx, obj, indexed)) return false;
  // A name has at least one character, hence the extra byte. A typed array of 1000000 elements
  // needs room for 17000000 bytes before JS_Enumerate builds its list of ids.
  if (!budget.Room(indexed * (kItemBytes + 1))) return false;
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return false;
  if (!budget.Room(ids.length() * kItemBytes)) return false;
  out = json::Value::object();
  JS::RootedValue key(cx);
  JS::RootedValue member(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    // A member "ab" with the value "xyz" costs 16 + 2 + 3 = 21 bytes in all.
    if (Stopped(budget, static_cast<uint32_t>(i)) || !budget.Charge(kItemBytes)) return false;
    if (!JS_IdToValue(cx, ids[i], &key)) return false;
    // Ids may be integers; the conversion turns index 0 into the name "0".
    JSString* keyString = JS::ToString(cx, key);
    if (!keyString) return false;
    std::string name;
    if (!AppendString(cx, keyString, name, budget)) return false;
    if (!JS_GetPropertyById(cx, obj, ids[i], &member)) return false;
    json::Value item;
    if (!FromJsImpl(cx, member, item, budget, ancestors)) return false;
    out[std::move(name)] = std::move(item);
  }
  ancestors.popBack();
  return true;
}

// The array methods a value's ToString would call, compared with the
// built-in ones.
struct ArrayMethods {
  // Handles refer to roots held by the caller, so this struct must not outlive the TextForm call.
  JS::HandleValue toString;
  JS::HandleValue join;
};

// Whether ToString(obj) for an array is the built-in join with ",": the
// same property reads, in the same order, that the conversion itself makes.
bool JoinsLikeBuiltIn(JSContext* cx, JS::HandleObject obj, const ArrayMethods& builtIn, bool& same) {
  // The answer goes into same, while the return value tells only whether the property reads
  // succeeded. Leaving same false sends the array through the engine's own conversion.
  same = false;
  JS::RootedValue method(cx);
  JS::RootedId toPrimitive(cx, JS::PropertyKey::Symbol(JS::GetWellKnownSymbol(cx, JS::SymbolCode::toPrimitive)));
  if (!JS_GetPropertyById(cx, obj, toPrimitive, &method)) return false;
  if (!method.isUndefined()) return true;
  if (!JS_GetProperty(cx, obj, "toString", &method)) return false;
  if (method != builtIn.toString) return true;
  if (!JS_GetProperty(cx, obj, "join", &method)) return false;
  same = method == builtIn.join;
  return true;
}

bool AppendText(JSContext* cx, JS::HandleValue v, std::string& out, Budget& budget, const ArrayMethods& builtIn,
                JS::MutableHandle<JS::StackGCVector<JSObject*>> joining);

// Array.prototype.join with ",": holes, undefined and null as empty text,
// an array already being joined (a cycle) as empty text.
bool Join(JSContext* cx, JS::HandleObject obj, std::string& out, Budget& budget, const ArrayMethods& builtIn,
          JS::MutableHandle<JS::StackGCVector<JSObject*>> joining) {
  ::js::AutoCheckRecursionLimit recursion(cx);
  if (!recursion.check(cx)) return false;
  for (JSObject* a : joining) {
    // Returns before the array is appended, so there is nothing to pop. With a = [1]; a.push(a)
    // the text is "1,".
    if (a == obj) return true;
  }
  uint32_t length = 0;
  if (!JS::GetArrayLength(cx, obj, &length)) return false;
  // Every element after the first adds a comma.
  if (length > 0 && !budget.Room(length - 1)) return false;
  if (!joining.append(obj)) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  JS::RootedValue element(cx);
  for (uint32_t i = 0; i < length; ++i) {
    if (Stopped(budget, i)) return false;
    if (i > 0) {
      if (!budget.Charge(1)) return false;
      out += ',';
    }
    if (!JS_GetElement(cx, obj, i, &element)) return false;
    // The comma is already written, so [null, 1] gives ",1".
    if (element.isNullOrUndefined()) continue;
    if (!AppendText(cx, element, out, budget, builtIn, joining)) return false;
  }
  // Removed once finished, so an array that merely occurs twice is written twice: with b = [1],
  // [b, b] gives "1,1".
  joining.popBack();
  return true;
}

// Arrays with the built-in methods are joined here piece by piece, so the budget can stop them
// early; the engine would build the full string before it could be charged. Nested arrays flatten:
// [1, [2, 3]] gives "1,2,3". Everything else uses the engine's ToString, which may run script and
// fails for a symbol.
bool AppendText(JSContext* cx, JS::HandleValue v, std::string& out, Budget& budget, const ArrayMethods& builtIn,
                JS::MutableHandle<JS::StackGCVector<JSObject*>> joining) {
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    bool isArray = false;
    if (!JS::IsArrayObject(cx, obj, &isArray)) return false;
    if (isArray) {
      bool builtInJoin = false;
      if (!JoinsLikeBuiltIn(cx, obj, builtIn, builtInJoin)) return false;
      if (builtInJoin) return Join(cx, obj, out, budget, builtIn, joining);
    }
  }
  JS::RootedString text(cx, v.isString() ? v.toString() : JS::ToString(cx, v));
  if (!text) return false;
  return AppendString(cx, text, out, budget);
}

}  // namespace

bool StringToUtf8(JSContext* cx, JSString* s, std::string& out) {
  Budget unlimited;
  // Cleared because AppendString adds to whatever out holds.
  out.clear();
  return AppendString(cx, s, out, unlimited);
}

// Encodes whole characters while they fit. For "aé" and a limit of 2, "a" fits but "é" needs two
// more bytes, so out is "a" and unitsRead is 1. A unitsRead below the string's length tells the
// caller that the text was cut.
bool Utf8Prefix(JSContext* cx, JSString* s, size_t maxBytes, std::string& out, size_t& unitsRead) {
  // Each code unit takes at most three bytes.
  out.resize(std::min(maxBytes, JS_GetStringLength(s) * 3));
  auto done = JS_EncodeStringToUTF8BufferPartial(cx, s, mozilla::Span<char>(out.data(), out.size()));
  if (done.isNothing()) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  unitsRead = mozilla::Get<0>(*done);
  out.resize(mozilla::Get<1>(*done));
  return true;
}

// Recursive like FromJsImpl, but without a budget or cycle check, since a JSON value is a tree.
bool ToJs(JSContext* cx, const json::Value& v, JS::MutableHandleValue out) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
    case json::Value::value_t::binary:
      out.setNull();
      return true;
    case json::Value::value_t::boolean:
      out.setBoolean(v.get<bool>());
      return true;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      // Integers pass through double too, so those beyond 2^53 may be rounded.
      out.set(JS::NumberValue(v.get<double>()));
      return true;
    case json::Value::value_t::string:
      return NewString(cx, v.get_ref<const std::string&>(), out);
    case json::Value::value_t::array: {
      ::js::AutoCheckRecursionLimit recursion(cx);
      if (!recursion.check(cx)) return false;
      JS::RootedObject array(cx, JS::NewArrayObject(cx, v.size()));
      if (!array) return false;
      JS::RootedValue element(cx);
      uint32_t index = 0;
      for (const auto& item : v) {
        if (!ToJs(cx, item, &element)) return false;
        // Defining instead of assigning keeps setters on the prototype chain from running.
        if (!JS_DefineElement(cx, array, index++, element, JSPROP_ENUMERATE)) return false;
      }
      out.setObject(*array);
      return true;
    }
    case json::Value::value_t::object: {
      ::js::AutoCheckRecursionLimit recursion(cx);
      if (!recursion.check(cx)) return false;
      JS::RootedObject object(cx, JS_NewPlainObject(cx));
      if (!object) return false;
      JS::RootedValue member(cx);
      JS::RootedValue keyValue(cx);
      JS::RootedId id(cx);
      for (const auto& [key, item] : v.items()) {
        if (!NewString(cx, key, &keyValue)) return false;
        if (!JS_ValueToId(cx, keyValue, &id)) return false;
        if (!ToJs(cx, item, &member)) return false;
        // Creates an own property, so a key named "__proto__" becomes a plain member and does not
        // change the object's prototype.
        if (!JS_DefinePropertyById(cx, object, id, member, JSPROP_ENUMERATE)) return false;
      }
      out.setObject(*object);
      return true;
    }
  }
  out.setNull();
  return true;
}

// On failure out may hold a partly built value and must not be used.
bool FromJs(JSContext* cx, JS::HandleValue v, json::Value& out, Budget& budget) {
  JS::RootedVector<JSObject*> ancestors(cx);
  return FromJsImpl(cx, v, out, budget, &ancestors);
}

// The caller supplies the built-in toString and join to compare against. On failure out may hold
// the text written so far.
bool TextForm(JSContext* cx, JS::HandleValue v, std::string& out, Budget& budget, JS::HandleValue arrayToString,
              JS::HandleValue arrayJoin) {
  JS::RootedVector<JSObject*> joining(cx);
  out.clear();
  return AppendText(cx, v, out, budget, ArrayMethods{arrayToString, arrayJoin}, &joining);
}

}  // namespace svc::script::internal
