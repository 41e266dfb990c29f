/*
 * Data access for system commands stored in MongoDB. Most Cmd methods pick a collection through
 * Table and hand the work to a free function of this namespace; those given a tableName use it,
 * and those given neither that nor a collection use kTable. Write failures get a stack added
 * through Restacked, while most reads return the error as it came. CheckName and CheckID look for
 * a clashing record through CheckTaken. The write methods do not call them, so a caller that needs
 * unique names or ids runs the checks first.
 */
#include "app/model/dao/cmd.h"

#include <fmt/format.h>

namespace app::model {

namespace errors = svc::errors;

namespace {

// The default collection, which both uniqueness checks search as well; a record kept in another
// table is not seen by them.
const char* const kTable = "report";

// Wraps a failure with WithStack and lets success through unchanged. The write methods share it so
// that their errors carry a stack in the same way.
Status Restacked(Status s) {
  if (!s) return errors::Fail(errors::WithStack(s.error()));
  return s;
}

// For messages only. A string is taken bare, so the name Pump reads 名称Pump已被占用 without quotes; a
// value of another type is shown as extended JSON.
std::string Text(const mongo::Value& v) {
  if (const std::string* s = v.AsString()) return *s;
  return mongo::ToExtendedJson(v);
}

// The shared part of both checks: is `value` of `key` taken by a record
// other than `id`? busyNew names the clash on creation, busyOther on change.
Status CheckTaken(const Context& ctx, const mongo::Collection& c, const char* key, const mongo::Value& value,
                  const std::string& id, const std::string& busyNew, const std::string& busyOther) {
  // The filter holds the value itself, not its message text, so a number is looked up as a number
  // and not as a string.
  mongo::Document query{{"filter", mongo::Document{{key, value}}}};
  auto found = Query(ctx, c, std::move(query));
  if (!found) return errors::Fail(found.error());
  if (found->Items.empty()) return {};
  // An empty id stands for a record not yet created, which cannot be its own match, so whatever
  // was found is a clash.
  if (id.empty()) return errors::Fail(errors::New(busyNew));
  // The first hit decides. With id "7", a hit whose id is "7" is the record being changed and
  // passes, while a hit with id "9" gives busyOther.
  const mongo::Value* firstID = found->Items.front().Find("id");
  const std::string* text = firstID != nullptr ? firstID->AsString() : nullptr;
  // A hit whose id is missing or not a string cannot be compared, so it is reported as a format
  // error and not as a clash.
  if (text == nullptr) return errors::Fail(errors::New("查询到相关系统指令.id格式类型不正确"));
  if (*text != id) return errors::Fail(errors::New(busyOther));
  return {};
}

}  // namespace

// Collections are made on each call from the shared DB handle, so DB must be set before the other
// methods are used.
mongo::Collection Cmd::Table(const std::string& dbName, const std::string& tableName) const {
  return mongo::Collection(DB, dbName, tableName);
}

Status Cmd::CheckName(const Context& ctx, const std::string& dbName, const mongo::Document& doc,
                      const std::string& id) const {
  const mongo::Value* name = doc.Find("name");
  // A document without a name passes without a query, which lets a partial change that leaves the
  // name alone be checked too.
  if (name == nullptr) return {};
  const std::string text = Text(*name);
  return CheckTaken(ctx, Table(dbName, kTable), "name", *name, id, fmt::format("名称{}已被占用", text),
                    fmt::format("系统指令名称{}已被占用", text));
}

// Both cases share one message. Changing record "7" to id "9" while a record "9" exists finds that
// record and fails; keeping "7" finds only the record itself and passes.
Status Cmd::CheckID(const Context& ctx, const std::string& dbName, const mongo::Document& doc,
                    const std::string& id) const {
  const mongo::Value* own = doc.Find("id");
  if (own == nullptr) return {};
  const std::string busy = fmt::format("编号{}已被占用", Text(*own));
  return CheckTaken(ctx, Table(dbName, kTable), "id", *own, id, busy, busy);
}

Result<ListResult> Cmd::Query(const Context& ctx, const std::string& dbName, mongo::Document query) const {
  // The model:: prefix is needed: inside the class the plain name Query means the member, which
  // hides the free function. The same holds for the other methods that forward to a namesake.
  return model::Query(ctx, Table(dbName, kTable), std::move(query));
}

Result<ListResult> Cmd::QueryAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                 mongo::Document query) const {
  return model::Query(ctx, Table(dbName, tableName), std::move(query));
}

Result<ListResult> Cmd::QueryLimit(const Context& ctx, const std::string& dbName, mongo::Document query) const {
  return model::QueryLimit(ctx, Table(dbName, kTable), std::move(query));
}

Result<ListResult> Cmd::QueryLimitAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                      mongo::Document query) const {
  return model::QueryLimit(ctx, Table(dbName, tableName), std::move(query));
}

