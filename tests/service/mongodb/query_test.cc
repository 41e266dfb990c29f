/*
 * Checks how a query document with filter, grouping, look-ups, sorting and paging becomes an
 * aggregation pipeline. The plan tests compare the stages with expected JSON and need no server.
 * The FilterOnServer tests then send such queries through FindFilterOld and FindFilterLimitOld
 * over seeded collections and look at the documents and the count. Planning rewrites the query it
 * is given, so a fresh document is parsed for each call.
 */
#include "service/mongodb/query.h"

#include <gtest/gtest.h>

#include "service/mongodb/doc_helpers.h"
#include "service/mongodb/mongo_fixture.h"

namespace svc::mongodb {
namespace {

// One table row: a label for failure messages, the query as JSON, and the expected stages as a
// JSON array.
struct PlanCase {
  const char* name;
  const char* query;
  const char* stages;
};

// Plans each query and compares the whole stage list, order included. Rows must not ask for a
// count, since both count fields are expected to be unset. A failed ASSERT returns from this
// helper, so the rows after a query that cannot be planned are not run.
void ExpectPlans(errors::Result<FilterPlan> (*plan)(Document&), const std::vector<PlanCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The planner takes a non-const reference and changes it, so it needs a named document of its
    // own.
    Document q = Doc(c.query);
    auto p = plan(q);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(Value(p->Stages), Value(Arr(c.stages)));
    EXPECT_FALSE(p->CountOnly);
    EXPECT_FALSE(p->CountPrefix.has_value());
  }
}

// Macros rather than constants, so that the compiler can join them with the neighbouring string
// literals. L1 and L2 are bare look-up bodies, as a query lists them; the expected stages wrap
// them in "$lookup".
#define L1 R"({"from": "a", "localField": "x", "foreignField": "_id", "as": "xa"})"
#define L2 R"({"from": "b", "localField": "y", "foreignField": "_id", "as": "yb"})"
// A complete stage, the one the planner adds when the query has no "sort" key.
#define SORT R"({"$sort": {"_id": 1}})"

// Each top-level condition becomes its own $match, in the order written, and a key ending in "Id"
// is turned into a path: "nodeId" becomes "node._id". "requestId" and "value.bpmnProcessId" are
// exempt at the top level, yet inside $and "requestId" does become "request._id". An empty $in is
// dropped inside $or or $and, but at the top level it turns into a comparison with a placeholder
// string, so the condition still restricts the result instead of vanishing and letting everything
// through.
TEST(PlanFilterOld, StageTable) {
  // Order matters in the rows with a group element. Look-ups listed before it run ahead of the
  // conditions, those listed after it run on the groups, then come sort, skip and limit, and the
  // projection is last. Fields named in "groupFields" are added to a projection, which would
  // otherwise hide them: {"name": 1} with a sum "n" gives {"name": 1, "n": 1}. A missing "sort"
  // means the default one, while an empty or malformed "sort" means none at all.
  ExpectPlans(
      PlanFilterOld,
      {
          {"empty query", "{}", "[" SORT "]"},
          {"id becomes _id", R"({"filter": {"id": "a"}})", R"([{"$match": {"_id": "a"}}, )" SORT "]"},
          {"Id suffix and its exception",
           R"({"filter": {"nodeId": "n", "requestId": "r", "value.bpmnProcessId": "p", "uuid": 1, "ID": 2}})",
           R"([{"$match": {"node._id": "n"}}, {"$match": {"requestId": "r"}}, {"$match": {"value.bpmnProcessId": "p"}},
           {"$match": {"uuid": 1}}, {"$match": {"ID": 2}}, )" SORT "]"},
          {"modelId without group", R"({"filter": {"modelId": "m"}})", R"([{"$match": {"model._id": "m"}}, )" SORT "]"},
          {"empty condition dropped", R"({"filter": {"status": {}}})", "[" SORT "]"},
          {"empty $in inside $or", R"({"filter": {"$or": [{"x": {"$in": []}}]}})", "[" SORT "]"},
          {"null $in inside $and keeps the rest", R"({"filter": {"$and": [{"x": {"$in": null}}, {"y": 1}]}})",
           R"([{"$match": {"$and": [{"y": 1}]}}, )" SORT "]"},
          {"top-level empty $in", R"({"filter": {"nodeId": {"$in": []}}})",
           R"([{"$match": {"node._id": "dropBadValueEmptyArray"}}, )" SORT "]"},
          {"non-empty $in kept as is", R"({"filter": {"s": {"$in": ["a"], "$nin": []}}})",
           R"([{"$match": {"s": {"$in": ["a"]}}}, )" SORT "]"},
          {"nested keys have no exceptions",
           R"({"filter": {"$and": [{"nodeId": "n"}, {"requestId": "r"}, {"id": 1}]}})",
           R"([{"$match": {"$and": [{"node._id": "n"}, {"request._id": "r"}, {"_id": 1}]}}, )" SORT "]"},
          {"$lookup key among the conditions", R"({"filter": {"a": 1, "$lookup": )" L1 R"(, "b": 2}})",
           R"([{"$match": {"a": 1}}, {"$lookup": )" L1 R"(}, {"$match": {"b": 2}}, )" SORT "]"},
          {"group from groupBy and groupFields",
           R"({"filter": {}, "groupBy": {"k": "$name"}, "groupFields": {"n": {"$sum": 1}}})",
           R"([{"$group": {"_id": {"k": "$name"}, "n": {"$sum": 1}}}, )" SORT R"(, {"$project": {"n": 1}}])"},
          {"grouping needs a filter", R"({"groupBy": {"k": "$name"}, "groupFields": {"n": {"$sum": 1}}})",
           "[" SORT "]"},
          {"groupFields alone groups everything",
           R"({"filter": {}, "groupFields": {"n": {"$sum": 1}}, "project": {"name": 1}})",
           R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, )" SORT R"(, {"$project": {"name": 1, "n": 1}}])"},
          {"given group loses its id", R"({"filter": {}, "group": {"_id": "$k", "id": "x", "c": {"$sum": 1}}})",
           R"([{"$group": {"_id": "$k", "c": {"$sum": 1}}}, )" SORT "]"},
          {"modelId reads model once grouped",
           R"({"filter": {"modelId": "m", "$lookups": [{"$group": {"_id": "$model"}}]}})",
           R"([{"$match": {"model": "m"}}, {"$group": {"_id": "$model"}}, )" SORT "]"},
          {"look-ups around the group element, paging, projection element",
           R"({"filter": {"x": 1, "$lookups": [)" L1 R"(, {"$project": {"a": 1}}, {"$group": {"_id": "$k"}}, )" L2
           R"(]},
           "skip": 5, "limit": 10})",
           R"([{"$lookup": )" L1 R"(}, {"$match": {"x": 1}}, {"$group": {"_id": "$k"}}, {"$lookup": )" L2 R"(}, )" SORT
           R"(, {"$skip": 5}, {"$limit": 10}, {"$project": {"a": 1}}])"},
          {"group joins a leading projection element",
           R"({"filter": {"$lookups": [{"$project": {"a": 1}}, )" L1 R"(]}, "groupFields": {"n": {"$sum": 1}}})",
           R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$lookup": )" L1 R"(}, )" SORT
           R"(, {"$project": {"a": 1, "n": 1}}])"},
          {"group replaces a leading ordinary look-up",
           R"({"filter": {"$lookups": [)" L1 R"(, )" L2 R"(]}, "groupBy": {"k": "$k"}})",
           R"([{"$group": {"_id": {"k": "$k"}}}, {"$lookup": )" L2 R"(}, )" SORT "]"},
          {"sort on id", R"({"sort": {"name": 1, "id": -1}})", R"([{"$sort": {"name": 1, "_id": -1}}])"},
          {"empty sort means none", R"({"sort": {}, "limit": 3})", R"([{"$limit": 3}])"},
          {"sort that is not a document", R"({"sort": "name"})", "[]"},
      });
}

