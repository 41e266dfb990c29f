// What a conversion resolved, told as it happens: each placeholder and each
// script fragment with the value it stood for, or the error that stopped it.
// For tools that show people what a configuration resolves to; the job path
// installs no trace, and then nothing is built for one.
//
// A trace travels in the context of the conversion, so only the calls made
// with that context report to it. It is called on the converting thread,
// in the order things are resolved: a fragment's own placeholders before
// the fragment, a string's fragments before the placeholders of what they
// left behind. Each distinct placeholder or fragment of one string is told
// once, as it is resolved once. A whole configuration, once converted, is
// told last, as kConfiguration with no text.
#pragma once

#include <functional>
#include <string_view>

#include "service/context/context.h"
#include "service/json/json.h"

namespace svc::flow {

struct Resolution {
  enum class Kind { kPlaceholder, kScript, kConfiguration };
  Kind What = Kind::kPlaceholder;
  std::string_view Text;               // as written, delimiters included
  const json::Value* Value = nullptr;  // what it stood for; null when it failed
  std::string_view Error;              // why it failed; empty when it did not
};

using TraceFunc = std::function<void(const Resolution&)>;

// A child of ctx whose conversions report to `trace`.
Context WithTrace(const Context& ctx, TraceFunc trace);

// The trace ctx carries, or null.
const TraceFunc* TraceOf(const Context& ctx);

}  // namespace svc::flow
