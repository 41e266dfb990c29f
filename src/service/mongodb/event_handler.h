// EventHandlerMongo: the typed form of an event handler record as the
// platform stores it ("_id", "handlerName", "event", "settings", "type").
#pragma once

#include <string>

#include "service/errors/errors.h"
#include "service/mongodb/document.h"

namespace svc::mongodb {

struct EventHandlerMongo {
  std::string ID;           // JSON "id", stored as "_id"
  std::string HandlerName;  // "handlerName"
  std::string Event;        // "event"
  Document Settings;        // "settings"
  std::string Type;         // "type"
};

// Decodes a record read from the store, its "_id" already read as "id". A
// missing or null field stays empty; an object identifier reads as its hex
// text; any other type mismatch is an error.
errors::Result<EventHandlerMongo> DecodeEventHandler(const Document& doc);

}  // namespace svc::mongodb
