// Template parts of json.h; include json.h, not this file.
#pragma once

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace svc::json {

namespace detail {

// "int64", "uint32", ... for error texts.
template <class I>
std::string IntegerTypeName() {
  return std::string(std::is_signed_v<I> ? "int" : "uint") + std::to_string(sizeof(I) * 8);
}

// The unqualified name of a record type for error texts.
std::string RecordTypeName(const std::type_info& t);

// "json: cannot unmarshal <what> into value of type <type>", where what is the
// kind of v ("string", "number", "number 1.5", "object", ...).
Error TypeError(const Value& v, std::string_view type, bool withNumber = false);
// Reads a whole number within [lo, hi] (as doubles; hi is rounded up to a
// power of two for 64-bit types, hence the strict comparison below).
Status ReadInteger(const Value& v, std::string_view type, double lo, double hiExclusive, double& out);
// Prefixes `key` to the field path of a type error (other errors unchanged).
Error InField(const Error& e, std::string_view key);
// Whether writing v and reading the text back gives v again: every number a
// finite double, every string and key well-formed UTF-8, nothing nested
// near the depth limits, nothing the writer refuses.
bool SameAfterRoundTrip(const Value& v);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept HasToJson = requires(const T& t) {
  { ToJson(t) } -> std::convertible_to<Ordered>;
};

}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Status ReadField(const Value& v, I& out) {
  if (v.is_null()) return {};
  // 2^63 and 2^64 are exact doubles; every integer type's max + 1 is one.
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hiEx = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  double d = 0;
  auto st = detail::ReadInteger(v, detail::IntegerTypeName<I>(), lo, hiEx, d);
  if (!st) return errors::Fail(st.error());
  out = static_cast<I>(d);
  return {};
}

template <class T>
Status ReadField(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return ReadField(v, *out);
}

template <class T>
Status ReadField(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return errors::Fail(detail::TypeError(v, "array"));
  out.clear();
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    auto st = ReadField(v[i], out[i]);
    if (!st) return errors::Fail(st.error());
  }
  return {};
}

namespace detail {
template <class M>
Status ReadMap(const Value& v, M& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return errors::Fail(TypeError(v, "map"));
  for (const auto& [k, item] : v.items()) {
    auto& slot = out[k];
    auto st = ReadField(item, slot);
    if (!st) return errors::Fail(InField(st.error(), k));
  }
  return {};
}
}  // namespace detail

template <class T>
Status ReadField(const Value& v, std::map<std::string, T, std::less<>>& out) {
  return detail::ReadMap(v, out);
}
template <class T>
Status ReadField(const Value& v, std::map<std::string, T>& out) {
  return detail::ReadMap(v, out);
}

template <class T>
requires requires(const Value& v, T& t) { FromJson(v, t); }
Status ReadField(const Value& v, T& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return errors::Fail(detail::TypeError(v, detail::RecordTypeName(typeid(T))));
  return FromJson(v, out);
}

template <class T>
Status ReadMember(const Value& obj, std::string_view key, T& out) {
  const Value* m = FindMember(obj, key);
  if (m == nullptr) return {};
  auto st = ReadField(*m, out);
  if (!st) return errors::Fail(detail::InField(st.error(), key));
  return {};
}