Result<ListResult> Cmd::FindPipeline(const Context& ctx, const std::string& dbName,
                                     const mongo::Array& pipeline) const {
  return model::FindPipeline(ctx, Table(dbName, kTable), pipeline);
}

Result<ListResult> Cmd::FindPipelineAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                        const mongo::Array& pipeline) const {
  return model::FindPipeline(ctx, Table(dbName, tableName), pipeline);
}

Result<HandlerListResult> Cmd::FindPipelineHandler(const Context& ctx, const std::string& dbName,
                                                   const std::string& tableName, const mongo::Array& pipeline) const {
  auto items = FindPipelineStruct(ctx, Table(dbName, tableName), pipeline);
  if (!items) return errors::Fail(items.error());
  // The first field is set to 0 however many items came back, so take the number from the items.
  return HandlerListResult{0, std::move(*items)};
}

// Takes a finished collection instead of names, so the caller obtains one from Table first. Unlike
// the other reads, it adds a stack to a failure.
Result<int64_t> Cmd::FindCount(const Context& ctx, const mongo::Collection& c, const mongo::Array& pipeline) const {
  auto n = model::FindCount(ctx, c, pipeline);
  if (!n) return errors::Fail(errors::WithStack(n.error()));
  return *n;
}

Result<mongo::Document> Cmd::Get(const Context& ctx, const std::string& dbName, const std::string& id) const {
  return model::Get(ctx, Table(dbName, kTable), id);
}

Result<mongo::Document> Cmd::GetAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                    const std::string& id) const {
  return model::Get(ctx, Table(dbName, tableName), id);
}

// The document is passed on by non-const reference, so the caller's own copy may differ after the
// call.
Status Cmd::Create(const Context& ctx, const std::string& dbName, mongo::Document& doc) const {
  return Restacked(model::Create(ctx, Table(dbName, kTable), doc));
}

Status Cmd::CreateAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                      mongo::Document& doc) const {
  return Restacked(model::Create(ctx, Table(dbName, tableName), doc));
}

Status Cmd::Update(const Context& ctx, const std::string& dbName, const std::string& id,
                   const mongo::Document& doc) const {
  return Restacked(model::Update(ctx, Table(dbName, kTable), id, doc));
}

Status Cmd::UpdateAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                      const std::string& id, const mongo::Document& doc) const {
  return Restacked(model::Update(ctx, Table(dbName, tableName), id, doc));
}

// Takes neither an id nor a filter, so nothing at this level narrows which records are changed.
Status Cmd::UpdateAllAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                         const mongo::Document& doc) const {
  return Restacked(model::UpdateAll(ctx, Table(dbName, tableName), doc));
}

Status Cmd::Replace(const Context& ctx, const std::string& dbName, const std::string& id,
                    const mongo::Document& doc) const {
  return Restacked(model::Replace(ctx, Table(dbName, kTable), id, doc));
}

Status Cmd::ReplaceAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                       const std::string& id, const mongo::Document& doc) const {
  return Restacked(model::Replace(ctx, Table(dbName, tableName), id, doc));
}

Status Cmd::Delete(const Context& ctx, const std::string& dbName, const std::string& id) const {
  return Restacked(model::Delete(ctx, Table(dbName, kTable), id));
}

Status Cmd::DeleteAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                      const std::string& id) const {
  return Restacked(model::Delete(ctx, Table(dbName, tableName), id));
}

// The condition is passed on as given. In MongoDB an empty filter matches every document, so
// callers must build it with care.
Status Cmd::DeleteMany(const Context& ctx, const std::string& dbName, const mongo::Document& condition) const {
  return Restacked(model::DeleteMany(ctx, Table(dbName, kTable), condition));
}

// The two documents have the same type, so the compiler does not notice when they are swapped:
// first the selection, then the change.
Status Cmd::UpdateMany(const Context& ctx, const std::string& dbName, const std::string& tableName,
                       const mongo::Document& query, const mongo::Document& update) const {
  return Restacked(model::UpdateMany(ctx, Table(dbName, tableName), query, update));
}

Status Cmd::UpdateManyWithOption(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                 const mongo::Document& filter, const mongo::Document& update,
                                 const mongo::UpdateOptions& options) const {
  return Restacked(model::UpdateManyWithOption(ctx, Table(dbName, tableName), filter, update, options));
}

// Goes straight to mongo::InsertMany and not through a model function. The documents are handed
// over as const, and a failure comes back without an added stack.
Result<mongo::InsertManyResult> Cmd::SaveManyWithoutConvert(const Context& ctx, const std::string& dbName,
                                                            const std::string& tableName,
                                                            const std::vector<mongo::Document>& docs) const {
  return mongo::InsertMany(ctx, Table(dbName, tableName), docs);
}

}  // namespace app::model
