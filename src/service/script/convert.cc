#include "service/script/internal/convert.h"

namespace svc::script::internal {
namespace {

bool NewString(JSContext* cx, const std::string& s, JS::MutableHandleValue out) {
  JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
  if (!str) return false;
  out.setString(str);
  return true;
}

bool FromJsImpl(JSContext* cx, JS::HandleValue v, json::Value& out, JS::MutableHandle<JS::StackGCVector<JSObject*>> ancestors) {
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
    if (!StringToUtf8(cx, v.toString(), s)) return false;
    out = std::move(s);
    return true;
  }
  if (v.isBoolean()) {
    out = v.toBoolean();
    return true;
  }
  if (v.isBigInt()) {
    out = JS::BigIntToNumber(v.toBigInt());
    return true;
  }
  if (!v.isObject()) {  // undefined, null, symbol
    out = nullptr;
    return true;
  }

  ::js::AutoCheckRecursionLimit recursion(cx);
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
    out = json::Value::array();
    JS::RootedValue element(cx);
    for (uint32_t i = 0; i < length; ++i) {
      if (!JS_GetElement(cx, obj, i, &element)) return false;
      json::Value item;
      if (!FromJsImpl(cx, element, item, ancestors)) return false;
      out.push_back(std::move(item));
    }
    ancestors.popBack();
    return true;
  }

  bool isDate = false;
  if (!JS::ObjectIsDate(cx, obj, &isDate)) return false;
  if (isDate) {
    bool valid = false;
    if (!::js::DateIsValid(cx, obj, &valid)) return false;
    if (!valid) {
      out = nullptr;
    } else {
      JS::RootedValue iso(cx);
      if (!JS_CallFunctionName(cx, obj, "toISOString", JS::HandleValueArray::empty(), &iso)) return false;
      if (!FromJsImpl(cx, iso, out, ancestors)) return false;
    }
    ancestors.popBack();
    return true;
  }

  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return false;
  out = json::Value::object();
  JS::RootedValue key(cx);
  JS::RootedValue member(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    if (!JS_IdToValue(cx, ids[i], &key)) return false;
    JSString* keyString = JS::ToString(cx, key);
    if (!keyString) return false;
    std::string name;
    if (!StringToUtf8(cx, keyString, name)) return false;
    if (!JS_GetPropertyById(cx, obj, ids[i], &member)) return false;
    json::Value item;
    if (!FromJsImpl(cx, member, item, ancestors)) return false;
    out[std::move(name)] = std::move(item);
  }
  ancestors.popBack();
  return true;
}

}  // namespace

bool StringToUtf8(JSContext* cx, JSString* s, std::string& out) {
  JS::RootedString str(cx, s);
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return false;
  out.resize(JS::GetDeflatedUTF8StringLength(linear));
  size_t written = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  out.resize(written);
  return true;
}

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
        if (!JS_DefinePropertyById(cx, object, id, member, JSPROP_ENUMERATE)) return false;
      }
      out.setObject(*object);
      return true;
    }
  }
  out.setNull();
  return true;
}

bool FromJs(JSContext* cx, JS::HandleValue v, json::Value& out) {
  JS::RootedVector<JSObject*> ancestors(cx);
  return FromJsImpl(cx, v, out, &ancestors);
}

}  // namespace svc::script::internal
