/*
 * Runs the collection operations against a live test server and checks what comes back. Documents
 * go in through SaveOne or InsertMany and are read again through FindByID, FindPipeline or
 * FindCount. Filters and pipeline stages speak the stored form and name "_id", while documents
 * handed back name "id", so the expected values switch spelling between the two. The fixture gives
 * each test its own server, so collections start empty.
 */
#include "service/mongodb/operations.h"

#include <gtest/gtest.h>

#include "service/mongodb/doc_helpers.h"
#include "service/mongodb/mongo_fixture.h"

namespace svc::mongodb {
namespace {

using Operations = MongoFixture;

TEST_F(Operations, TypedValuesSurviveWriteAndRead) {
  Collection c = Coll("items");
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold: a detour through
  // double would bring back ...992. The long 5 and the double 2.0 would fit a smaller integer type
  // and must not be turned into one.
  Document doc = Doc(R"({"id": "a", "ref": {"$oid": "64b7f0c2a1b2c3d4e5f60718"},
    "big": {"$numberLong": "9007199254740993"}, "small": {"$numberLong": "5"}, "ratio": {"$numberDouble": "2.0"},
    "at": {"$date": {"$numberLong": "1700000000123"}}, "raw": {"$binary": {"base64": "AAEC", "subType": "00"}},
    "sub": {"_id": "inner", "n": 1}})");
  auto saved = SaveOne(ctx_, c, doc);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->InsertedID, Value("a"));
  // The caller's document was converted for the store.
  EXPECT_TRUE(doc.Has("_id"));
  EXPECT_FALSE(doc.Has("id"));

  // Only the nested document differs from what was saved: its "_id" reads back as "id". The
  // top-level key made the full trip from "id" to "_id" and back.
  Document expected = Doc(R"({"id": "a", "ref": {"$oid": "64b7f0c2a1b2c3d4e5f60718"},
    "big": {"$numberLong": "9007199254740993"}, "small": {"$numberLong": "5"}, "ratio": {"$numberDouble": "2.0"},
    "at": {"$date": {"$numberLong": "1700000000123"}}, "raw": {"$binary": {"base64": "AAEC", "subType": "00"}},
    "sub": {"id": "inner", "n": 1}})");
  Document got;
  ASSERT_TRUE(FindByID(ctx_, c, got, "a").has_value());
  EXPECT_EQ(got, expected);

  // An update of one field leaves the others' types alone, and $set keeps
  // the type of what it writes.
  ASSERT_TRUE(UpdateByID(ctx_, c, "a", Doc(R"({"n": {"$numberLong": "7"}})")).has_value());
  std::vector<Document> all;
  ASSERT_TRUE(FindPipeline(ctx_, c, all, Arr(R"([{"$match": {"_id": "a"}}])")).has_value());
  ASSERT_EQ(all.size(), 1u);
  // int64_t matches the $numberLong sent in the update.
  expected.Set("n", int64_t{7});
  EXPECT_EQ(all[0], expected);
}

TEST_F(Operations, SaveOneWithoutIdGetsAnObjectId) {
  Collection c = Coll("items");
  Document doc = Doc(R"({"name": "n"})");
  auto saved = SaveOne(ctx_, c, doc);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  ASSERT_TRUE(saved->InsertedID.Is<ObjectId>());
  std::vector<Document> all;
  // An empty pipeline returns the whole collection, here the one saved document.
  ASSERT_TRUE(FindPipeline(ctx_, c, all, {}).has_value());
  ASSERT_EQ(all.size(), 1u);
  // The reported id has to be the one actually stored, not just some fresh ObjectId.
  EXPECT_EQ(*all[0].Find("id"), saved->InsertedID);
}

TEST_F(Operations, SaveOneStoresIdAsUnderscoreIdAndRefusesDuplicates) {
  Collection c = Coll("items");
  Document doc = Doc(R"({"id": "x", "name": "n"})");
  ASSERT_TRUE(SaveOne(ctx_, c, doc).has_value());
  EXPECT_EQ(doc, Doc(R"({"_id": "x", "name": "n"})"));
  // value_or(-1) turns a failed call into a number no count can have, so an error cannot pass for
  // an expected 0.
  EXPECT_EQ(FindCount(ctx_, c, Arr(R"([{"$match": {"_id": "x", "name": "n"}}])")).value_or(-1), 1);
  EXPECT_EQ(FindCount(ctx_, c, Arr(R"([{"$match": {"id": {"$exists": true}}}])")).value_or(-1), 0);

  Document again = Doc(R"({"id": "x"})");
  // MongoDB keeps a unique index on "_id" in ordinary collections, so the second "x" is refused by
  // the server and its message reaches the caller.
  auto dup = SaveOne(ctx_, c, again);
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().Text().find("duplicate key"), std::string::npos) << dup.error().Text();
}

