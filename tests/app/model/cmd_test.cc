#include "app/model/dao/cmd.h"

#include <gtest/gtest.h>

#include "service/mongodb/doc_helpers.h"
#include "service/mongodb/mongo_fixture.h"

namespace app::model {
namespace {

using svc::mongodb::Arr;
using svc::mongodb::Doc;
using svc::mongodb::Document;

class CmdModel : public svc::mongodb::MongoFixture {
 protected:
  void SetUp() override {
    MongoFixture::SetUp();
    cmd_.DB = client_;
  }
  Cmd cmd_;
  const std::string db_ = "proj1";
};

TEST_F(CmdModel, CreateGivesAHexObjectIdOrKeepsTheCallersId) {
  Document doc = Doc(R"({"name": "a"})");
  ASSERT_TRUE(cmd_.Create(ctx_, db_, doc).has_value());
  const std::string* id = doc.Find("_id") ? doc.Find("_id")->AsString() : nullptr;
  ASSERT_NE(id, nullptr) << svc::mongodb::ToExtendedJson(doc);
  EXPECT_TRUE(svc::mongodb::ObjectId::FromHex(*id).has_value()) << *id;
  auto got = cmd_.Get(ctx_, db_, *id);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (Document{{"id", *id}, {"name", "a"}}));

  Document own = Doc(R"({"id": "c1", "name": "b"})");
  ASSERT_TRUE(cmd_.Create(ctx_, db_, own).has_value());
  got = cmd_.Get(ctx_, db_, "c1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Doc(R"({"id": "c1", "name": "b"})"));

  // Records of other tables stay apart.
  Document other = Doc(R"({"id": "c1"})");
  EXPECT_TRUE(cmd_.CreateAny(ctx_, db_, "other", other).has_value());
  auto dup = cmd_.Create(ctx_, db_, own);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().HasStack());
}

TEST_F(CmdModel, GetOfAMissingIdIsTheStoresError) {
  auto got = cmd_.Get(ctx_, db_, "missing");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(svc::mongodb::ErrNoDocuments));
  EXPECT_EQ(got.error().Text(), svc::mongodb::ErrNoDocuments.Text());
  EXPECT_TRUE(got.error().HasStack());
}

TEST_F(CmdModel, CheckNameAndCheckID) {
  Document x = Doc(R"({"id": "X", "name": "a"})");
  ASSERT_TRUE(cmd_.Create(ctx_, db_, x).has_value());
  Document byName = Doc(R"({"name": "a"})");
  struct Case {
    const char* id;
    const char* error;  // nullptr: passes
  };
  for (const Case& c : {Case{"", "名称a已被占用"}, Case{"X", nullptr}, Case{"Y", "系统指令名称a已被占用"}}) {
    auto r = cmd_.CheckName(ctx_, db_, byName, c.id);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.id << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.id;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  Document byID = Doc(R"({"id": "X"})");
  for (const Case& c : {Case{"", "编号X已被占用"}, Case{"X", nullptr}, Case{"Z", "编号X已被占用"}}) {
    auto r = cmd_.CheckID(ctx_, db_, byID, c.id);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.id << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.id;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  EXPECT_TRUE(cmd_.CheckName(ctx_, db_, Doc(R"({"name": "free"})"), "").has_value());
  EXPECT_TRUE(cmd_.CheckID(ctx_, db_, Doc(R"({"id": "free"})"), "").has_value());
}

TEST_F(CmdModel, ChecksWithoutTheKeySendNothing) {
  // A model on a client that was closed would fail any query it sent.
  Cmd closed;
  closed.DB = client_;
  client_->Close();
  EXPECT_TRUE(closed.CheckName(ctx_, db_, Doc(R"({"other": 1})"), "").has_value());
  EXPECT_TRUE(closed.CheckID(ctx_, db_, Doc(R"({"name": "a"})"), "").has_value());
}

TEST_F(CmdModel, CheckWithANonTextIdInTheStore) {
  Document num = Doc(R"({"_id": 7, "name": "n"})");
  ASSERT_TRUE(cmd_.Create(ctx_, db_, num).has_value());
  auto r = cmd_.CheckName(ctx_, db_, Doc(R"({"name": "n"})"), "7");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "查询到相关系统指令.id格式类型不正确");
}

TEST_F(CmdModel, QueriesWritesAndHandlers) {
  auto saved = cmd_.SaveManyWithoutConvert(ctx_, db_, "report",
                                           {Doc(R"({"_id": "r1", "s": 1, "id": "kept"})"),
                                            Doc(R"({"_id": "r2", "s": 2})"), Doc(R"({"_id": "r3", "s": 2})")});
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();

  auto q = cmd_.Query(ctx_, db_, Doc(R"({"filter": {"s": 2}})"));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Count, 0);
  EXPECT_EQ(q->Items.size(), 2u);
  q = cmd_.Query(ctx_, db_, Doc(R"({"filter": {"s": 2}, "withCount": true, "limit": 1})"));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Count, 2);
  EXPECT_EQ(q->Items.size(), 1u);
  q = cmd_.QueryLimit(ctx_, db_, Doc(R"({"withoutBody": true})"));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Count, 3);
  EXPECT_TRUE(q->Items.empty());
  auto bad = cmd_.Query(ctx_, db_, Doc(R"({"filter": 1})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "filter格式不正确");

  auto p = cmd_.FindPipeline(ctx_, db_, Arr(R"([{"$match": {"s": 2}}])"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Count, 2);

  ASSERT_TRUE(cmd_.Update(ctx_, db_, "r1", Doc(R"({"s": 5})")).has_value());
  ASSERT_TRUE(cmd_.UpdateMany(ctx_, db_, "report", Doc(R"({"s": 2})"), Doc(R"({"$set": {"t": true}})")).has_value());
  EXPECT_EQ(cmd_.FindCount(ctx_, svc::mongodb::Collection(client_, db_, "report"), Arr(R"([{"$match": {"t": true}}])"))
                .value_or(-1),
            2);
  ASSERT_TRUE(cmd_.Replace(ctx_, db_, "r2", Doc(R"({"s": 9})")).has_value());
  EXPECT_EQ(*cmd_.Get(ctx_, db_, "r2"), Doc(R"({"id": "r2", "s": 9})"));
  ASSERT_TRUE(cmd_.Delete(ctx_, db_, "r2").has_value());
  ASSERT_TRUE(cmd_.DeleteMany(ctx_, db_, Doc(R"({"s": 2})")).has_value());
  EXPECT_EQ(cmd_.FindPipeline(ctx_, db_, {})->Count, 1);

  ASSERT_TRUE(
      cmd_.SaveManyWithoutConvert(ctx_, db_, "handlers", {Doc(R"({"_id": "h1", "handlerName": "mail", "event": "alarm",
                                                   "settings": {"to": "x"}, "type": "t"})")})
          .has_value());
  auto h = cmd_.FindPipelineHandler(ctx_, db_, "handlers", {});
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->Count, 0);
  ASSERT_EQ(h->Items.size(), 1u);
  EXPECT_EQ(h->Items[0].ID, "h1");
  EXPECT_EQ(h->Items[0].HandlerName, "mail");
  EXPECT_EQ(h->Items[0].Settings, Doc(R"({"to": "x"})"));
}

}  // namespace
}  // namespace app::model
