/*
 * Each function makes one call to a mongo helper and turns its outcome into this layer's Result or
 * Status. Reads let the helper fill a local list or document that is returned on success, so a
 * failure never hands out partly read data. Writes pass through Stacked, which reduces the
 * helper's result to success or error.
 */
#include "app/model/dao/common.h"

namespace app::model {

namespace errors = svc::errors;

namespace {

// Drops the value of a successful write: callers learn that it went through, not what the helper
// reported about it.
template <class T>
Status Stacked(const Result<T>& r) {
  if (!r) return errors::Fail(errors::WithStack(r.error()));
  return {};
}

}  // namespace

// The count comes from the helper and need not equal Items.size(), unlike in FindPipeline. query
// is taken by value, so the caller's document stays as it was.
Result<ListResult> Query(const Context& ctx, const mongo::Collection& c, mongo::Document query) {
  ListResult out;
  auto n = mongo::FindFilterOld(ctx, c, out.Items, query);
  if (!n) return errors::Fail(errors::WithStack(n.error()));
  out.Count = *n;
  return out;
}

Result<ListResult> QueryLimit(const Context& ctx, const mongo::Collection& c, mongo::Document query) {
  ListResult out;
  auto n = mongo::FindFilterLimitOld(ctx, c, out.Items, query);
  if (!n) return errors::Fail(errors::WithStack(n.error()));
  out.Count = *n;
  return out;
}

// The count is taken from the list itself: 20 documents read give Count 20, even if a $limit stage
// cut off further matches.
Result<ListResult> FindPipeline(const Context& ctx, const mongo::Collection& c, const mongo::Array& pipeline) {
  ListResult out;
  if (auto s = mongo::FindPipeline(ctx, c, out.Items, pipeline); !s) return errors::Fail(errors::WithStack(s.error()));
  out.Count = static_cast<int64_t>(out.Items.size());
  return out;
}

// Reads the whole result first, then decodes it in order. One document that does not decode fails
// the call and discards the handlers before it, so a returned list has one entry per document.
Result<std::vector<mongo::EventHandlerMongo>> FindPipelineStruct(const Context& ctx, const mongo::Collection& c,
                                                                 const mongo::Array& pipeline) {
  std::vector<mongo::Document> docs;
  if (auto s = mongo::FindPipeline(ctx, c, docs, pipeline); !s) return errors::Fail(errors::WithStack(s.error()));
  std::vector<mongo::EventHandlerMongo> out;
  out.reserve(docs.size());
  for (const auto& d : docs) {
    auto h = mongo::DecodeEventHandler(d);
    if (!h) return errors::Fail(errors::WithStack(h.error()));
    out.push_back(std::move(*h));
  }
  return out;
}

Result<int64_t> FindCount(const Context& ctx, const mongo::Collection& c, const mongo::Array& pipeline) {
  auto n = mongo::FindCount(ctx, c, pipeline);
  if (!n) return errors::Fail(errors::WithStack(n.error()));
  return *n;
}

Result<mongo::Document> Get(const Context& ctx, const mongo::Collection& c, const std::string& id) {
  mongo::Document out;
  if (auto s = mongo::FindByID(ctx, c, out, id); !s) return errors::Fail(errors::WithStack(s.error()));
  return out;
}

Status Create(const Context& ctx, const mongo::Collection& c, mongo::Document& doc) {
  // Set before the save is tried, so the caller's doc is changed even when the save fails.
  if (!doc.Has("_id")) doc.Set("_id", mongo::ObjectId::New().Hex());
  return Stacked(mongo::SaveOne(ctx, c, doc));
}

Status Update(const Context& ctx, const mongo::Collection& c, const std::string& id, const mongo::Document& doc) {
  return Stacked(mongo::UpdateByID(ctx, c, id, doc));
}

Status UpdateAll(const Context& ctx, const mongo::Collection& c, const mongo::Document& doc) {
  return Stacked(mongo::UpdateAll(ctx, c, doc));
}

Status Replace(const Context& ctx, const mongo::Collection& c, const std::string& id, const mongo::Document& doc) {
  return Stacked(mongo::ReplaceByID(ctx, c, id, doc));
}

Status Delete(const Context& ctx, const mongo::Collection& c, const std::string& id) {
  return Stacked(mongo::DeleteByID(ctx, c, id));
}

Status DeleteMany(const Context& ctx, const mongo::Collection& c, const mongo::Document& condition) {
  return Stacked(mongo::DeleteMany(ctx, c, condition));
}

Status UpdateMany(const Context& ctx, const mongo::Collection& c, const mongo::Document& query,
                  const mongo::Document& update) {
  return Stacked(mongo::UpdateMany(ctx, c, query, update));
}

Status UpdateManyWithOption(const Context& ctx, const mongo::Collection& c, const mongo::Document& filter,
                            const mongo::Document& update, const mongo::UpdateOptions& options) {
  return Stacked(mongo::UpdateManyWithOption(ctx, c, filter, update, options));
}

}  // namespace app::model
