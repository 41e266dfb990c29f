/*
 * Implements an ordered document type and its conversion to and from BSON and extended JSON.
 * Document keeps its entries in insertion order and its methods keep keys unique, at the price of
 * a linear search. AppendValue and ReadValue are each other's inverse and recurse through nested
 * documents and arrays. A BSON type without a case of its own travels as a RawValue, a complete
 * BSON document with one element, and is written back from those bytes.
 */
#include "service/mongodb/document.h"

#include <cstring>

namespace svc::mongodb {

// ---- ObjectId ------------------------------------------------------------------

ObjectId ObjectId::New() {
  bson_oid_t oid;
  // A null context makes the driver use its default one for generating the id.
  bson_oid_init(&oid, nullptr);
  ObjectId out;
  std::memcpy(out.Bytes.data(), oid.bytes, 12);
  return out;
}

std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
  // The 12 bytes need exactly 24 hex digits. The copy into a std::string below is needed because
  // the driver parses a NUL-terminated string, which a string_view does not promise.
  if (hex.size() != 24) return std::nullopt;
  std::string s(hex);
  if (!bson_oid_is_valid(s.c_str(), s.size())) return std::nullopt;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, s.c_str());
  ObjectId out;
  std::memcpy(out.Bytes.data(), oid.bytes, 12);
  return out;
}

std::string ObjectId::Hex() const {
  bson_oid_t oid;
  std::memcpy(oid.bytes, Bytes.data(), 12);
  // 24 digits and the terminating NUL that the driver writes.
  char buf[25];
  bson_oid_to_string(&oid, buf);
  return std::string(buf, 24);
}

bson_type_t RawValue::Type() const {
  bson_t b;
  bson_iter_t it;
  // Bytes is parsed in place, without a copy. BSON_TYPE_EOD is the answer both for bytes that do
  // not parse and for a document without an element.
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size())) return BSON_TYPE_EOD;
  if (!bson_iter_init(&it, &b) || !bson_iter_next(&it)) return BSON_TYPE_EOD;
  return bson_iter_type(&it);
}

// ---- Document ------------------------------------------------------------------

Document::Document(std::initializer_list<Entry> entries) {
  // Going through Set keeps keys unique: {a:1, b:2, a:3} becomes {a:3, b:2}.
  for (const auto& e : entries) Set(e.first, e.second);
}

// The pointer refers into entries_, so adding or erasing an entry can invalidate it.
Value* Document::Find(std::string_view key) {
  for (auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

const Value* Document::Find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

// Reading a missing key through this operator adds it at the end with a default Value; use Find to
// look without changing the document.
Value& Document::operator[](std::string_view key) {
  if (Value* v = Find(key)) return *v;
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

void Document::Set(std::string key, Value v) {
  // An existing key keeps its position and only its value changes.
  if (Value* old = Find(key)) {
    *old = std::move(v);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(v));
}

void Document::Prepend(std::string key, Value v) {
  // Removes an older entry of that name first, so the key stays unique and moves to the front:
  // prepending b to {a, b} gives {b, a}.
  Erase(key);
  entries_.emplace(entries_.begin(), std::move(key), std::move(v));
}

bool Document::Erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool Document::Rename(std::string_view from, std::string to) {
  if (from == to) return Has(from);
  // The size serves as the "not found" index.
  size_t at = entries_.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == from) at = i;
  }
  if (at == entries_.size()) return false;
  // The renamed entry keeps its place and value, and another entry already called `to` is dropped:
  // renaming a to c in {a:1, b:2, c:3} gives {c:1, b:2}. Both carry the same name for a moment, so
  // the loop tells them apart by index; as keys are unique, it can stop at the first match.
  entries_[at].first = to;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i != at && entries_[i].first == to) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return true;
}

std::vector<std::string> Document::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.first);
  return keys;
}

// Compares entries in sequence, so {a:1, b:2} and {b:2, a:1} are not equal.
bool Document::operator==(const Document& o) const { return entries_ == o.entries_; }

// ---- BSON ------------------------------------------------------------------------

namespace {

// Stops at the first value that cannot be appended; the entries before it stay in dst.
bool AppendDocument(bson_t* dst, const Document& doc) {
  for (const auto& [k, v] : doc) {
    if (!AppendValue(dst, k, v)) return false;
  }
  return true;
}

bool AppendArray(bson_t* dst, const Array& arr) {
  for (size_t i = 0; i < arr.size(); ++i) {
    // BSON stores an array as a document whose keys are the decimal positions "0", "1", "2".
    const std::string key = std::to_string(i);
    if (!AppendValue(dst, key, arr[i])) return false;
  }
  return true;
}

}  // namespace

