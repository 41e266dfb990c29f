// Translation of the platform's query documents into aggregation pipelines,
// and their execution on one collection.
//
// A query document holds "filter" (conditions, plus the look-ups under
// "$lookups" and "$lookup"), "groupFields"/"groupBy"/"group", "withoutBody",
// "withCount", "sort", "skip", "limit", "project", and for the paged form
// "hasForeignKey", "queryLookupList" and "sortFirst".
//
// The query document is consumed: the translation rewrites it in place
// (grouping keys removed, "$lookups" replaced, empty conditions dropped, a
// sort on "id" moved to "_id"), so every call needs a fresh one. Planning is
// pure and needs no server; Find* run the plan. Stateless, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "service/mongodb/operations.h"

namespace svc::mongodb {

// What value cleaning returns in place of a condition that can match nothing.
inline constexpr const char* kDropMarker = "dropBadValueEmptyArray";

struct FilterPlan {
  // The pipeline for the documents; when CountOnly, the stages to count.
  Array Stages;
  // "withoutBody": count Stages, read no documents.
  bool CountOnly = false;
  // "withCount": the number of leading stages whose output is the total.
  std::optional<size_t> CountPrefix;
};

// Look-ups of "$lookups" before grouping and conditions, then sort and paging.
errors::Result<FilterPlan> PlanFilterOld(Document& query);
// Conditions (and "queryLookupList") first, then sort and paging, and the
// "$lookups" look-ups only for the page.
errors::Result<FilterPlan> PlanFilterLimitOld(Document& query);

// Runs a plan: with CountOnly the count is returned and result left alone;
// otherwise the documents replace result and the count is the total when
// asked for, else 0.
errors::Result<int64_t> RunFilterPlan(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                                      const FilterPlan& plan);

errors::Result<int64_t> FindFilterOld(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                                      Document& query);
errors::Result<int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                                           Document& query);

// Drops conditions that cannot match and empty branches, renaming nested
// keys ("id" to "_id", "xId" to "x._id"). Documents are cleaned in place; a
// document holding an empty or null "$in" turns into kDropMarker; arrays come
// back as new arrays without the elements that cleaned to empty documents.
Value RemoveEmptyOrNilArray(Value& v);

// A copy sharing nothing with v. Our documents are plain values, so this is
// the copy itself; it exists for callers that state the intent.
Value DeepCopy(const Value& v);

}  // namespace svc::mongodb
