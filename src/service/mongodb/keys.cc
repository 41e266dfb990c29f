/*
 * Walks a document tree recursively and renames identifier keys in place, the Document and Value
 * overloads calling each other down to the leaves.
 */
#include "service/mongodb/internal/keys.h"

namespace svc::mongodb {

Document& ConvertKeyUnderlineID(Document& d) {
  for (auto& entry : d) ConvertKeyUnderlineID(entry.second);
  d.Rename("_id", "id");
  return d;
}

Value& ConvertKeyUnderlineID(Value& v) {
  if (Document* d = v.AsDocument()) {
    ConvertKeyUnderlineID(*d);
  } else if (Array* a = v.AsArray()) {
    for (Value& e : *a) ConvertKeyUnderlineID(e);
  }
  return v;
}

Document& ConvertKeyID(Document& d) {
  for (auto& entry : d) ConvertKeyUnderlineID(entry.second);
  d.Rename("id", "_id");
  return d;
}

Value& ConvertKeyID(Value& v) {
  if (Document* d = v.AsDocument()) {
    ConvertKeyID(*d);
  } else if (Array* a = v.AsArray()) {
    // Documents inside an array count as nested, even when the array is the top value.
    for (Value& e : *a) ConvertKeyUnderlineID(e);
  }
  return v;
}

}  // namespace svc::mongodb
