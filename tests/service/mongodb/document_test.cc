/*
 * Checks the in-memory Document and Value types: conversion to BSON and back, key order, object
 * ids and the renaming between id and _id. Inputs and expected results are written as extended
 * JSON and parsed by Doc and Arr. The two key conversions change their argument in place and are
 * not mirror images of each other, which their tables spell out.
 */
#include "service/mongodb/document.h"

#include <gtest/gtest.h>

#include "service/mongodb/doc_helpers.h"
#include "service/mongodb/internal/keys.h"

namespace svc::mongodb {
namespace {

TEST(Document, EveryBsonTypeSurvivesTheRoundTrip) {
  // Types without an alternative of their own (timestamp, decimal128, regex,
  // min/max key) must come back as the same bytes.
  Document d = Doc(R"({
    "oid": {"$oid": "64b7f0c2a1b2c3d4e5f60718"},
    "long": {"$numberLong": "9007199254740993"},
    "int": 7, "dbl": {"$numberDouble": "1.0"},
    "date": {"$date": {"$numberLong": "1700000000123"}},
    "bin": {"$binary": {"base64": "AAEC", "subType": "04"}},
    "ts": {"$timestamp": {"t": 5, "i": 6}},
    "dec": {"$numberDecimal": "1.10"},
    "re": {"$regularExpression": {"pattern": "^a", "options": "i"}},
    "min": {"$minKey": 1},
    "nested": {"list": [1, "two", null, true, {"x": {"$numberLong": "5"}}]}
  })");
  ASSERT_TRUE(d.Find("oid")->Is<ObjectId>());
  EXPECT_EQ(d.Find("oid")->Get<ObjectId>()->Hex(), "64b7f0c2a1b2c3d4e5f60718");
  ASSERT_TRUE(d.Find("long")->Is<int64_t>());
  // This is 2^53 + 1, which a double cannot hold; a detour through double would give
  // 9007199254740992.
  EXPECT_EQ(*d.Find("long")->Get<int64_t>(), 9007199254740993LL);
  EXPECT_TRUE(d.Find("int")->Is<int32_t>());
  // A whole number written as a double keeps its type and does not turn into an integer.
  EXPECT_TRUE(d.Find("dbl")->Is<double>());
  EXPECT_EQ(d.Find("date")->Get<DateTime>()->Millis, 1700000000123LL);
  EXPECT_EQ(d.Find("bin")->Get<Binary>()->Subtype, 4);
  // The explicit length is needed because the data starts with a zero byte; without it the string
  // would be empty.
  EXPECT_EQ(d.Find("bin")->Get<Binary>()->Data, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(d.Find("ts")->Get<RawValue>()->Type(), BSON_TYPE_TIMESTAMP);
  EXPECT_EQ(d.Find("dec")->Get<RawValue>()->Type(), BSON_TYPE_DECIMAL128);

  Bson b = ToBson(d);
  Document back = FromBson(*b.get());
  EXPECT_EQ(back, d);
  Bson again = ToBson(back);
  // Equal lengths are asserted first, since memcmp would otherwise read past the shorter buffer.
  ASSERT_EQ(again.get()->len, b.get()->len);
  EXPECT_EQ(0, memcmp(bson_get_data(again.get()), bson_get_data(b.get()), b.get()->len));
  EXPECT_EQ(d.Keys().front(), "oid");
  EXPECT_EQ(d.Keys().back(), "nested");
}

TEST(Document, RenameKeepsThePlaceAndDropsTheOtherEntry) {
  Document d = Doc(R"({"a": 1, "id": 2, "b": 3, "_id": 4})");
  // The entry in second place becomes _id with its value 2, and the older _id with value 4 is
  // dropped, so the key stays unique.
  EXPECT_TRUE(d.Rename("id", "_id"));
  EXPECT_EQ(d, Doc(R"({"a": 1, "_id": 2, "b": 3})"));
  EXPECT_FALSE(d.Rename("missing", "x"));
  // Prepend also replaces: the existing b with value 3 disappears and the new one goes to the
  // front.
  d.Prepend("b", 9);
  EXPECT_EQ(d, Doc(R"({"b": 9, "a": 1, "_id": 2})"));
}

TEST(ObjectId, HexForms) {
  ObjectId a = ObjectId::New(), b = ObjectId::New();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Hex().size(), 24u);
  EXPECT_EQ(ObjectId::FromHex(a.Hex()), a);
  EXPECT_FALSE(ObjectId::FromHex("xyz").has_value());
  // This one has the right length of 24, but g is not a hex digit.
  EXPECT_FALSE(ObjectId::FromHex("64b7f0c2a1b2c3d4e5f6071g").has_value());
}

struct KeyCase {
  const char* in;
  const char* out;
};

TEST(ConvertKeyUnderlineID, Table) {
  // Every level is converted, arrays included. Where both keys exist the value of _id wins,
  // whichever comes first. Only the exact spelling _id counts, and values such as $oid are left as
  // they are.
  const KeyCase cases[] = {
      {R"({"_id": "a", "sub": {"_id": "b", "list": [{"_id": "c"}, 5]}})",
       R"({"id": "a", "sub": {"id": "b", "list": [{"id": "c"}, 5]}})"},
      {R"({"_id": "a", "id": "z"})", R"({"id": "a"})"},
      {R"({"id": "z", "_id": "a"})", R"({"id": "a"})"},
      {R"({"ID": 1, "Id": 2, "_ID": 3})", R"({"ID": 1, "Id": 2, "_ID": 3})"},
      {R"({"_id": {"$oid": "64b7f0c2a1b2c3d4e5f60718"}})", R"({"id": {"$oid": "64b7f0c2a1b2c3d4e5f60718"}})"},
  };
  for (const auto& c : cases) {
    Document d = Doc(c.in);
    Document& r = ConvertKeyUnderlineID(d);
    // The returned reference is the argument itself, so callers holding the document see the
    // change too.
    EXPECT_EQ(&r, &d);
    EXPECT_EQ(d, Doc(c.out)) << c.in;
  }
  Value arr(Arr(R"([{"_id": 1}, [{"_id": 2}]])"));
  ConvertKeyUnderlineID(arr);
  EXPECT_EQ(arr, Value(Arr(R"([{"id": 1}, [{"id": 2}]])")));
}

TEST(ConvertKeyID, Table) {
  // Only the top level goes from id to _id. Nested documents go the other way: ref's _id becomes
  // id, while an id in sub stays. At the top, id wins over an existing _id in either order.
  const KeyCase cases[] = {
      {R"({"id": "a", "sub": {"id": "b"}, "ref": {"_id": "c"}})",
       R"({"_id": "a", "sub": {"id": "b"}, "ref": {"id": "c"}})"},
      {R"({"id": "a", "_id": "z"})", R"({"_id": "a"})"},
      {R"({"_id": "z", "id": "a"})", R"({"_id": "a"})"},
      {R"({"_id": "kept"})", R"({"_id": "kept"})"},
  };
  for (const auto& c : cases) {
    Document d = Doc(c.in);
    ConvertKeyID(d);
    EXPECT_EQ(d, Doc(c.out)) << c.in;
  }
  // An array's documents are read the other way: _id to id, id stays.
  Value arr(Arr(R"([{"_id": 1, "x": {"_id": 2}}, {"id": 3}])"));
  ConvertKeyID(arr);
  EXPECT_EQ(arr, Value(Arr(R"([{"id": 1, "x": {"id": 2}}, {"id": 3}])")));
}

TEST(KeyConversion, ScalarsPassThrough) {
  for (Value v : {Value("text"), Value(3.5), Value(nullptr), Value(ObjectId::New())}) {
    // Each conversion gets its own copy because it works in place, and v has to stay unchanged for
    // the comparison.
    Value a = v, b = v;
    EXPECT_EQ(ConvertKeyUnderlineID(a), v);
    EXPECT_EQ(ConvertKeyID(b), v);
  }
}

}  // namespace
}  // namespace svc::mongodb
