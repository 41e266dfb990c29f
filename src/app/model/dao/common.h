// The data access functions behind the model objects: each works on an
// opened collection and attaches the call stack to every error it passes
// on, leaving the text as the store or the translation wrote it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/mongodb/event_handler.h"
#include "service/mongodb/operations.h"
#include "service/mongodb/query.h"

namespace app::model {

namespace mongo = svc::mongodb;
using svc::Context;
using svc::errors::Result;
using svc::errors::Status;

// A list of documents with the count that belongs to it: the total (when the
// query asked for one) or the number read.
struct ListResult {
  int64_t Count = 0;
  std::vector<mongo::Document> Items;
};

struct HandlerListResult {
  int64_t Count = 0;
  std::vector<mongo::EventHandlerMongo> Items;
};

Result<ListResult> Query(const Context& ctx, const mongo::Collection& c, mongo::Document query);
Result<ListResult> QueryLimit(const Context& ctx, const mongo::Collection& c, mongo::Document query);
Result<ListResult> FindPipeline(const Context& ctx, const mongo::Collection& c, const mongo::Array& pipeline);
Result<std::vector<mongo::EventHandlerMongo>> FindPipelineStruct(const Context& ctx, const mongo::Collection& c,
                                                                 const mongo::Array& pipeline);
Result<int64_t> FindCount(const Context& ctx, const mongo::Collection& c, const mongo::Array& pipeline);
Result<mongo::Document> Get(const Context& ctx, const mongo::Collection& c, const std::string& id);
// Gives doc an "_id" (a new object identifier as hex text) unless it has
// one, then saves it; a top-level "id" of the caller replaces that "_id".
Status Create(const Context& ctx, const mongo::Collection& c, mongo::Document& doc);
Status Update(const Context& ctx, const mongo::Collection& c, const std::string& id, const mongo::Document& doc);
Status UpdateAll(const Context& ctx, const mongo::Collection& c, const mongo::Document& doc);
Status Replace(const Context& ctx, const mongo::Collection& c, const std::string& id, const mongo::Document& doc);
Status Delete(const Context& ctx, const mongo::Collection& c, const std::string& id);
Status DeleteMany(const Context& ctx, const mongo::Collection& c, const mongo::Document& condition);
Status UpdateMany(const Context& ctx, const mongo::Collection& c, const mongo::Document& query,
                  const mongo::Document& update);
Status UpdateManyWithOption(const Context& ctx, const mongo::Collection& c, const mongo::Document& filter,
                            const mongo::Document& update, const mongo::UpdateOptions& options);

}  // namespace app::model
