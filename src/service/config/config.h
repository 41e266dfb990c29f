// Loading a configuration file into a record.
//
// A configuration goes through four steps, each usable on its own:
//   1. Locate: AddPath turns a command-line path into a directory to search,
//      a base name and a file type; Find looks for base name + "." + each
//      known extension (json, toml, yaml, yml, properties, props, prop, hcl,
//      dotenv, env, ini) in each directory, then for the bare base name.
//   2. Parse: Parse reads JSON, YAML or TOML text into one Tree whose keys
//      are all lower case, so keys match field names without regard to case.
//      Nesting is bounded (kMaxDepth) before any recursive parser runs, and
//      the other listed types are refused as unsupported.
//   3. Override: ApplyEnv replaces every leaf present in the tree with the
//      environment variable named by its dotted upper-case path (LOG.LEVEL),
//      when that variable is set and not empty. Nothing is added.
//   4. Decode: a Decoder fills record fields leniently (numbers and booleans
//      written as text, comma-separated text for a list of texts) and
//      collects every mismatch as an error naming the field's path.
// Load runs all four for a record type: one with a field table (fields.h),
// or any type with a DecodeFields overload of its own.
//
// Failures are errors that tell their kind (ErrFile, ErrDecode); Fatal
// writes the one-line message with a date-time prefix chosen by that kind
// and ends the process. Everything here is reentrant; the environment is
// read, never written.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/config/fields.h"
#include "service/config/sections.h"
#include "service/errors/errors.h"

namespace svc::config {

using errors::Error;
using errors::Fail;
using errors::Result;
using errors::Status;

// The parsed configuration: objects with lower-case keys in file order.
// Also the type the print-out is built in (field order is kept).
using Tree = nlohmann::ordered_json;

// Deepest nesting a configuration may have.
inline constexpr int kMaxDepth = 1000;
// Most values one configuration may expand to (YAML aliases repeat nodes).
inline constexpr std::size_t kMaxNodes = 1000000;

// ---- Locating ---------------------------------------------------------------

struct Source {
  std::vector<std::string> Places;  // directories, searched in order
  std::string Name = "config";      // base name
  std::string Type = "env";         // parser chosen by the path's extension
};

// Adds one command-line path to src: its directory part (up to and including
// the last "/") becomes a place to search, the file name before its last "."
// the base name (kept when empty), the part after it the type (kept when
// empty). A file name without any "." is refused.
Status AddPath(Source& src, std::string_view path);

// The file to read, or an error naming the base name and the places searched.
Result<std::string> Find(const Source& src);

// ---- Parsing ----------------------------------------------------------------

// Parses text as a file of the given type ("json", "toml", "yaml", "yml";
// other known types are unsupported). The top level must be a mapping.
Result<Tree> Parse(std::string_view text, std::string_view type);

// ---- Overrides --------------------------------------------------------------

void ApplyEnv(Tree& root);

// ---- Decoding ---------------------------------------------------------------

class Decoder;

// Fills a record with a field table: d.Field for every field in table order.
// A record without a table may have a DecodeFields overload of its own.
template <HasFields T>
void DecodeFields(Decoder& d, const Tree& obj, T& out);

template <class T>
concept Record = requires(Decoder& d, const Tree& t, T& v) {
  DecodeFields(d, t, v);
};

// Fills fields from the members of an object tree. A member that is absent
// or null leaves its field as it is; members nobody asks for are ignored.
// What each kind of field accepts:
//   text            any scalar, as written (numbers in their shortest form,
//                   booleans as true/false)
//   integer         a whole number, or a text that reads as one ("5", "-3",
//                   "+7", "4.0", "1e3"; "" is 0); outside the field's range
//                   (uint16_t included) is an error, so is a fraction
//   fraction        a finite number, or a text that reads as one ("0.3",
//                   "1e-1"; "" is 0)
//   boolean         a boolean, a number (non-zero is true), or one of the
//                   texts 1 t T true TRUE True 0 f F false FALSE False ("" is
//                   false)
//   list of texts   a list of scalars; a text split at every comma, without
//                   trimming ("" is the empty list); any other scalar as a
//                   one-item list
//   section         a map
// Anything else is recorded as an error naming the field's dotted path.
class Decoder {
 public:
  void Field(const Tree& obj, std::string_view name, std::string& out);
  void Field(const Tree& obj, std::string_view name, bool& out);
  void Field(const Tree& obj, std::string_view name, int64_t& out);
  void Field(const Tree& obj, std::string_view name, uint64_t& out);
  void Field(const Tree& obj, std::string_view name, uint16_t& out);
  void Field(const Tree& obj, std::string_view name, double& out);
  void Field(const Tree& obj, std::string_view name, std::optional<int64_t>& out);
  void Field(const Tree& obj, std::string_view name, std::vector<std::string>& out);