TEST(PlanFilterOld, TheQueryIsConsumed) {
  // Shows what planning leaves behind. The empty "status" is gone, "groupBy" has moved into
  // "$lookups" behind an empty projection, and the sort key is now "_id". Planning the same
  // document again would therefore start from a different query.
  Document q = Doc(R"({"filter": {"status": {}, "a": 1}, "groupBy": {"k": "$k"}, "sort": {"id": 1}})");
  ASSERT_TRUE(PlanFilterOld(q).has_value());
  EXPECT_EQ(q, Doc(R"({"filter": {"a": 1, "$lookups": [{"$project": {}}, {"$group": {"_id": {"k": "$k"}}}]},
                      "sort": {"_id": 1}})"));
}

TEST(PlanFilterOld, Counts) {
  Document q = Doc(R"({"filter": {"a": 1}, "withCount": true, "limit": 2})");
  auto p = PlanFilterOld(q);
  ASSERT_TRUE(p.has_value());
  // The total is counted over this many leading stages. Here that is the $match alone, so the
  // limit of 2 cannot cap it; the three stages are $match, $sort and $limit.
  EXPECT_EQ(p->CountPrefix, 1u);
  EXPECT_EQ(p->Stages.size(), 3u);

  // Count only: nothing after the conditions, and "withCount" is not even read.
  q = Doc(R"({"filter": {"a": 1}, "withoutBody": true, "withCount": "yes", "limit": 2})");
  p = PlanFilterOld(q);
  // The same "yes" is an error when a body is wanted, as the Errors test shows, so success here
  // proves the early exit.
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_TRUE(p->CountOnly);
  EXPECT_EQ(Value(p->Stages), Value(Arr(R"([{"$match": {"a": 1}}])")));
}