TEST_F(Operations, FindByIDOfAMissingIdLeavesTheResultAlone) {
  Collection c = Coll("items");
  // A marker document: if FindByID cleared or filled its output before knowing the outcome, "keep"
  // would be lost.
  Document result = Doc(R"({"keep": 1})");
  auto r = FindByID(ctx_, c, result, "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNoDocuments));
  EXPECT_EQ(result, Doc(R"({"keep": 1})"));
}

TEST_F(Operations, FindCountWorksOnACopy) {
  Collection c = Coll("items");
  ASSERT_TRUE(
      InsertMany(ctx_, c,
                 {Doc(R"({"_id": 1, "k": "a"})"), Doc(R"({"_id": 2, "k": "a"})"), Doc(R"({"_id": 3, "k": "b"})")})
          .has_value());
  // Held in a variable so its size can be checked after the call. A stage added for counting would
  // make it 2.
  Array pipeline = Arr(R"([{"$match": {"k": "a"}}])");
  EXPECT_EQ(FindCount(ctx_, c, pipeline).value_or(-1), 2);
  EXPECT_EQ(pipeline.size(), 1u);
  EXPECT_EQ(FindCount(ctx_, c, Arr(R"([{"$match": {"k": "zzz"}}])")).value_or(-1), 0);
  // A collection that was never written to counts as 0 and is no error.
  EXPECT_EQ(FindCount(ctx_, Coll("empty"), {}).value_or(-1), 0);
}

TEST_F(Operations, FindPipelineReadsBeyondTheFirstBatchAndNormalisesNestedIds) {
  Collection c = Coll("many");
  std::vector<Document> docs;
  // MongoDB's first batch holds 101 documents by default, so 250 can only be complete if the
  // cursor is read on.
  for (int i = 0; i < 250; ++i) docs.push_back(Document{{"_id", i}, {"child", Document{{"_id", i * 10}}}});
  auto ins = InsertMany(ctx_, c, docs);
  ASSERT_TRUE(ins.has_value()) << ins.error().Text();
  EXPECT_EQ(ins->InsertedIDs.size(), 250u);
  // The old element must be replaced, not appended to: 250 results, not 251.
  std::vector<Document> out = {Doc(R"({"stale": true})")};
  ASSERT_TRUE(FindPipeline(ctx_, c, out, Arr(R"([{"$sort": {"_id": 1}}])")).has_value());
  ASSERT_EQ(out.size(), 250u);
  EXPECT_EQ(out[249], Doc(R"({"id": 249, "child": {"id": 2490}})"));

  // A failing pipeline leaves the list as it was.
  auto bad = FindPipeline(ctx_, c, out, Arr(R"([{"$nosuchstage": 1}])"));
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(out.size(), 250u);
}

TEST_F(Operations, UpdatesReplaceAndDeletes) {
  Collection c = Coll("items");
  ASSERT_TRUE(
      InsertMany(ctx_, c,
                 {Doc(R"({"_id": "1", "n": 1})"), Doc(R"({"_id": "2", "n": 2})"), Doc(R"({"_id": "3", "n": 3})")})
          .has_value());
  // UpdateAll takes bare fields and sets them on every document, whereas UpdateMany below needs
  // operators.
  auto all = UpdateAll(ctx_, c, Doc(R"({"a": 1})"));
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->MatchedCount, 3);
  EXPECT_EQ(FindCount(ctx_, c, Arr(R"([{"$match": {"a": 1}}])")).value_or(-1), 3);

  // The update document travels as it is: its $inc is applied, no $set is added.
  auto many = UpdateMany(ctx_, c, Doc(R"({"n": {"$gte": 2}})"), Doc(R"({"$inc": {"n": 10}})"));
  ASSERT_TRUE(many.has_value()) << many.error().Text();
  EXPECT_EQ(many->ModifiedCount, 2);
  // The values 2 and 3 became 12 and 13; document "1" still has 1.
  EXPECT_EQ(FindCount(ctx_, c, Arr(R"([{"$match": {"n": {"$gt": 10}}}])")).value_or(-1), 2);
  // Without operators the update is refused rather than taken as a replacement.
  EXPECT_FALSE(UpdateMany(ctx_, c, Document(), Doc(R"({"n": 0})")).has_value());

  // No document matches, so one is inserted and takes its "_id" from the equality in the filter.
  auto up = UpdateManyWithOption(ctx_, c, Doc(R"({"_id": "9"})"), Doc(R"({"$set": {"n": 9}})"),
                                 UpdateOptions{.Upsert = true, .ArrayFilters = std::nullopt});
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_EQ(up->UpsertedCount, 1);
  EXPECT_EQ(up->UpsertedID, Value("9"));

  // Replacing drops the fields "n" and "a" from document "1".
  auto rep = ReplaceByID(ctx_, c, "1", Doc(R"({"only": true})"));
  ASSERT_TRUE(rep.has_value()) << rep.error().Text();
  EXPECT_EQ(rep->MatchedCount, 1);
  Document one;
  ASSERT_TRUE(FindByID(ctx_, c, one, "1").has_value());
  EXPECT_EQ(one, Doc(R"({"id": "1", "only": true})"));

  auto del = DeleteByID(ctx_, c, "1");
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->DeletedCount, 1);
  // Only "2" and "3" still carry "a": "1" was replaced and deleted, and "9" was inserted after
  // UpdateAll ran. That leaves "9" for the last count.
  auto delMany = DeleteMany(ctx_, c, Doc(R"({"a": 1})"));
  ASSERT_TRUE(delMany.has_value());
  EXPECT_EQ(delMany->DeletedCount, 2);
  EXPECT_EQ(FindCount(ctx_, c, {}).value_or(-1), 1);
}

TEST_F(Operations, AFinishedContextSendsNothing) {
  Collection c = Coll("items");
  // A negative timeout puts the deadline in the past before the call starts.
  Context expired = ctx_.WithTimeout(std::chrono::seconds(-1));
  Document doc = Doc(R"({"id": "late"})");
  auto r = SaveOne(expired, c, doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  // Counted with the live context, so the 0 shows that nothing was written.
  EXPECT_EQ(FindCount(ctx_, c, {}).value_or(-1), 0);
}

}  // namespace
}  // namespace svc::mongodb