template <class T>
Ordered ToOrdered(const T& v) {
  if constexpr (std::is_same_v<T, Ordered>) {
    return v;
  } else if constexpr (std::is_same_v<T, Value>) {
    return Ordered(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Ordered(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return Ordered(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Ordered(std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return Ordered(nullptr);
    return ToOrdered(*v);
  } else if constexpr (detail::IsVector<T>::value) {
    Ordered a = Ordered::array();
    a.get_ref<Ordered::array_t&>().reserve(v.size());
    for (const auto& item : v) a.push_back(ToOrdered(item));
    return a;
  } else if constexpr (detail::IsStringMap<T>::value) {
    // Maps are written in byte order of their keys, whatever their comparator.
    std::vector<const typename T::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Ordered o = Ordered::object();
    for (auto* kv : items) o[kv->first] = ToOrdered(kv->second);
    return o;
  } else if constexpr (detail::HasToJson<T>) {
    return ToJson(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: give it an ADL ToJson");
  }
}

namespace detail {
// The writer's errors for a number and for too deep a nesting.
Error NumberError(double d);
Error DepthError();

// Writes a tree at the given depth, as Marshal writes it.
Status AppendTree(std::string& out, const Value& v, int depth);
Status AppendTree(std::string& out, const Ordered& v, int depth);
}  // namespace detail

template <class T>
Status AppendJson(std::string& out, const T& v, int depth) {
  if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Ordered>) {
    return detail::AppendTree(out, v, depth);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
    return {};
  } else if constexpr (std::is_arithmetic_v<T>) {
    const double d = static_cast<double>(v);
    if (!AppendNumber(out, d)) return errors::Fail(detail::NumberError(d));
    return {};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendQuoted(out, std::string_view(v));
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      out.append("null");
      return {};
    }
    return AppendJson(out, *v, depth);
  } else if constexpr (detail::IsVector<T>::value) {
    if (depth + 1 > kMaxDepth) return errors::Fail(detail::DepthError());
    if (v.empty()) {
      out.append("[]");
      return {};
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      if (auto st = AppendJson(out, item, depth + 1); !st) return errors::Fail(st.error());
    }
    out.push_back(']');
    return {};
  } else if constexpr (detail::IsStringMap<T>::value) {
    // In byte order of the keys, whatever the map's comparator, as ToOrdered.
    std::vector<const typename T::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    MemberWriter w(out, depth);
    for (auto* kv : items) w(kv->first, kv->second);
    return w.Close();
  } else if constexpr (HasWriteJson<T>) {
    return WriteJson(out, v, depth);
  } else if constexpr (detail::HasToJson<T>) {
    return detail::AppendTree(out, ToJson(v), depth);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: give it an ADL ToJson");
  }
}

template <class T>
MemberWriter& MemberWriter::operator()(std::string_view key, const T& field) {
  if (!status_) return *this;
  Key(key);
  if (auto st = AppendJson(out_, field, depth_); !st) status_ = errors::Fail(st.error());
  return *this;
}

template <class T>
Result<std::string> Marshal(const T& v) {
  if constexpr (HasWriteJson<T>) {
    std::string out;
    if (auto st = WriteJson(out, v, 0); !st) return errors::Fail(st.error());
    return out;
  } else {
    return Marshal(ToOrdered(v));
  }
}

template <class T>
Status Unmarshal(std::string_view text, T& out) {
  auto parsed = Unmarshal(text);
  if (!parsed) return errors::Fail(parsed.error());
  if constexpr (std::is_same_v<T, Value>) {
    out = std::move(*parsed);
    return {};
  } else {
    return ReadField(*parsed, out);
  }
}

template <class Dst, class Src>
Status CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) return errors::Fail("dst cannot be nil");
  if (src == nullptr) return errors::Fail("src cannot be nil");
  if constexpr (std::is_same_v<Src, Value>) {
    // A tree that the text would give back unchanged is read as it is: the
    // same outcome without writing and parsing it.
    if (detail::SameAfterRoundTrip(*src)) {
      Status st;
      if constexpr (std::is_same_v<Dst, Value>) {
        *dst = *src;
      } else {
        st = ReadField(*src, *dst);
      }
      if (!st) return errors::Fail("unable to unmarshal into dst: " + st.error().Text());
      return {};
    }
  }
  Result<std::string> text;
  if constexpr (std::is_same_v<Src, Value> || std::is_same_v<Src, Ordered>) {
    text = Marshal(*src);
  } else {
    text = Marshal(ToOrdered(*src));
  }
  if (!text) return errors::Fail("unable to marshal src: " + text.error().Text());
  auto st = Unmarshal(*text, *dst);
  if (!st) return errors::Fail("unable to unmarshal into dst: " + st.error().Text());
  return {};
}

}  // namespace svc::json