TEST(PlanFilterOld, Errors) {
  // Each query is paired with its full error text. A null "filter" is refused, although leaving
  // the key out is fine.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"filter": "x"})", "filter格式不正确"},
      {R"({"filter": null})", "filter格式不正确"},
      {R"({"filter": {"$lookups": {}}})", "$lookups的值数据格式不正确"},
      {R"({"filter": {"$lookups": [{"$project": 1}]}})", "$lookups的关联查询时内部project格式错误，不是bson.M"},
      {R"({"withoutBody": 1})", "withoutBody格式不正确"},
      {R"({"withCount": "yes"})", "withCount格式不正确"},
  };
  for (const auto& [query, text] : cases) {
    Document q = Doc(query);
    auto p = PlanFilterOld(q);
    ASSERT_FALSE(p.has_value()) << query;
    EXPECT_EQ(p.error().Text(), text) << query;
  }
}

TEST(RemoveEmptyOrNilArray, CleansNestedConditions) {
  // "a" loses its empty $in, becomes empty itself and is dropped. "b" keeps $eq, and "cId" is
  // renamed to "c._id". In the list, {} goes, the element holding only a null $in goes once
  // emptied, and the plain 3 stays.
  Value v = Doc(R"({"a": {"$in": []}, "b": {"$nin": [], "$eq": 1}, "cId": 2, "list": [{}, {"x": {"$in": null}}, 3]})");
  Value r = RemoveEmptyOrNilArray(v);
  EXPECT_EQ(r, Value(Doc(R"({"b": {"$eq": 1}, "c._id": 2, "list": [3]})")));
  // The document was cleaned in place.
  EXPECT_EQ(v, r);
  // A value that is neither document nor array comes back unchanged.
  Value scalar("text");
  EXPECT_EQ(RemoveEmptyOrNilArray(scalar), Value("text"));
}

TEST(DeepCopy, SharesNothing) {
  Value v = Doc(R"({"a": {"b": [1, {"c": 2}]}})");
  Value c = DeepCopy(v);
  // Changes the inner document after copying. A copy that shared "a" with the original would now
  // show "b" as 0.
  v.AsDocument()->Find("a")->AsDocument()->Set("b", 0);
  EXPECT_EQ(c, Value(Doc(R"({"a": {"b": [1, {"c": 2}]}})")));
}