// The key's length is passed with each append because a string_view need not end in NUL. False
// means that the driver refused the value or that a RawValue did not parse.
bool AppendValue(bson_t* dst, std::string_view key, const Value& v) {
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return bson_append_null(dst, k, kl);
        } else if constexpr (std::is_same_v<T, bool>) {
          return bson_append_bool(dst, k, kl, x);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return bson_append_int32(dst, k, kl, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return bson_append_int64(dst, k, kl, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return bson_append_double(dst, k, kl, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The explicit length keeps NUL bytes inside the string, which a C string would cut off.
          return bson_append_utf8(dst, k, kl, x.data(), static_cast<int>(x.size()));
        } else if constexpr (std::is_same_v<T, Document>) {
          bson_t child;
          if (!bson_append_document_begin(dst, k, kl, &child)) return false;
          bool ok = AppendDocument(&child, x);
          // The child writes into dst's buffer, so it has to be closed even when an entry failed.
          // That is why the end call stands before `&& ok`: the other order would skip it.
          return bson_append_document_end(dst, &child) && ok;
        } else if constexpr (std::is_same_v<T, Array>) {
          bson_t child;
          if (!bson_append_array_begin(dst, k, kl, &child)) return false;
          bool ok = AppendArray(&child, x);
          return bson_append_array_end(dst, &child) && ok;
        } else if constexpr (std::is_same_v<T, ObjectId>) {
          bson_oid_t oid;
          std::memcpy(oid.bytes, x.Bytes.data(), 12);
          return bson_append_oid(dst, k, kl, &oid);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return bson_append_date_time(dst, k, kl, x.Millis);
        } else if constexpr (std::is_same_v<T, Binary>) {
          return bson_append_binary(dst, k, kl, static_cast<bson_subtype_t>(x.Subtype),
                                    reinterpret_cast<const uint8_t*>(x.Data.data()),
                                    static_cast<uint32_t>(x.Data.size()));
        } else {
          // The remaining alternative is RawValue. The iterator moves to its single element, and
          // bson_append_iter copies type and value under the new key in place of the stored one.
          bson_t b;
          bson_iter_t it;
          if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(x.Bytes.data()), x.Bytes.size())) return false;
          if (!bson_iter_init(&it, &b) || !bson_iter_next(&it)) return false;
          return bson_append_iter(dst, k, kl, &it);
        }
      },
      v.AsVariant());
}

Value ReadValue(const bson_iter_t& cit) {
  // Works on a copy, so the caller's iterator keeps its position and can go on with
  // bson_iter_next.
  bson_iter_t it = cit;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_NULL:
      return Value(nullptr);
    case BSON_TYPE_BOOL:
      return Value(bson_iter_bool(&it));
    case BSON_TYPE_INT32:
      return Value(bson_iter_int32(&it));
    case BSON_TYPE_INT64:
      return Value(static_cast<int64_t>(bson_iter_int64(&it)));
    case BSON_TYPE_DOUBLE:
      return Value(bson_iter_double(&it));
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      return Value(std::string(s, len));
    }
    case BSON_TYPE_DOCUMENT: {
      // Entries are added with Set, so for a key repeated in the BSON the last value wins, at the
      // position of the first.
      Document d;
      bson_iter_t child;
      if (bson_iter_recurse(&it, &child)) {
        while (bson_iter_next(&child))
          d.Set(std::string(bson_iter_key(&child), bson_iter_key_len(&child)), ReadValue(child));
      }
      return Value(std::move(d));
    }
    case BSON_TYPE_ARRAY: {
      // Only the order of the elements counts; their keys are not read, and AppendArray numbers
      // them afresh.
      Array a;
      bson_iter_t child;
      if (bson_iter_recurse(&it, &child)) {
        while (bson_iter_next(&child)) a.push_back(ReadValue(child));
      }
      return Value(std::move(a));
    }
    case BSON_TYPE_OID: {
      ObjectId o;
      std::memcpy(o.Bytes.data(), bson_iter_oid(&it)->bytes, 12);
      return Value(o);
    }
    case BSON_TYPE_DATE_TIME:
      return Value(DateTime{bson_iter_date_time(&it)});
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &sub, &len, &data);
      return Value(Binary{static_cast<uint8_t>(sub), std::string(reinterpret_cast<const char*>(data), len)});
    }
    default: {
      // Wraps any other type, such as a timestamp or a regular expression, in a one-element
      // document with an empty key, the form that RawValue::Type and AppendValue expect.
      bson_t tmp = BSON_INITIALIZER;
      bson_append_iter(&tmp, "", 0, &it);
      // Copies the bytes out before tmp, which owns them, is destroyed.
      RawValue r{std::string(reinterpret_cast<const char*>(bson_get_data(&tmp)), tmp.len)};
      bson_destroy(&tmp);
      return Value(std::move(r));
    }
  }
}

Bson ToBson(const Document& doc) {
  Bson b;
  AppendDocument(b.get(), doc);
  return b;
}

Bson ArrayToBson(const Array& arr) {
  Bson b;
  AppendArray(b.get(), arr);
  return b;
}

Document FromBson(const bson_t& b) {
  Document d;
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return d;
  while (bson_iter_next(&it)) d.Set(std::string(bson_iter_key(&it), bson_iter_key_len(&it)), ReadValue(it));
  return d;
}

errors::Result<Document> ParseExtendedJson(std::string_view text) {
  bson_error_t err{};
  bson_t* b =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &err);
  if (b == nullptr) return errors::Fail(std::string(err.message));
  Bson owned(b);
  return FromBson(*owned.get());
}

std::string ToExtendedJson(const Document& doc) {
  Bson b = ToBson(doc);
  size_t len = 0;
  // Relaxed form: an int32 of 5 is written as plain 5, not as {"$numberInt": "5"}. The buffer
  // belongs to the caller, so it is copied and then released with bson_free.
  char* s = bson_as_relaxed_extended_json(b.get(), &len);
  std::string out(s, len);
  bson_free(s);
  return out;
}

std::string ToExtendedJson(const Value& v) {
  // The driver's writer takes whole documents only, so the value is wrapped under a one-letter key
  // and the wrapper is cut off again.
  Document wrap;
  wrap.Set("v", v);
  std::string s = ToExtendedJson(wrap);
  // {"v" : X } -> X
  auto colon = s.find(':');
  if (colon == std::string::npos || s.size() < colon + 4) return s;
  // For `{ "v" : 5 }` the colon is at 6 and the size is 11, so one character from position 8 is
  // taken: "5". The 4 covers the colon, the space after it and the closing " }". The first colon
  // is always the wrapper's, so colons inside the value do no harm.
  return s.substr(colon + 2, s.size() - colon - 4);
}

}  // namespace svc::mongodb
