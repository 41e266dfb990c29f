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
// Load runs all four for a record type that has a DecodeFields overload.
//
// Failures are values (LoadError); Fatal writes the one-line message with a
// date-time prefix and ends the process. Everything here is reentrant; the
// environment is read, never written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/config/sections.h"
#include "service/errors/errors.h"

namespace svc::config {

using errors::Error;
using errors::Result;
using errors::Status;
using errors::Fail;

// The parsed configuration: objects with lower-case keys in file order.
// Also the type the print-out is built in (field order is kept).
using Tree = nlohmann::ordered_json;

// Deepest nesting a configuration may have.
inline constexpr int kMaxDepth = 1000;
// Most values one configuration may expand to (YAML aliases repeat nodes).
inline constexpr std::size_t kMaxNodes = 1000000;

// ---- Locating ---------------------------------------------------------------

struct Source {
  std::vector<std::string> places;  // directories, searched in order
  std::string name = "config";      // base name
  std::string type = "env";         // parser chosen by the path's extension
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

// Each section record has one of these (and so does any record built from
// them): it calls d.Field for every field in declaration order.
void DecodeFields(Decoder& d, const Tree& obj, Log& out);
void DecodeFields(Decoder& d, const Tree& obj, Mongo& out);
void DecodeFields(Decoder& d, const Tree& obj, Influx& out);
void DecodeFields(Decoder& d, const Tree& obj, Redis& out);
void DecodeFields(Decoder& d, const Tree& obj, HTTP& out);
void DecodeFields(Decoder& d, const Tree& obj, Root& out);
void DecodeFields(Decoder& d, const Tree& obj, CORS& out);
void DecodeFields(Decoder& d, const Tree& obj, GZIP& out);
void DecodeFields(Decoder& d, const Tree& obj, RateLimiter& out);
void DecodeFields(Decoder& d, const Tree& obj, MQ& out);
void DecodeFields(Decoder& d, const Tree& obj, MQTT& out);
void DecodeFields(Decoder& d, const Tree& obj, RabbitMQ& out);
void DecodeFields(Decoder& d, const Tree& obj, JWTAuth& out);
void DecodeFields(Decoder& d, const Tree& obj, API& out);
void DecodeFields(Decoder& d, const Tree& obj, Zeebe& out);
void DecodeFields(Decoder& d, const Tree& obj, Script& out);
void DecodeFields(Decoder& d, const Tree& obj, MySQL& out);
void DecodeFields(Decoder& d, const Tree& obj, Postgres& out);
void DecodeFields(Decoder& d, const Tree& obj, Sqlite3& out);

template <class T>
concept Record = requires(Decoder& d, const Tree& t, T& v) { DecodeFields(d, t, v); };

// Fills fields from the members of an object tree. A member that is absent
// or null leaves its field as it is; members nobody asks for are ignored.
// What each kind of field accepts:
//   text            any scalar, as written (numbers in their shortest form,
//                   booleans as true/false)
//   integer         a whole number, or a text that reads as one ("5", "-3",
//                   "+7", "4.0", "1e3"; "" is 0); outside the field's range
//                   (uint16_t included) is an error, so is a fraction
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

struct LoadError {
  enum class Kind {
    File,    // not found, unreadable, not parsable, unsupported type
    Decode,  // the tree does not fit the record
  };
  Kind kind;
  Error err;
  // The fixed text of the fatal message for this kind (ends in a blank).
  std::string_view Prefix() const;
};

// Locates, reads, parses and overrides (steps 1 to 3) for the given paths:
// every path adds its directory; the last one names the file and its type.
std::expected<Tree, LoadError> ReadTree(const std::vector<std::string>& paths);

// Steps 1 to 4 into a fresh T; out is assigned only on success.
template <Record T>
std::expected<void, LoadError> Load(const std::vector<std::string>& paths, T& out) {
  auto tree = ReadTree(paths);
  if (!tree) return std::unexpected(tree.error());
  T fresh{};
  Decoder d;
  DecodeFields(d, *tree, fresh);
  if (!d.Ok()) return std::unexpected(LoadError{LoadError::Kind::Decode, Error(d.ErrorText())});
  out = std::move(fresh);
  return {};
}

// Writes "YYYY/MM/DD HH:MM:SS " + prefix + " " + reason as one line on
// standard error (line breaks in reason become blanks) and exits with
// status 1 at once: no destructors, no exit handlers.
[[noreturn]] void Fatal(std::string_view prefix, std::string_view reason);
[[noreturn]] inline void Fatal(const LoadError& e) { Fatal(e.Prefix(), e.err.Text()); }

// ---- Printing ---------------------------------------------------------------
//
// Each section as an ordered object, fields in declaration order under their
// declared names; empty lists and absent optionals as null; credentials
// masked.

inline constexpr std::string_view kMask = "******";

// kMask for a non-empty secret, "" for an empty one.
std::string MaskSecret(std::string_view secret);
// The address with the password of its user information (scheme://user:
// password@host...) replaced by kMask; unchanged when it has none.
std::string MaskAddrPassword(std::string_view addr);

Tree ToJson(const Log& v);
Tree ToJson(const Mongo& v);
Tree ToJson(const Influx& v);
Tree ToJson(const Redis& v);
Tree ToJson(const HTTP& v);
Tree ToJson(const Root& v);
Tree ToJson(const CORS& v);
Tree ToJson(const GZIP& v);
Tree ToJson(const RateLimiter& v);
Tree ToJson(const MQ& v);
Tree ToJson(const MQTT& v);
Tree ToJson(const RabbitMQ& v);
Tree ToJson(const JWTAuth& v);
Tree ToJson(const API& v);
Tree ToJson(const Zeebe& v);
Tree ToJson(const Script& v);

// A list of texts as printed: null when empty.
Tree ListToJson(const std::vector<std::string>& v);

}  // namespace svc::config
