// The query translator. Input: a query document as extended JSON.
// Properties: both planners give a pipeline or an error; the same query
// plans the same way twice; a pipeline converts to BSON for the driver; and
// value cleaning leaves no empty or null "$in" among the conditions.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "service/mongodb/query.h"

namespace {

using svc::mongodb::Document;
using svc::mongodb::FilterPlan;

void CheckPlanner(svc::errors::Result<FilterPlan> (*plan)(Document&), const Document& query, const char* name) {
  Document a = query, b = query;
  auto first = plan(a);
  auto second = plan(b);
  FUZZ_CHECK(first.has_value() == second.has_value(), "%s: success differs between two runs", name);
  if (!first) {
    FUZZ_CHECK(first.error().Text() == second.error().Text(), "%s: error differs between two runs", name);
    return;
  }
  FUZZ_CHECK(svc::mongodb::Value(first->Stages) == svc::mongodb::Value(second->Stages) &&
                 first->CountOnly == second->CountOnly && first->CountPrefix == second->CountPrefix,
             "%s: plan differs between two runs", name);
  FUZZ_CHECK(!first->CountPrefix || *first->CountPrefix <= first->Stages.size(), "%s: count prefix %zu of %zu stages",
             name, *first->CountPrefix, first->Stages.size());
  svc::mongodb::Bson bson = svc::mongodb::ArrayToBson(first->Stages);
  FUZZ_CHECK(bson.get() != nullptr, "%s: pipeline does not convert to BSON", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto query = svc::mongodb::ParseExtendedJson(fuzz::AsText(data, size));
  if (!query) return 0;
  CheckPlanner(svc::mongodb::PlanFilterOld, *query, "PlanFilterOld");
  CheckPlanner(svc::mongodb::PlanFilterLimitOld, *query, "PlanFilterLimitOld");

  svc::mongodb::Value cleaned(*query);
  const svc::mongodb::Value out = svc::mongodb::RemoveEmptyOrNilArray(cleaned);
  std::vector<const svc::mongodb::Value*> stack{&out};
  while (!stack.empty()) {
    const svc::mongodb::Value* v = stack.back();
    stack.pop_back();
    if (const Document* d = v->AsDocument()) {
      if (const svc::mongodb::Value* in = d->Find("$in")) {
        const svc::mongodb::Array* list = in->AsArray();
        FUZZ_CHECK(!in->IsNull() && !(list && list->empty()), "cleaning left an empty or null $in");
      }
      // The list of an "$in" is data, not conditions: it is kept as given.
      for (const auto& [key, item] : *d) {
        if (key != "$in") stack.push_back(&item);
      }
    } else if (const svc::mongodb::Array* a = v->AsArray()) {
      for (const auto& item : *a) stack.push_back(&item);
    }
  }
  return 0;
}