  template <Record T>
  void Field(const Tree& obj, std::string_view name, T& out) {
    const Tree* v = Member(obj, name);
    if (v == nullptr) return;
    if (!v->is_object()) {
      Mismatch(name, "a map", *v);
      return;
    }
    const std::size_t mark = path_.size();
    path_ += path_.empty() ? std::string(name) : "." + std::string(name);
    DecodeFields(*this, *v, out);
    path_.resize(mark);
  }

  bool Ok() const { return errors_.empty(); }
  // Every mismatch found, in field order, joined into one line.
  std::string ErrorText() const;

 private:
  const Tree* Member(const Tree& obj, std::string_view name) const;
  std::string PathOf(std::string_view name) const;
  void Fail(std::string_view name, std::string text);
  void Mismatch(std::string_view name, std::string_view wanted, const Tree& got);
  template <class I>
  void Integer(const Tree& obj, std::string_view name, I& out, const char* what);

  std::string path_;
  std::vector<std::string> errors_;
};

// ---- Loading ----------------------------------------------------------------

// The kinds of load failure. An error from ReadTree or Load Is exactly one
// of them; its text is the reason alone.
extern const Error ErrFile;    // not found, unreadable, not parsable, unsupported type
extern const Error ErrDecode;  // the tree does not fit the record

// The fixed opening of the fatal message for a load error's kind (ends in a
// blank): "unable to decode into struct: " for ErrDecode, else "Fatal error
// config file: ".
std::string_view FatalPrefix(const Error& err);

// Locates, reads, parses and overrides (steps 1 to 3) for the given paths:
// every path adds its directory; the last one names the file and its type.
Result<Tree> ReadTree(const std::vector<std::string>& paths);

// Steps 1 to 4 into a fresh T; out is assigned only on success.
template <Record T>
Status Load(const std::vector<std::string>& paths, T& out) {
  auto tree = ReadTree(paths);
  if (!tree) return Fail(tree.error());
  T fresh{};
  Decoder d;
  DecodeFields(d, *tree, fresh);
  if (!d.Ok()) return Fail(Error::Wrap(d.ErrorText(), ErrDecode));
  out = std::move(fresh);
  return errors::Ok();
}

// Writes "YYYY/MM/DD HH:MM:SS " + prefix + " " + reason as one line on
// standard error (line breaks in reason become blanks) and exits with
// status 1 at once: no destructors, no exit handlers.
[[noreturn]] void Fatal(std::string_view prefix, std::string_view reason);
// The same for a load error, with the prefix of its kind.
[[noreturn]] inline void Fatal(const Error& err) { Fatal(FatalPrefix(err), err.Text()); }

// ---- Printing ---------------------------------------------------------------
//
// A record as an ordered object, its fields in table order under their
// names; empty lists and absent optionals as null; fields shown kSecret or
// kAddr masked.

inline constexpr std::string_view kMask = "******";

// kMask for a non-empty secret, "" for an empty one.
std::string MaskSecret(std::string_view secret);
// The address with the password of its user information (scheme://user:
// password@host...) replaced by kMask; unchanged when it has none.
std::string MaskAddrPassword(std::string_view addr);

// A list of texts as printed: null when empty.
Tree ListToJson(const std::vector<std::string>& v);

template <HasFields T>
Tree ToJson(const T& record);

// ---- Template definitions ---------------------------------------------------

template <HasFields T>
void DecodeFields(Decoder& d, const Tree& obj, T& out) {
  ForEachField(out, [&](std::string_view name, auto& field, Shown) { d.Field(obj, name, field); });
}

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class M>
Tree Printed(const M& v, Shown shown) {
  if constexpr (std::is_same_v<M, std::string>) {
    switch (shown) {
      case Shown::kSecret:
        return MaskSecret(v);
      case Shown::kAddr:
        return MaskAddrPassword(v);
      case Shown::kAsIs:
        break;
    }
    return v;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return ListToJson(v);
  } else if constexpr (kIsOptional<M>) {
    return v ? Tree(*v) : Tree(nullptr);
  } else if constexpr (HasFields<M>) {
    return ToJson(v);
  } else {
    static_assert(std::is_arithmetic_v<M>, "a field the print-out does not know");
    return Tree(v);
  }
}

}  // namespace detail

template <HasFields T>
Tree ToJson(const T& record) {
  Tree o = Tree::object();
  ForEachField(record, [&](std::string_view name, const auto& field, Shown shown) {
    o[std::string(name)] = detail::Printed(field, shown);
  });
  return o;
}

}  // namespace svc::config
