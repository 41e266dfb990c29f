/*
 * Converts a QueryOption to a JSON query document and back. ToJson adds members in a fixed order,
 * and FromJson reads the same keys. The two key lists must agree, or a field is lost on a round
 * trip.
 */
#include "service/api/query_option.h"

namespace svc::api {
namespace {

// An empty array does not count as empty here, so it is still sent.
bool EmptyDocument(const json::Value& v) { return v.is_null() || (v.is_object() && v.empty()); }

}  // namespace

json::Ordered ToJson(const QueryOption& q) {
  json::Ordered o = json::Ordered::object();
  // Optionals are tested for presence, not value: a Limit of 0 or a WithCount of false still goes
  // out.
  if (q.Limit) o["limit"] = json::ToOrdered(*q.Limit);
  if (q.Skip) o["skip"] = json::ToOrdered(*q.Skip);
  if (!q.Sort.empty()) o["sort"] = json::ToOrdered(q.Sort);
  if (!EmptyDocument(q.Filter)) o["filter"] = json::ToOrdered(q.Filter);
  if (q.WithCount) o["withCount"] = *q.WithCount;
  if (q.WithoutBody) o["withoutBody"] = *q.WithoutBody;
  if (!EmptyDocument(q.Project)) o["project"] = json::ToOrdered(q.Project);
  if (!EmptyDocument(q.GroupFields)) o["groupFields"] = json::ToOrdered(q.GroupFields);
  if (!EmptyDocument(q.GroupBy)) o["groupBy"] = json::ToOrdered(q.GroupBy);
  if (q.HasForeignKey) o["hasForeignKey"] = *q.HasForeignKey;
  if (!q.QueryLookupList.empty()) o["queryLookupList"] = json::ToOrdered(q.QueryLookupList);
  if (q.SortFirst) o["sortFirst"] = *q.SortFirst;
  if (q.Pipeline && !q.Pipeline->empty()) o["pipeline"] = json::ToOrdered(*q.Pipeline);
  return o;
}

json::Status FromJson(const json::Value& v, QueryOption& out) {
  json::Status st;
  auto read = [&](std::string_view key, auto& field) {
    // Once a read fails, the later ones are skipped and st keeps that first error; fields read
    // before it stay changed in out.
    if (st) st = json::ReadMember(v, key, field);
  };
  read("limit", out.Limit);
  read("skip", out.Skip);
  read("sort", out.Sort);
  read("filter", out.Filter);
  read("withCount", out.WithCount);
  read("withoutBody", out.WithoutBody);
  read("project", out.Project);
  read("groupFields", out.GroupFields);
  read("groupBy", out.GroupBy);
  read("hasForeignKey", out.HasForeignKey);
  read("queryLookupList", out.QueryLookupList);
  read("sortFirst", out.SortFirst);
  read("pipeline", out.Pipeline);
  return st;
}

}  // namespace svc::api