// Here the look-ups from "$lookups" come after sort and paging, so only the documents of the page
// are joined. "queryLookupList" is different: its joins run before the sort, and only if
// "hasForeignKey" is true and the list is an array. Values of the wrong type are ignored there,
// not reported.
TEST(PlanFilterLimitOld, StageTable) {
  // "sortFirst" decides whether conditions or the "queryLookupList" joins lead. True filters
  // first, so fewer documents are joined; false or missing joins first, so that conditions see the
  // joined fields.
  ExpectPlans(
      PlanFilterLimitOld,
      {
          {"look-ups after paging", R"({"filter": {"$lookups": [)" L1 ", " L2 R"(]}, "limit": 10})",
           "[" SORT R"(, {"$limit": 10}, {"$lookup": )" L1 R"(}, {"$lookup": )" L2 "}]"},
          {"conditions first",
           R"({"filter": {"status": 1}, "hasForeignKey": true, "queryLookupList": [)" L1 R"(], "sortFirst": true})",
           R"([{"$match": {"status": 1}}, {"$lookup": )" L1 "}, " SORT "]"},
          {"look-ups first",
           R"({"filter": {"status": 1}, "hasForeignKey": true, "queryLookupList": [)" L1 R"(], "sortFirst": false})",
           R"([{"$lookup": )" L1 R"(}, {"$match": {"status": 1}}, )" SORT "]"},
          {"sortFirst missing", R"({"filter": {"status": 1}, "hasForeignKey": true, "queryLookupList": [)" L1 "]}",
           R"([{"$lookup": )" L1 R"(}, {"$match": {"status": 1}}, )" SORT "]"},
          {"hasForeignKey false", R"({"filter": {"status": 1}, "hasForeignKey": false, "queryLookupList": [)" L1 "]}",
           R"([{"$match": {"status": 1}}, )" SORT "]"},
          {"hasForeignKey missing", R"({"filter": {"status": 1}, "queryLookupList": [)" L1 "]}",
           R"([{"$match": {"status": 1}}, )" SORT "]"},
          {"queryLookupList not an array",
           R"({"filter": {"status": 1}, "hasForeignKey": true, "queryLookupList": )" L1 "}",
           R"([{"$match": {"status": 1}}, )" SORT "]"},
          {"hasForeignKey not a boolean", R"({"hasForeignKey": "yes", "queryLookupList": [)" L1 "]}", "[" SORT "]"},
          {"modelId never reads model", R"({"filter": {"modelId": "m", "$lookups": [{"$group": {"_id": "$model"}}]}})",
           R"([{"$match": {"model._id": "m"}}, {"$group": {"_id": "$model"}}, )" SORT "]"},
          {"projection element anywhere without a group",
           R"({"filter": {"$lookups": [)" L1 R"(, {"$project": {"a": 1}}]}, "skip": 1})",
           "[" SORT R"(, {"$skip": 1}, {"$lookup": )" L1 R"(}, {"$project": {"a": 1}}])"},
          {"look-ups after the group element appear twice",
           R"({"filter": {"$lookups": [{"$project": {"a": 1}}, {"$group": {"_id": "$k"}}, )" L2 "]}}",
           R"([{"$group": {"_id": "$k"}}, {"$lookup": )" L2 "}, " SORT R"(, {"$lookup": )" L2
           R"(}, {"$project": {"a": 1}}])"},
      });
}

TEST(PlanFilterLimitOld, CountsAroundTheGroup) {
  // The %s takes the count request, so both variants plan the same filter and group.
  const char* base = R"({"filter": {"s": 1, "$lookups": [{"$group": {"_id": "$k"}}]}, %s})";
  char buf[256];
  snprintf(buf, sizeof buf, base, R"("withoutBody": true)");
  Document q = Doc(buf);
  auto p = PlanFilterLimitOld(q);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->CountOnly);
  // Count only stops before the group, so the number is of matching documents, not of groups.
  EXPECT_EQ(Value(p->Stages), Value(Arr(R"([{"$match": {"s": 1}}])")));

  snprintf(buf, sizeof buf, base, R"("withCount": true)");
  q = Doc(buf);
  p = PlanFilterLimitOld(q);
  ASSERT_TRUE(p.has_value());
  // With a body the prefix covers $match and $group, so this total is a number of groups.
  EXPECT_EQ(p->CountPrefix, 2u);

  // The faulty projection is second in the list, so the check has to look beyond the first
  // element.
  q = Doc(R"({"filter": {"$lookups": [)" L1 R"(, {"$project": 3}]}})");
  p = PlanFilterLimitOld(q);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "$lookups的关联查询时内部project格式错误，不是bson.M");
}

