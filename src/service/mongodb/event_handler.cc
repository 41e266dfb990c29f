/*
 * Builds an EventHandlerMongo from a document field by field, stopping at the first field whose
 * type does not fit.
 */
#include "service/mongodb/event_handler.h"

namespace svc::mongodb {

namespace {

errors::Status ReadText(const Document& doc, const char* key, std::string& out) {
  const Value* v = doc.Find(key);
  // Leaves out as it was, which for a fresh record means empty.
  if (v == nullptr || v->IsNull()) return errors::Ok();
  if (const std::string* s = v->AsString()) {
    out = *s;
  } else if (const ObjectId* o = v->Get<ObjectId>()) {
    out = o->Hex();
  } else {
    return errors::Fail(std::string("cannot decode ") + key + " " + ToExtendedJson(*v) + " into a string");
  }
  return errors::Ok();
}

}  // namespace

errors::Result<EventHandlerMongo> DecodeEventHandler(const Document& doc) {
  EventHandlerMongo h;
  // Each key is paired with the member it fills, so another text field needs just another pair.
  for (auto [key, out] :
       {std::pair{"id", &h.ID}, {"handlerName", &h.HandlerName}, {"event", &h.Event}, {"type", &h.Type}}) {
    if (auto s = ReadText(doc, key, *out); !s) return errors::Fail(s.error());
  }
  if (const Value* v = doc.Find("settings"); v != nullptr && !v->IsNull()) {
    if (!v->IsDocument()) return errors::Fail("cannot decode settings " + ToExtendedJson(*v) + " into a document");
    h.Settings = *v->AsDocument();
  }
  return h;
}

}  // namespace svc::mongodb
