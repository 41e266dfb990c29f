// The endpoints: thin compositions of an address and one primitive.
#include <string>

#include "service/api/api.h"
#include "service/json/json.h"

namespace svc::api {
namespace {

// What each member shape sends: method, whether the id follows the base
// path, whether the query document goes out as the "query" parameter.
struct ShapeRow {
  api::Shape Shape;
  api::Method Method;
  bool WithId;
  bool WithQuery;
};
// RowOf falls back on the first row, so FindQuery, a plain GET, has to stay there: with Save in
// front, a shape without a row would go out as a POST.
constexpr ShapeRow kShapes[] = {
    {Shape::FindQuery, Method::Get, false, true},    {Shape::FindById, Method::Get, true, false},
    {Shape::Save, Method::Post, false, false},       {Shape::DelById, Method::Delete, true, false},
    {Shape::UpdateById, Method::Patch, true, false}, {Shape::ReplaceById, Method::Put, true, false},
};

// Searches by shape instead of indexing, so the rows need not follow the order of the enum. The
// reference points into a constant with static storage and stays valid after the return.
const ShapeRow& RowOf(Shape s) {
  for (const auto& row : kShapes) {
    if (row.Shape == s) return row;
  }
  return kShapes[0];
}

// Spells the flag out in both cases: false is sent as the text "false", not left out.
Params Archive(bool archive) { return {{"archive", archive ? "true" : "false"}}; }

}  // namespace

// Puts the query document into the parameters, fills the pattern and builds the address, then
// hands over to the primitive for the method. A document or path that fails returns its error
// before a primitive is called, so nothing is sent and headers stay as they were. The primitive
// gets the caller's own headers, not a copy, and can change them.
Status Client::Request(const Context& ctx, Method method, Service s, std::string_view pattern,
                       std::initializer_list<std::string_view> values, Headers& headers, const Data* query,
                       Params params, const Data& body, Dest result) {
  // Null means that no "query" parameter is added. A given document joins the parameters already
  // there, as in FindWarnQuery, which sends "archive" beside it.
  if (query != nullptr) {
    auto text = query->Json();
    if (!text) return errors::Fail(text.error());
    params["query"] = std::move(*text);
  }
  auto path = FillPath(pattern, values);
  if (!path) return errors::Fail(path.error());
  Url url = Address(s, std::move(*path), params);
  switch (method) {
    // Get and Delete take no body, so one passed to Request is dropped for them.
    case Method::Get:
      return Get(ctx, url, headers, std::move(result));
    case Method::Post:
      return Post(ctx, url, headers, body, std::move(result));
    case Method::Put:
      return Put(ctx, url, headers, body, std::move(result));
    case Method::Patch:
      return Patch(ctx, url, headers, body, std::move(result));
    case Method::Delete:
      return Delete(ctx, url, headers, std::move(result));
  }
  // A value outside the enum is refused here, whereas MethodName answers GET for it.
  return errors::Fail("unknown method");
}

// Turns a family and a shape into one Request. For DelById with id "7" the row gives Delete with
// WithId set, so the pattern is the family's base plus "/%s", "7" is its value, and a query passed
// in is withheld because WithQuery is false.
Status Client::Member(const Context& ctx, const Family& fam, Shape shape, Headers& headers, std::string_view id,
                      const Data* query, const Data& body, Params extra, Dest result) {
  const ShapeRow& row = RowOf(shape);
  // A local copy, since the suffix must not touch the shared family. Request takes it as a view,
  // which holds because this string lives until the call returns.
  std::string pattern(fam.Base);
  if (row.WithId) pattern += "/%s";
  return Request(ctx, row.Method, fam.Service, pattern, {id}, headers, row.WithQuery ? query : nullptr,
                 std::move(extra), body, std::move(result));
}

// ---- Data and command endpoints ---------------------------------------------

Status Client::GetLatest(const Context& ctx, Headers& headers, const Data& query, Dest result) {
  return Request(ctx, Method::Get, Service::Core, "core/data/latest", {}, headers, &query, {}, {}, std::move(result));
}
Status Client::PostLatest(const Context& ctx, Headers& headers, const Data& query, Dest result) {
  // The document goes in the body slot and the query pointer stays null; otherwise it would land
  // in the URL as well.
  return Request(ctx, Method::Post, Service::Core, "core/data/latest", {}, headers, nullptr, {}, query,
                 std::move(result));
}
Status Client::GetQuery(const Context& ctx, Headers& headers, const Data& query, Dest result) {
  return Request(ctx, Method::Get, Service::Core, "core/data/query", {}, headers, &query, {}, {}, std::move(result));
}
Status Client::PostQuery(const Context& ctx, Headers& headers, const Data& query, Dest result) {
  return Request(ctx, Method::Post, Service::Core, "core/data/query", {}, headers, nullptr, {}, query,
                 std::move(result));
}
Status Client::ChangeCommand(const Context& ctx, Headers& headers, std::string_view id, const Data& data, Dest result) {
  return Request(ctx, Method::Post, Service::Driver, "driver/driver/%s/command", {id}, headers, nullptr, {}, data,
                 std::move(result));
}
Status Client::BatchCommand(const Context& ctx, Headers& headers, const Data& data, Dest result) {
  return Request(ctx, Method::Post, Service::Driver, "driver/driver/batchRun", {}, headers, nullptr, {}, data,
                 std::move(result));
}

// ---- Members that leave the shapes -------------------------------------------

Status Client::FindNodeById(const Context& ctx, Headers& headers, std::string_view id, Dest result) {
  return Request(ctx, Method::Get, Service::Core, "core/node/_id/%s", {id}, headers, nullptr, {}, {},
                 std::move(result));
}
Status Client::FindTagsById(const Context& ctx, Headers& headers, std::string_view id, Dest result) {
  return Request(ctx, Method::Get, Service::Core, "core/node/tag/%s", {id}, headers, nullptr, {}, {},
                 std::move(result));
}
Status Client::UpdateSettingById(const Context& ctx, Headers& headers, const Data& data, Dest result) {
  // Calls Request directly because Shape::UpdateById would append "/%s" to the base, while this
  // PATCH goes to the bare path without an id.
  return Request(ctx, Method::Patch, Service::Core, kSettingFamily.Base, {}, headers, nullptr, {}, data,
                 std::move(result));
}
Status Client::ReplaceSettingById(const Context& ctx, Headers& headers, const Data& data, Dest result) {
  return Request(ctx, Method::Put, Service::Core, kSettingFamily.Base, {}, headers, nullptr, {}, data,
                 std::move(result));
}
Status Client::FindGatewayByType(const Context& ctx, Headers& headers, std::string_view typeName, Dest result) {
  return Request(ctx, Method::Get, Service::Gateway, "gateway/gateway/type/%s", {typeName}, headers, nullptr, {}, {},
                 std::move(result));
}

// ---- The warning family: the shapes plus "archive" ----------------------------

Status Client::FindWarnQuery(const Context& ctx, Headers& headers, bool archive, const Data& query, Dest result) {
  return Member(ctx, kWarnFamily, Shape::FindQuery, headers, {}, &query, {}, Archive(archive), std::move(result));
}
Status Client::FindWarnById(const Context& ctx, Headers& headers, std::string_view id, bool archive, Dest result) {
  return Member(ctx, kWarnFamily, Shape::FindById, headers, id, nullptr, {}, Archive(archive), std::move(result));
}
Status Client::SaveWarn(const Context& ctx, Headers& headers, const Data& data, bool archive, Dest result) {
  // The empty id is not used, since the Save row has WithId false. The archive flag still goes in
  // the URL, apart from the data in the body.
  return Member(ctx, kWarnFamily, Shape::Save, headers, {}, nullptr, data, Archive(archive), std::move(result));
}
Status Client::DelWarnById(const Context& ctx, Headers& headers, std::string_view id, bool archive, Dest result) {
  return Member(ctx, kWarnFamily, Shape::DelById, headers, id, nullptr, {}, Archive(archive), std::move(result));
}
Status Client::UpdateWarnById(const Context& ctx, Headers& headers, std::string_view id, bool archive, const Data& data,
                              Dest result) {
  return Member(ctx, kWarnFamily, Shape::UpdateById, headers, id, nullptr, data, Archive(archive), std::move(result));
}
Status Client::ReplaceWarnById(const Context& ctx, Headers& headers, std::string_view id, bool archive,
                               const Data& data, Dest result) {
  return Member(ctx, kWarnFamily, Shape::ReplaceById, headers, id, nullptr, data, Archive(archive), std::move(result));
}

// ---- The ext family: records of one work table ------------------------------

Status Client::FindExtQuery(const Context& ctx, Headers& headers, std::string_view tableName, const Data& query,
                            Dest result) {
  // The table name is part of the path, so there is no fixed base for Member to extend; the ext
  // calls spell out their patterns.
  return Request(ctx, Method::Get, Service::Ext, "ext/ext/%s", {tableName}, headers, &query, {}, {}, std::move(result));
}
Status Client::FindExtById(const Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                           Dest result) {
  // The values are listed in the order of the marks: table "t1" and id "7" give ext/ext/t1/7. Both
  // are string views, so swapping them would still compile and address the wrong record.
  return Request(ctx, Method::Get, Service::Ext, "ext/ext/%s/%s", {tableName, id}, headers, nullptr, {}, {},
                 std::move(result));
}
Status Client::SaveExt(const Context& ctx, Headers& headers, std::string_view tableName, const Data& data,
                       Dest result) {
  return Request(ctx, Method::Post, Service::Ext, "ext/ext/%s", {tableName}, headers, nullptr, {}, data,
                 std::move(result));
}
Status Client::SaveManyExt(const Context& ctx, Headers& headers, std::string_view tableName, const Data& data,
                           Dest result) {
  // Here "many" follows the table, but in UpdateManyExt and DelManyExt it comes before it, so the
  // patterns cannot be shared.
  return Request(ctx, Method::Post, Service::Ext, "ext/ext/%s/many", {tableName}, headers, nullptr, {}, data,
                 std::move(result));
}
Status Client::DelExtById(const Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                          Dest result) {
  return Request(ctx, Method::Delete, Service::Ext, "ext/ext/%s/%s", {tableName, id}, headers, nullptr, {}, {},
                 std::move(result));
}
// Makes path text from a JSON value. A string is used as it is, because Marshal would put quotes
// around it; other kinds become their JSON text, so the number 5 gives "5". If Marshal fails, its
// error is returned and nothing is sent.
Status Client::DelExtAll(const Context& ctx, Headers& headers, const json::Value& tableName, Dest result) {
  std::string name;
  if (tableName.is_string()) {
    name = tableName.get<std::string>();
  } else if (auto text = json::Marshal(tableName)) {
    name = std::move(*text);
  } else {
    return errors::Fail(text.error());
  }
  // Neither an id nor a query narrows this DELETE, unlike DelExtById and DelManyExt. The list
  // holds only a view of name, which therefore has to outlive the call.
  return Request(ctx, Method::Delete, Service::Ext, "ext/ext/%s", {name}, headers, nullptr, {}, {}, std::move(result));
}
Status Client::UpdateExtById(const Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                             const Data& data, Dest result) {
  return Request(ctx, Method::Patch, Service::Ext, "ext/ext/%s/%s", {tableName, id}, headers, nullptr, {}, data,
                 std::move(result));
}
Status Client::UpdateManyExt(const Context& ctx, Headers& headers, std::string_view tableName, const Data& query,
                             const Data& data, Dest result) {
  // The one endpoint here that fills both slots: query goes in the URL, data in the body. Both
  // have the same type, so a mix-up would compile.
  return Request(ctx, Method::Patch, Service::Ext, "ext/ext/many/%s", {tableName}, headers, &query, {}, data,
                 std::move(result));
}
Status Client::DelManyExt(const Context& ctx, Headers& headers, std::string_view tableName, const Data& query,
                          Dest result) {
  // The query has to travel in the URL, since Delete takes no body.
  return Request(ctx, Method::Delete, Service::Ext, "ext/ext/many/%s", {tableName}, headers, &query, {}, {},
                 std::move(result));
}
Status Client::ReplaceExtById(const Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                              const Data& data, Dest result) {
  // Shares its path with UpdateExtById; only the method, PUT instead of PATCH, tells them apart.
  return Request(ctx, Method::Put, Service::Ext, "ext/ext/%s/%s", {tableName, id}, headers, nullptr, {}, data,
                 std::move(result));
}

}  // namespace svc::api