// The same translation run on a server, over seeded collections.
class FilterOnServer : public MongoFixture {
 protected:
  // The base SetUp has to run first because it connects the client used for seeding. Items i1 to
  // i6 alternate between "odd" and "even", and each points to node n(i % 3): i2 to n2, i3 to n0.
  void SetUp() override {
    MongoFixture::SetUp();
    std::vector<Document> items;
    for (int i = 1; i <= 6; ++i) {
      items.push_back(Document{{"_id", "i" + std::to_string(i)},
                               {"name", "item" + std::to_string(i)},
                               {"kind", i % 2 == 0 ? "even" : "odd"},
                               {"node", "n" + std::to_string(i % 3)}});
    }
    ASSERT_TRUE(InsertMany(ctx_, Coll("items"), items).has_value());
    ASSERT_TRUE(InsertMany(ctx_, Coll("nodes"),
                           {Doc(R"({"_id": "n0", "label": "zero"})"), Doc(R"({"_id": "n1", "label": "one"})"),
                            Doc(R"({"_id": "n2", "label": "two"})")})
                    .has_value());
  }
  // Collects the ids in result order. A document without a string "id" yields "?", so it shows up
  // as a mismatch in the comparison instead of a null dereference.
  std::vector<std::string> Ids(const std::vector<Document>& docs) {
    std::vector<std::string> ids;
    for (const auto& d : docs)
      ids.push_back(d.Find("id") && d.Find("id")->AsString() ? *d.Find("id")->AsString() : "?");
    return ids;
  }
};

TEST_F(FilterOnServer, PagingWithTotal) {
  // The odd items in descending order are i5, i3, i1. Skipping one and taking one leaves i3, while
  // the total of 3 ignores the paging.
  Document q = Doc(R"({"filter": {"kind": "odd"}, "withCount": true, "sort": {"id": -1}, "skip": 1, "limit": 1})");
  std::vector<Document> out;
  auto n = FindFilterOld(ctx_, Coll("items"), out, q);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(Ids(out), std::vector<std::string>{"i3"});

  // Without a count request the count stays 0.
  q = Doc(R"({"filter": {"id": {"$in": ["i1", "i2"]}}})");
  // Reuses "out", which still holds i3 from the first query and must be replaced.
  n = FindFilterOld(ctx_, Coll("items"), out, q);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
  // The default sort makes this order certain. The extra parentheses keep the preprocessor from
  // splitting the macro argument at the comma inside the braces.
  EXPECT_EQ(Ids(out), (std::vector<std::string>{"i1", "i2"}));
}

TEST_F(FilterOnServer, CountOnlyLeavesTheResultAlone) {
  // A marker that must survive, since a count-only query fetches no documents.
  std::vector<Document> out = {Doc(R"({"mine": 1})")};
  Document q = Doc(R"({"filter": {"kind": "even"}, "withoutBody": true})");
  auto n = FindFilterOld(ctx_, Coll("items"), out, q);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(out, std::vector<Document>{Doc(R"({"mine": 1})")});

  // An empty $in must match nothing. If the condition were dropped, all six items would be
  // counted.
  q = Doc(R"({"filter": {"kind": {"$in": []}}, "withoutBody": true})");
  EXPECT_EQ(FindFilterOld(ctx_, Coll("items"), out, q).value_or(-1), 0);
}

TEST_F(FilterOnServer, GroupingAndLookUps) {
  Document q = Doc(R"({"filter": {}, "groupBy": {"k": "$kind"}, "groupFields": {"n": {"$sum": 1}},
                       "sort": {"n": 1}, "withCount": true})");
  std::vector<Document> out;
  auto n = FindFilterOld(ctx_, Coll("items"), out, q);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // Counts the groups "odd" and "even", not the six items beneath them.
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Doc(R"({"id": {"k": "odd"}, "n": 3})"));

  // The paged form joins only the page; joined documents read "id" too.
  q = Doc(
      R"({"filter": {"kind": "even", "$lookups": [{"from": "nodes", "localField": "node", "foreignField": "_id", "as": "nodeDoc"}]},
               "limit": 1, "withCount": true, "project": {"nodeDoc": 1}})");
  n = FindFilterLimitOld(ctx_, Coll("items"), out, q);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // The limit does not reduce the total: i2, i4 and i6 all match.
  EXPECT_EQ(*n, 3);
  ASSERT_EQ(out.size(), 1u);
  // The default sort puts i2 first, and its node n2 supplies the label. "kind" and "name" are cut
  // by the projection, whereas $project keeps "_id" unless told otherwise.
  EXPECT_EQ(out[0], Doc(R"({"id": "i2", "nodeDoc": [{"id": "n2", "label": "two"}]})"));
}

}  // namespace
}  // namespace svc::mongodb
