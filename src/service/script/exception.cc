#include "service/script/internal/exception.h"

#include <fmt/format.h>

#include "service/script/internal/convert.h"

namespace svc::script::internal {
namespace {

// The first kMaxReasonChars characters of s and an ellipsis, read without
// flattening s.
JSString* Shortened(JSContext* cx, JS::HandleString s) {
  std::string head;
  size_t read = 0;
  if (!Utf8Prefix(cx, s, kMaxReasonChars, head, read)) return nullptr;
  head += "…";
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(head.data(), head.size()));
}

// The exception with its text cut to kMaxReasonChars: a thrown string, or
// the message of an error object (re-made as an error of the same kind).
// Anything else, or anything short enough, is returned as it is.
JS::Value ShortenedException(JSContext* cx, JS::HandleValue exception) {
  if (exception.isString()) {
    JS::RootedString text(cx, exception.toString());
    if (JS_GetStringLength(text) <= kMaxReasonChars) return exception;
    JSString* cut = Shortened(cx, text);
    return cut ? JS::StringValue(cut) : exception.get();
  }
  const mozilla::Maybe<JSExnType> kind = JS_GetErrorType(exception);
  if (kind.isNothing()) return exception;
  JS::RootedObject error(cx, &exception.toObject());
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> message(cx);
  if (!JS_GetOwnPropertyDescriptor(cx, error, "message", &message)) {
    JS_ClearPendingException(cx);
    return exception;
  }
  if (message.isNothing() || !message->hasValue() || !message->value().isString()) return exception;
  JS::RootedString text(cx, message->value().toString());
  if (JS_GetStringLength(text) <= kMaxReasonChars) return exception;
  JS::RootedString cut(cx, Shortened(cx, text));
  JS::RootedString file(cx, JS_GetEmptyString(cx));
  JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx, mozilla::Nothing());
  JS::RootedValue shortened(cx);
  if (!cut || !JS::CreateError(cx, *kind, nullptr, file, 0, 0, nullptr, cut, cause, &shortened)) {
    JS_ClearPendingException(cx);
    return exception;
  }
  return shortened;
}

}  // namespace

std::string TakeExceptionReason(JSContext* cx) {
  JS::ExceptionStack thrown(cx);
  if (!JS::StealPendingExceptionStack(cx, &thrown)) return "unknown error";
  JS::RootedValue exception(cx, ShortenedException(cx, thrown.exception()));
  JS::ExceptionStack stack(cx, exception, thrown.stack());
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    return "unknown error";
  }
  std::string text = report.toStringResult() ? report.toStringResult().c_str() : "unknown error";
  if (const JSErrorReport* r = report.report(); r && r->lineno > 0) {
    text += fmt::format(" (line {}, column {})", r->lineno, r->column + 1);
  }
  return text;
}

}  // namespace svc::script::internal
