// Key normalisation between the store and the platform's documents: the
// store keys a document by "_id", the platform's JSON speaks of "id".
//
// Both functions change the given value in place and return it; neither
// fails. Values of every other kind (identifiers, dates...) move to their new
// key unchanged.
#pragma once

#include "service/mongodb/document.h"

namespace svc::mongodb {

// Reading direction, over the whole tree: every "_id" key becomes "id".
// When a document holds both, "id" ends up with what "_id" held.
Value& ConvertKeyUnderlineID(Value& v);
Document& ConvertKeyUnderlineID(Document& d);

// Writing direction: only a top-level "id" becomes "_id" (it wins over an
// existing "_id"); everything below is converted the reading way, so nested
// documents never gain an "_id" from here.
Value& ConvertKeyID(Value& v);
Document& ConvertKeyID(Document& d);

}  // namespace svc::mongodb
