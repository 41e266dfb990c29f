// Template filling and configuration conversion.
//
// TemplateParse fills one configuration string: script fragments first
// ({#...#}, <js>...</js>), then variable placeholders (${...}, {{...}}). Each
// distinct fragment or placeholder of the string is resolved once, and the
// string is rebuilt in one pass (inserted text is never searched again by
// that pass), so the cost grows with the string's length, not with the
// square of its placeholders. A string that is exactly one fragment or one
// placeholder yields the native value (number, string, boolean, null, map or
// list); otherwise the result is text.
//
// After the fragments, the string is searched for placeholders again, and
// those that the scripts' text results bring are filled like the rest,
// wherever a script got that text from: a variable holding "${x}" that a
// fragment passes on makes the look-up of x. A whole-string fragment's
// result is final, and so is the text a placeholder inserts.
//
// Inside a fragment, every placeholder occurrence is looked up (each is its
// own look-up) and stands for a read of its value; a fragment that names no
// variable is not run and stands for its own text.
//
// ConvertVariable walks a whole configuration tree, filling every string and
// turning the marker "@#$" into "$" in keys (at every depth) and in string
// results.
//
// A Resolver holds its options and the platform look-ups it is given; it
// keeps no other state, so one may serve several threads at once (each call
// on its own tree) as far as its look-ups allow (lookups.h), and resolvers
// with different options may run side by side.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/lookups.h"
#include "service/flow/variable.h"
#include "service/json/json.h"
#include "service/script/engine.h"

namespace svc::flow {

struct Options {
  // Script evaluation settings used by TemplateScript.
  script::Options Script;
  // Bytes of text a converted configuration may hold: its strings and keys,
  // and what each placeholder or fragment that stands for a whole string
  // gives, counted as JSON text. Checked before a string is built, so an
  // over-large expansion is refused before it takes the memory.
  size_t ConfigLimitBytes = size_t{16} << 20;
  // The time "#$time" shows. Unset: the system clock. Scripts read theirs
  // from Script.Now.
  std::optional<std::chrono::system_clock::time_point> Now;
};

// Resolves configurations with one set of options and one set of platform
// look-ups, as described at the top of this file. Immutable once built.
class Resolver {
 public:
  // `lookups` must outlive the resolver.
  Resolver(Options options, Lookups& lookups) : options_(std::move(options)), sources_{lookups, options_.Now} {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  const Options& options() const { return options_; }
  // What the variable look-ups of this resolver read (variable.h).
  const VariableSources& sources() const { return sources_; }

  errors::Result<json::Value> TemplateParse(const Context& ctx, std::string_view templateStr,
                                            std::string_view variables) const;
  // Fills the placeholders of one string, leaving script fragments as they
  // are.
  errors::Result<json::Value> TemplateVariable(const Context& ctx, std::string_view templateStr,
                                               std::string_view variables) const;
  // Runs one fragment source; a source that names no variable is not run and
  // stands for its own text.
  errors::Result<script::ScriptValue> TemplateScript(const Context& ctx, std::string_view templateStr,
                                                     std::string_view variables) const;

  // Converts `config` in place and returns it. Errors:
  // "替换模版[<the unconverted string>]数据错误,<the inner error>";
  // "the converted configuration is larger than <ConfigLimitBytes> bytes";
  // a tree nested more than 1000 maps and lists deep is refused before its
  // deeper strings are filled. The walk does not recurse.
  errors::Result<json::Value> ConvertVariable(const Context& ctx, std::string_view variables, json::Value config) const;

 private:
  const Options options_;
  const VariableSources sources_;
};

}  // namespace svc::flow
