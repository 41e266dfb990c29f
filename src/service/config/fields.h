// Field lists of configuration records.
//
// Each record states its fields once, as a table of {name, member, how it
// is printed}, in declaration order:
//
//   constexpr auto FieldsOf(std::type_identity<Redis>) {
//     return std::tuple{Def("Type", &Redis::Type), ...,
//                       Def("Password", &Redis::Password, Shown::kSecret)};
//   }
//
// declared beside the record (it is found by argument-dependent lookup).
// Decoding and printing both walk that table (config.h), so a field cannot
// be decoded under one name and printed under another, or printed at all
// without being decoded. Standard library only.
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

namespace svc::config {

// How a field's value appears in the configuration print-out.
enum class Shown {
  kAsIs,
  kSecret,  // "******" unless empty (MaskSecret)
  kAddr,    // an address whose password is masked (MaskAddrPassword)
};

template <class R, class M>
struct FieldDef {
  std::string_view Name;
  M R::*Member;
  Shown Show = Shown::kAsIs;
};

template <class R, class M>
constexpr FieldDef<R, M> Def(std::string_view name, M R::*member, Shown show = Shown::kAsIs) {
  return {name, member, show};
}

// A record with a field table.
template <class T>
concept HasFields = requires {
  FieldsOf(std::type_identity<T>{});
};

// Calls f(name, field, shown) for each field of record in table order; the
// field is a const reference when record is const.
template <class R, class F>
requires HasFields<std::remove_const_t<R>>
void ForEachField(R& record, F&& f) {
  std::apply([&](const auto&... def) { (f(def.Name, record.*(def.Member), def.Show), ...); },
             FieldsOf(std::type_identity<std::remove_const_t<R>>{}));
}

}  // namespace svc::config
