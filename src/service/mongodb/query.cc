#include "service/mongodb/query.h"

#include <algorithm>
#include <functional>
#include <string>

namespace svc::mongodb {

namespace {

const char* const kErrFilter = "filter格式不正确";
const char* const kErrLookups = "$lookups的值数据格式不正确";
const char* const kErrLookupProject = "$lookups的关联查询时内部project格式错误，不是bson.M";
const char* const kErrWithoutBody = "withoutBody格式不正确";
const char* const kErrWithCount = "withCount格式不正确";

Value Stage(const char* op, Value arg) { return Document{{op, std::move(arg)}}; }

// False also for an element that is not a document, so after a true answer callers may dereference
// AsDocument() and Find(key) untested.
bool Holds(const Value& element, std::string_view key) {
  const Document* d = element.AsDocument();
  return d != nullptr && d->Has(key);
}

// Case-sensitive: "ownerId" passes, "ownerid" and "id" do not.
bool EndsWithId(const std::string& k) { return k.size() >= 2 && k.ends_with("Id"); }

// Needs a key that EndsWithId accepted: "ownerId" loses two characters and becomes "owner._id",
// the identifier inside an embedded document.
std::string StripId(const std::string& k) { return k.substr(0, k.size() - 2) + "._id"; }

// Keys of the filter's top level.
std::string FilterKey(const std::string& k, bool groupFlag) {
  if (k == "id") return "_id";
  // Has to precede the general rule, which would give "model._id".
  if (groupFlag && k == "modelId") return "model";
  if (EndsWithId(k) && k != "requestId" && k != "value.bpmnProcessId") return StripId(k);
  return k;
}

// Keys below the top level: no exceptions.
std::string NestedKey(const std::string& k) {
  // Even "requestId" changes at this depth, to "request._id", where FilterKey keeps it.
  if (k == "id") return "_id";
  if (EndsWithId(k)) return StripId(k);
  return k;
}

bool IsDropMarker(const Value& v) {
  const std::string* s = v.AsString();
  return s != nullptr && *s == kDropMarker;
}

// What the passes build up together. GroupFlag must be set before GroupStages runs, which
// otherwise does nothing; Projection is held back until the closing $project stage.
struct State {
  Array Stages;
  Document Projection;
  bool GroupFlag = false;
};

// Turns "groupFields"/"groupBy"/"group" into a group element of the
// filter's "$lookups". Only runs when the query has a filter.
errors::Status GroupSetup(Document& query, Document*& filter) {
  filter = nullptr;
  Value* f = query.Find("filter");
  if (f == nullptr) return errors::Ok();
  filter = f->AsDocument();
  if (filter == nullptr) return errors::Fail(kErrFilter);

  Document projection;
  Document group;
  bool haveFields = false;
  if (Value* gf = query.Find("groupFields"); gf != nullptr && gf->IsDocument()) {
    // The fields the group computes from are let through by the $project stage standing before it.
    for (const auto& [k, v] : *gf->AsDocument()) projection.Set(k, 1);
    group = *gf->AsDocument();
    query.Erase("groupFields");
    haveFields = true;
  }
  if (Value* gb = query.Find("groupBy"); gb != nullptr && gb->IsDocument()) {
    // With groupBy {"k": "$k"} and groupFields {"n": {"$sum": 1}} the group becomes {"_id": {"k":
    // "$k"}, "n": {"$sum": 1}}. It replaces a "group" the caller sent.
    group.Prepend("_id", *gb);
    query.Set("group", group);
    query.Erase("groupBy");
  } else if (haveFields) {
    // A null _id makes the server gather all documents into a single group.
    group.Prepend("_id", nullptr);
    query.Set("group", group);
    query.Erase("groupBy");
  }

  // Entries were added to and removed from the query: look the filter up again.
  filter = query.Find("filter")->AsDocument();
  Value* g = query.Find("group");
  if (g == nullptr || !g->IsDocument()) return errors::Ok();
  Document groupDoc = *g->AsDocument();
  groupDoc.Erase("id");
  Value groupElement = Stage("$group", std::move(groupDoc));

  Array list;
  Value* lookups = filter->Find("$lookups");
  const Array* old = lookups != nullptr ? lookups->AsArray() : nullptr;
  if (old != nullptr && !old->empty()) {
    // A copy, because old points into the filter until Set replaces the list. With a $project in
    // front, [{$project: P}, L] becomes [{$project: P plus the group's fields}, {$group: G}, L].
    Value first = (*old)[0];
    Document* firstDoc = first.AsDocument();
    Value* proj = firstDoc != nullptr ? firstDoc->Find("$project") : nullptr;
    if (proj != nullptr && proj->IsDocument()) {
      for (const auto& [k, v] : projection) proj->AsDocument()->Set(k, 1);
      list.push_back(std::move(first));
    }
    list.push_back(groupElement);
    list.insert(list.end(), old->begin() + 1, old->end());
  } else if (old != nullptr) {
    list.push_back(groupElement);
  } else {
    list.push_back(Stage("$project", projection));
    list.push_back(groupElement);
  }
  filter->Set("$lookups", std::move(list));
  query.Erase("group");
  // Erasing "group" can shift the filter's entry, so the pointer handed back is looked up afresh.
  filter = query.Find("filter")->AsDocument();
  return errors::Ok();
}

// The filter's "$lookups" as an array; nullptr when missing.
errors::Result<Array*> Lookups(Document& filter) {
  Value* l = filter.Find("$lookups");
  if (l == nullptr) return nullptr;
  if (!l->IsArray()) return errors::Fail(kErrLookups);
  return l->AsArray();
}

// Call it after Holds(element, "$project") was true, since the result of Find is not tested. The
// projection is replaced, not merged, so the last one read wins.
errors::Status ProjectionFrom(const Value& element, Document& projection) {
  const Value* p = element.AsDocument()->Find("$project");
  if (!p->IsDocument()) return errors::Fail(kErrLookupProject);
  projection = *p->AsDocument();
  return errors::Ok();
}

// Emits the joins listed before the first $group and stops there; GroupStages takes up the list
// from that element once the conditions have been added. Projections met on the way are saved for
// the end of the pipeline.
errors::Status FirstLookupPass(Document& filter, State& st) {
  auto lookups = Lookups(filter);
  if (!lookups) return errors::Fail(lookups.error());
  if (*lookups == nullptr) return errors::Ok();
  for (const Value& element : **lookups) {
    if (Holds(element, "$group")) {
      st.GroupFlag = true;
      break;
    }
    if (Holds(element, "$project")) {
      if (auto s = ProjectionFrom(element, st.Projection); !s) return errors::Fail(s.error());
      continue;
    }
    st.Stages.push_back(Stage("$lookup", element));
  }
  return errors::Ok();
}

void ConditionPass(Document& filter, State& st, bool modelIdToModel) {
  // Keys() returns copies, so entries can be erased while looping. Every remaining key gets its
  // own $match: {"id": "a", "ownerId": "b"} gives $match {"_id": "a"} and then $match
  // {"owner._id": "b"}.
  for (const std::string& k : filter.Keys()) {
    Value* v = filter.Find(k);
    if (v == nullptr) continue;
    if (k == "$lookup") {
      st.Stages.push_back(Stage("$lookup", *v));
      continue;
    }
    if (k == "$lookups") continue;
    if (const Document* d = v->AsDocument(); d != nullptr && d->empty()) {
      filter.Erase(k);
      continue;
    }
    std::string key = FilterKey(k, modelIdToModel && st.GroupFlag);
    Value cleaned = RemoveEmptyOrNilArray(*v);
    // The server rejects these operators with an empty array, so the condition is left out.
    if ((key == "$or" || key == "$and" || key == "$nor") && cleaned.IsArray() && cleaned.AsArray()->empty()) continue;
    st.Stages.push_back(Stage("$match", Document{{key, std::move(cleaned)}}));
  }
}

void GroupStages(Document& filter, State& st) {
  if (!st.GroupFlag) return;
  Value* l = filter.Find("$lookups");
  if (l == nullptr || !l->IsArray()) return;
  bool passed = false;
  for (const Value& element : *l->AsArray()) {
    // Tested before passed is set, so the first $group element is not emitted as a join too. [A,
    // {$group: G}, B] gives $group G, then $lookup B.
    if (passed) st.Stages.push_back(Stage("$lookup", element));
    if (Holds(element, "$group")) {
      st.Stages.push_back(Stage("$group", *element.AsDocument()->Find("$group")));
      passed = true;
    }
  }
}

// "withoutBody": true means count only. Returns the flag.
errors::Result<bool> Flag(const Document& query, const char* key, const char* err) {
  const Value* v = query.Find(key);
  if (v == nullptr) return false;
  // A missing flag is false, but one present with another type, null included, is an error.
  if (!v->Is<bool>()) return errors::Fail(err);
  return *v->Get<bool>();
}

void SortAndPaging(Document& query, State& st) {
  Value* sort = query.Find("sort");
  // Without "sort" the order is by ascending _id, which keeps pages stable. A sort that is an
  // empty document or no document adds no stage.
  if (sort == nullptr) {
    st.Stages.push_back(Stage("$sort", Document{{"_id", 1}}));
  } else if (Document* s = sort->AsDocument(); s != nullptr && !s->empty()) {
    s->Rename("id", "_id");
    st.Stages.push_back(Stage("$sort", *s));
  }
  // Skip has to come before limit: skip 20 and limit 10 give documents 21 to 30, whereas limiting
  // to 10 first would leave nothing to skip to.
  if (const Value* skip = query.Find("skip")) st.Stages.push_back(Stage("$skip", *skip));
  if (const Value* limit = query.Find("limit")) st.Stages.push_back(Stage("$limit", *limit));
}

void Projection(Document& query, State& st) {
  if (Value* p = query.Find("project")) {
    if (Document* pd = p->AsDocument()) {
      // On a key present in both, the projection collected from "$lookups" overrides the query's
      // own.
      for (const auto& [k, v] : st.Projection) pd->Set(k, v);
    }
    st.Stages.push_back(Stage("$project", *p));
  } else if (!st.Projection.empty()) {
    st.Stages.push_back(Stage("$project", st.Projection));
  }
}

}  // namespace

// Cleans a condition from the leaves up and returns the result. Documents are edited in place,
// while a filtered array exists in the return value, which the caller must store. In {"ownerId":
// {"$in": []}, "$or": [{"x": {"$in": []}}]} the first $in yields the marker and "ownerId" is
// erased; "x" goes likewise, its empty document is left out of the array, and the empty "$or" is
// erased as well.
Value RemoveEmptyOrNilArray(Value& v) {
  if (Document* d = v.AsDocument()) {
    for (const std::string& k : d->Keys()) {
      Value* entry = d->Find(k);
      if (entry == nullptr) continue;
      if (k == "$in") {
        // Ends the whole document, so other operators beside an empty $in are dropped along with
        // it.
        if (entry->IsNull() || (entry->IsArray() && entry->AsArray()->empty())) return Value(kDropMarker);
        continue;
      }
      Value r = RemoveEmptyOrNilArray(*entry);
      if (IsDropMarker(r)) {
        // An empty array is erased under an operator key alone; under a field name it stays, as
        // comparing with [] is a valid condition.
        d->Erase(k);
      } else if (r.IsArray() && r.AsArray()->empty() && k.starts_with("$")) {
        d->Erase(k);
      } else {
        *entry = std::move(r);
        std::string nk = NestedKey(k);
        if (nk != k) d->Rename(k, nk);
      }
    }
    return v;
  }
  if (Array* a = v.AsArray()) {
    Array out;
    for (Value& e : *a) {
      Value r = RemoveEmptyOrNilArray(e);
      if (const Document* rd = r.AsDocument(); rd != nullptr && rd->empty()) continue;
      out.push_back(std::move(r));
    }
    return out;
  }
  return v;
}

Value DeepCopy(const Value& v) { return v; }

namespace {

// The end both translations share: with "withoutBody" the stages so far only
// count; otherwise `beforeCount` adds what only a full plan has, "withCount"
// marks the stages so far as the ones to count, sorting and paging follow,
// then `afterPaging`, then the projection.
errors::Result<FilterPlan> FinishPlan(Document& query, State& st, const std::function<errors::Status()>& beforeCount,
                                      const std::function<errors::Status()>& afterPaging) {
  FilterPlan plan;
  auto countOnly = Flag(query, "withoutBody", kErrWithoutBody);
  if (!countOnly) return errors::Fail(countOnly.error());
  if (*countOnly) {
    plan.CountOnly = true;
    plan.Stages = std::move(st.Stages);
    return plan;
  }
  if (auto s = beforeCount(); !s) return errors::Fail(s.error());
  auto withCount = Flag(query, "withCount", kErrWithCount);
  if (!withCount) return errors::Fail(withCount.error());
  if (*withCount) plan.CountPrefix = st.Stages.size();
  SortAndPaging(query, st);
  if (auto s = afterPaging(); !s) return errors::Fail(s.error());
  Projection(query, st);
  plan.Stages = std::move(st.Stages);
  return plan;
}

errors::Status Nothing() { return errors::Ok(); }

// The conditions, and the lookups the query lists itself when it says it has
// foreign keys, in the order "sortFirst" asks for. The group flag is not
// known yet, so "modelId" always reads model._id.
void ConditionsAndForeignLookups(Document& query, Document* filter, State& st) {
  const bool useForeign = Flag(query, "hasForeignKey", "").value_or(false);
  const bool conditionsFirst = Flag(query, "sortFirst", "").value_or(false);
  auto foreignLookups = [&] {
    const Value* q = query.Find("queryLookupList");
    if (q == nullptr || !q->IsArray()) return;
    for (const Value& element : *q->AsArray()) st.Stages.push_back(Stage("$lookup", element));
  };
  auto conditions = [&] {
    if (filter != nullptr) ConditionPass(*filter, st, false);
  };
  if (useForeign && conditionsFirst) {
    conditions();
    foreignLookups();
  } else if (useForeign) {
    foreignLookups();
    conditions();
  } else {
    conditions();
  }
}

}  // namespace

errors::Result<FilterPlan> PlanFilterOld(Document& query) {
  State st;
  Document* filter = nullptr;
  if (auto s = GroupSetup(query, filter); !s) return errors::Fail(s.error());
  if (filter != nullptr) {
    if (auto s = FirstLookupPass(*filter, st); !s) return errors::Fail(s.error());
    ConditionPass(*filter, st, true);
    GroupStages(*filter, st);
  }
  return FinishPlan(query, st, Nothing, Nothing);
}

errors::Result<FilterPlan> PlanFilterLimitOld(Document& query) {
  State st;
  Document* filter = nullptr;
  if (auto s = GroupSetup(query, filter); !s) return errors::Fail(s.error());
  ConditionsAndForeignLookups(query, filter, st);

  // The filter's lookups: a "$group" among them makes the stages grouped,
  // a "$project" adds to the projection, the others are joined after paging.
  Array* lookups = nullptr;
  auto groupStages = [&]() -> errors::Status {
    if (filter == nullptr) return errors::Ok();
    auto l = Lookups(*filter);
    if (!l) return errors::Fail(l.error());
    lookups = *l;
    if (lookups != nullptr &&
        std::any_of(lookups->begin(), lookups->end(), [](const Value& element) { return Holds(element, "$group"); })) {
      st.GroupFlag = true;
    }
    GroupStages(*filter, st);
    return errors::Ok();
  };
  auto lookupStages = [&]() -> errors::Status {
    if (lookups == nullptr) return errors::Ok();
    for (const Value& element : *lookups) {
      if (Holds(element, "$project")) {
        if (auto s = ProjectionFrom(element, st.Projection); !s) return errors::Fail(s.error());
      } else if (!Holds(element, "$group")) {
        st.Stages.push_back(Stage("$lookup", element));
      }
    }
    return errors::Ok();
  };
  return FinishPlan(query, st, groupStages, lookupStages);
}

errors::Result<int64_t> RunFilterPlan(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                                      const FilterPlan& plan) {
  if (plan.CountOnly) return FindCount(ctx, coll, plan.Stages);
  int64_t count = 0;
  // Tests whether a prefix was set, not its value: a prefix of 0 still counts, over the whole
  // collection.
  if (plan.CountPrefix) {
    Array counted(plan.Stages.begin(), plan.Stages.begin() + static_cast<std::ptrdiff_t>(*plan.CountPrefix));
    auto c = FindCount(ctx, coll, counted);
    if (!c) return errors::Fail(c.error());
    count = *c;
  }
  // A second read after the count, so writes in between can make total and page disagree.
  if (auto s = FindPipeline(ctx, coll, result, plan.Stages); !s) return errors::Fail(s.error());
  return count;
}

errors::Result<int64_t> FindFilterOld(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                                      Document& query) {
  auto plan = PlanFilterOld(query);
  if (!plan) return errors::Fail(plan.error());
  return RunFilterPlan(ctx, coll, result, *plan);
}

errors::Result<int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                                           Document& query) {
  auto plan = PlanFilterLimitOld(query);
  if (!plan) return errors::Fail(plan.error());
  return RunFilterPlan(ctx, coll, result, *plan);
}

}  // namespace svc::mongodb
