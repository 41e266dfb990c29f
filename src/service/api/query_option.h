// QueryOption: the typed form of the platform's query document, as the
// platform's query endpoints receive it in their "query" parameter.
//
// Every field is left out of the JSON text when empty: an unset optional, an
// empty map or list, a null or empty document. Documents are JSON trees.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/json/json.h"

namespace svc::api {

struct QueryOption {
  std::optional<int64_t> Limit;                      // "limit"
  std::optional<int64_t> Skip;                       // "skip"
  std::map<std::string, int64_t> Sort;               // "sort"
  json::Value Filter;                                // "filter"
  std::optional<bool> WithCount;                     // "withCount"
  std::optional<bool> WithoutBody;                   // "withoutBody"
  json::Value Project;                               // "project"
  json::Value GroupFields;                           // "groupFields"
  json::Value GroupBy;                               // "groupBy"
  std::optional<bool> HasForeignKey;                 // "hasForeignKey"
  std::vector<json::Value> QueryLookupList;          // "queryLookupList"
  std::optional<bool> SortFirst;                     // "sortFirst"
  std::optional<std::vector<json::Value>> Pipeline;  // "pipeline"
};

json::Ordered ToJson(const QueryOption& q);
json::Status FromJson(const json::Value& v, QueryOption& out);

}  // namespace svc::api
