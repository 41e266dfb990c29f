// The engine's headers, in one place: the build must never define DEBUG
// around them (its configuration header refuses it), and warnings in them
// are not ours to fix.
#pragma once

#ifdef DEBUG
#error "DEBUG must not be defined when building against the JavaScript engine"
#endif

#pragma GCC system_header

#include <js/AllocPolicy.h>
#include <js/Array.h>
#include <js/BigInt.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCVector.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/MemoryCallbacks.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <js/UniquePtr.h>
#include <js/experimental/JSStencil.h>
#include <js/experimental/TypedData.h>
#include <js/friend/StackLimits.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <mozilla/RefPtr.h>

namespace js::gc {
// An object whose getters read the collector's counters: "gcBytes", and
// "mallocBytes", the bytes this runtime has allocated with malloc for its
// cells (string characters, object slots and elements, array buffer
// contents), summed over its zones without walking the heap. Exported by the
// engine (its shell's performance.mozMemory is built on it) but not declared
// in the installed headers, hence declared here; mozjs-102 is pinned.
JS_PUBLIC_API JSObject* NewMemoryInfoObject(JSContext* cx);
}  // namespace js::gc
