// Documents as the store keeps them: an ordered tree whose leaves hold every
// BSON type without loss. Object identifiers, dates, 64-bit integers and
// binary data have their own alternatives; any rarer type (timestamp,
// decimal128, regular expression, code, min/max key...) travels as its raw
// element bytes, so a document read and written back is byte-for-byte the
// same value.
//
// Keys keep the order in which they were added (stages and update operators
// depend on it). Plain values: copying copies the whole tree; not
// synchronised, one thread per tree at a time.
#pragma once

#include <bson/bson.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/errors/errors.h"

namespace svc::mongodb {

class Value;
using Array = std::vector<Value>;

struct ObjectId {
  std::array<uint8_t, 12> Bytes{};

  // A fresh identifier from the driver's generator (time, process, counter).
  static ObjectId New();
  // nullopt unless hex is 24 hexadecimal digits.
  static std::optional<ObjectId> FromHex(std::string_view hex);
  // 24 lower-case hexadecimal digits.
  std::string Hex() const;
  bool operator==(const ObjectId&) const = default;
};

// Milliseconds since the Unix epoch, UTC.
struct DateTime {
  int64_t Millis = 0;
  bool operator==(const DateTime&) const = default;
};

struct Binary {
  uint8_t Subtype = 0;
  std::string Data;
  bool operator==(const Binary&) const = default;
};

// A value of a type without its own alternative: the BSON bytes of a
// document holding that value alone under the empty key.
struct RawValue {
  std::string Bytes;
  bson_type_t Type() const;
  bool operator==(const RawValue&) const = default;
};

class Document {
 public:
  using Entry = std::pair<std::string, Value>;

  Document() = default;
  Document(std::initializer_list<Entry> entries);

  // Defined below Value: instantiating std::pair<std::string, Value> while
  // Value is incomplete fixes its assignment as deleted (clang).
  bool empty() const;
  size_t size() const;
  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;
  // The value under key; a null entry is appended when the key is missing.
  Value& operator[](std::string_view key);
  // Replaces the value of an existing key in its place, else appends.
  void Set(std::string key, Value v);
  // Puts key first, removing any entry it had elsewhere.
  void Prepend(std::string key, Value v);
  bool Erase(std::string_view key);
  // Moves the value of `from` to the key `to` at the position of `from`;
  // an entry that `to` had elsewhere is dropped. False when `from` is missing.
  bool Rename(std::string_view from, std::string to);
  std::vector<std::string> Keys() const;
  const std::vector<Entry>& Entries() const { return entries_; }

  // Order-sensitive: the same keys in the same order with equal values.
  bool operator==(const Document& o) const;

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int32_t, int64_t, double, std::string, Document, Array, ObjectId,
                               DateTime, Binary, RawValue>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int32_t i) : v_(i) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Document d) : v_(std::move(d)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(ObjectId o) : v_(o) {}
  Value(DateTime t) : v_(t) {}
  Value(Binary b) : v_(std::move(b)) {}
  Value(RawValue r) : v_(std::move(r)) {}

  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  T* Get() {
    return std::get_if<T>(&v_);
  }
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  bool IsNull() const { return Is<std::nullptr_t>(); }
  bool IsDocument() const { return Is<Document>(); }
  bool IsArray() const { return Is<Array>(); }
  Document* AsDocument() { return Get<Document>(); }
  const Document* AsDocument() const { return Get<Document>(); }
  Array* AsArray() { return Get<Array>(); }
  const Array* AsArray() const { return Get<Array>(); }
  const std::string* AsString() const { return Get<std::string>(); }

  Storage& AsVariant() { return v_; }
  const Storage& AsVariant() const { return v_; }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Storage v_;
};

inline bool Document::empty() const { return entries_.empty(); }
inline size_t Document::size() const { return entries_.size(); }
inline std::vector<Document::Entry>::iterator Document::begin() { return entries_.begin(); }
inline std::vector<Document::Entry>::iterator Document::end() { return entries_.end(); }
inline std::vector<Document::Entry>::const_iterator Document::begin() const { return entries_.begin(); }
inline std::vector<Document::Entry>::const_iterator Document::end() const { return entries_.end(); }

// ---- BSON conversion ----------------------------------------------------------

// Owns one bson_t.
class Bson {
 public:
  Bson() : b_(bson_new()) {}
  explicit Bson(bson_t* adopt) : b_(adopt) {}
  Bson(Bson&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bson& operator=(Bson&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  ~Bson() {
    if (b_ != nullptr) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

Bson ToBson(const Document& doc);
// An array as BSON: keys "0", "1", ...
Bson ArrayToBson(const Array& arr);
Document FromBson(const bson_t& b);
// Appends one value under key; false when the driver refuses it (too large).
bool AppendValue(bson_t* dst, std::string_view key, const Value& v);
// Reads the value the iterator is on.
Value ReadValue(const bson_iter_t& it);

// Extended JSON (canonical or relaxed) to a document: {"$oid": ...},
// {"$numberLong": ...}, {"$date": ...} and the like become typed values.
errors::Result<Document> ParseExtendedJson(std::string_view text);
// Relaxed extended JSON, for messages and test output.
std::string ToExtendedJson(const Document& doc);
std::string ToExtendedJson(const Value& v);

}  // namespace svc::mongodb
